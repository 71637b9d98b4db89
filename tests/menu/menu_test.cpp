// The tray item and its menu through a real tray host on a private session
// bus and X server: titles, check marks, the update item's states, the
// file commands with the desktop's default applications, Clean Up and the
// Trash, Copy Transcript and the Edit menu. Runs from an app folder of its
// own (run_in_app.sh --x11 --tray).
#include "AppDelegate.h"
#include "AppUpdate.h"
#include "Config.h"
#include "ControlWindowController.h"
#include "ViewBuilders.h"
#include "GhostPanel.h"
#include "HubConnection.h"
#include "Resources.h"
#include "Support.h"
#include "alert_reply.h"
#include "desktop_handler.h"
#include "event_loop.h"
#include "qt_print.h"

#include <QAbstractButton>
#include <QAction>
#include <QApplication>
#include <QClipboard>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>
#include <QMenu>
#include <QMenuBar>
#include <QMessageBox>
#include <QProcess>
#include <QSystemTrayIcon>
#include <QRegularExpression>
#include <QTimer>
#include <QWebSocket>

#include <gtest/gtest.h>

#include <functional>

namespace {

// The one delegate that main builds and the tests share, so what a test leaves behind is seen by
// the next. Tests that change its flags, port or update state put them back before they end.
// GoogleTest runs suite by suite: the Tray tests written below TrayWithHub still run before it,
// with no hub connected.
AppDelegate* app = nullptr;
// Names the tray item to the host script in each command. main fills it from the host's item file
// before the tests start.
QString service;

// Runs the tray host's client while this process keeps answering the bus.
QByteArray host(const QStringList& args, int* exitCode = nullptr)
{
    QProcess p;
    p.start("/usr/bin/python3", QStringList{qEnvironmentVariable("TRAY_HOST")} + args);
    // These checks are EXPECT because ASSERT returns without a value, which a function returning
    // QByteArray does not allow.
    EXPECT_TRUE(p.waitForStarted());
    // Polls the state through the event loop. A blocking waitForFinished would stop this process
    // from answering the very calls the client makes to its tray item, and both would wait for
    // each other.
    EXPECT_TRUE(waitFor([&] { return p.state() == QProcess::NotRunning; }, 60000));
    // A caller that passes exitCode judges the result itself. For the others a non-zero code is a
    // test failure, shown with the client's error output.
    if (exitCode)
        *exitCode = p.exitCode();
    else
        EXPECT_EQ(p.exitCode(), 0) << p.readAllStandardError().constData();
    return p.readAllStandardOutput();
}

// Fetches the menu over the bus as it stands now. The result is a snapshot, so a test must call
// this again after a change. Output that is not JSON gives an empty array.
QJsonArray layout()
{
    return QJsonDocument::fromJson(host({"layout", service})).array();
}

// Looks at the given level only and takes the first match; submenu rows have to be reached through
// "children". An unknown label gives an empty object, whose fields read as "" and false.
QJsonObject entry(const QJsonArray& entries, const QString& label)
{
    for (const auto& e : entries) {
        if (e.toObject()["label"].toString() == label)
            return e.toObject();
    }
    return {};
}

// Returns once the client has started, not when the click has taken effect, so callers wait for
// the result they expect. The label must be the row's current text, ellipsis included.
void click(const QString& label)
{
    QProcess* p = new QProcess(qApp);
    // Nobody waits for the client to end, so the process object removes itself when it finishes.
    QObject::connect(p, &QProcess::finished, p, &QObject::deleteLater);
    p->start("/usr/bin/python3", {qEnvironmentVariable("TRAY_HOST"), "click", service, label});
    // The click may open a modal alert; whoever waits keeps the loop going.
    waitFor([p] { return p->state() != QProcess::Starting; });
}

// Finds a row in this process's own menu, without the bus, for properties such as tooltips.
// Submenus are not searched, and an unknown title gives nullptr.
QAction* menuAction(const QString& title)
{
    for (QAction* a : app->statusItem->contextMenu()->actions()) {
        if (a->text() == title)
            return a;
    }
    return nullptr;
}

// Creates the missing parent folders and replaces a file that is already there.
void write(const QString& path, const QByteArray& bytes = "x")
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile f(path);
    // ASSERT leaves only this helper. The calling test is marked as failed but goes on.
    ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    f.write(bytes);
}

// Lists files but not folders, and includes hidden ones so that a test can see them left in place.
QStringList namesIn(const QString& folder)
{
    return QDir(folder).entryList(QDir::Files | QDir::Hidden | QDir::NoDotAndDotDot, QDir::Name);
}

// An application may be handed a file URL or a plain path. Both come out as the same local path
// here, so the tests need not care which one it was.
QString localPath(const QString& opened)
{
    return QUrl::fromUserInput(opened).toLocalFile();
}

} // namespace

TEST(Tray, ItemTitleAndIcon)
{
    // The title and the tone values are what the tray host sees over the bus, not what this
    // process believes it set. A missing tone reads as 0 and fails below.
    const QJsonObject item = QJsonDocument::fromJson(host({"item", service})).object();
    EXPECT_EQ(item["title"].toString(), "Parlora transcript");
    // The glyph reads on a light and on a dark panel: both tones are drawn.
    EXPECT_GT(item["light"].toInt(), 20) << QJsonDocument(item).toJson().constData();
    EXPECT_GT(item["dark"].toInt(), 20) << QJsonDocument(item).toJson().constData();
}

TEST(Tray, MenuItemsInOrder)
{
    const QJsonArray entries = layout();
    QStringList labels;
    for (const auto& e : entries) {
        const QJsonObject o = e.toObject();
        // Separators become a dash in the list, so the comparison below fixes the grouping as well
        // as the order of the commands.
        labels << (o["type"].toString() == "separator" ? QString("—") : o["label"].toString());
    }
    EXPECT_EQ(labels, (QStringList{
        "Open Parlora", "Bring Transcript to Front", "Account…", "—",
        "Edit Priority Terms…", "Edit Vocabulary…", "Edit AI Answer Style…", "Open Saved Transcripts",
        "Copy Transcript", "Voice Calibration…", "Clean Up All Transcripts…", "Restart Server",
        "Check for Updates", "Help & Support", "—",
        "Click-through", "Show in Screen Share", "Cycle Background", "—",
        "Clear Transcript", "—", "Quit Parlora"}));

    // The submenu's rows come in the same reply as the top level, so nothing has to be opened
    // first.
    QStringList help;
    for (const auto& e : entry(entries, "Help & Support")["children"].toArray())
        help << e.toObject()["label"].toString();
    EXPECT_EQ(help, (QStringList{"Frequently Asked Questions", "Email Support…", "Privacy Policy",
                                 "Terms of Service"})) << QJsonDocument(entry(entries, "Help & Support")).toJson().constData();

    // A shortcut is a list of key combinations, each a list of key names: one combination, Control
    // with Q, gives the nested array.
    EXPECT_EQ(entry(entries, "Quit Parlora")["shortcut"].toArray(),
              QJsonArray({QJsonArray({"Control", "Q"})}))
        << QJsonDocument(entry(entries, "Quit Parlora")).toJson().constData();
    for (const QString& label : {"Open Parlora", "Restart Server", "Clear Transcript"})
        EXPECT_TRUE(entry(entries, label)["shortcut"].toArray().isEmpty()) << qPrintable(label);

    // Tooltips live on the menu's own items.
    const QList<std::pair<QString, QString>> tooltips = {
        {"Account…", "Sign in, see your plan, buy, or start an AI meeting"},
        {"Edit Priority Terms…", "The short list of names the speech model listens for first"},
        {"Edit Vocabulary…", "Add your own terms, project names and jargon"},
        {"Edit AI Answer Style…", "How Auto AI answers read. Saved edits apply to the next answer."},
        {"Voice Calibration…", "Record the script so speech setups can be scored on your voice"},
        {"Clean Up All Transcripts…",
         "Clear the session on every device and move saved transcripts and recordings to the Trash"},
        {"Restart Server", "Apply vocabulary edits"},
        {"Show in Screen Share", "Let people see the transcript window when you share your screen"},
    };
    for (const auto& [title, tip] : tooltips) {
        QAction* a = menuAction(title);
        // Stops here on a missing row, before the next line would use a null pointer.
        ASSERT_TRUE(a) << qPrintable(title);
        EXPECT_EQ(a->toolTip(), tip);
    }
    // Qt returns an action's text when no tooltip was set, so a tooltip equal to the title shows
    // that none was given.
    for (const QString& title : {"Open Parlora", "Copy Transcript", "Cycle Background", "Quit Parlora"})
        EXPECT_EQ(menuAction(title)->toolTip(), title) << "no tooltip of its own";
}

// Switches both marks on and off again, so that later tests find the overlay in its starting
// state.
TEST(Tray, CheckMarksFollowTheOverlay)
{
    QJsonArray entries = layout();
    EXPECT_EQ(entry(entries, "Click-through")["toggle"].toString(), "checkmark");
    EXPECT_FALSE(entry(entries, "Click-through")["checked"].toBool());
    EXPECT_EQ(entry(entries, "Show in Screen Share")["toggle"].toString(), "checkmark");
    EXPECT_FALSE(entry(entries, "Show in Screen Share")["checked"].toBool());

    click("Click-through");
    // Waits for the delegate's flag before reading the layout, because click returns before the
    // command has run.
    ASSERT_TRUE(waitFor([] { return app->clickThrough; }));
    click("Show in Screen Share");
    ASSERT_TRUE(waitFor([] { return app->showInScreenShare; }));
    entries = layout();
    EXPECT_TRUE(entry(entries, "Click-through")["checked"].toBool());
    EXPECT_TRUE(entry(entries, "Show in Screen Share")["checked"].toBool());

    click("Click-through");
    ASSERT_TRUE(waitFor([] { return !app->clickThrough; }));
    click("Show in Screen Share");
    ASSERT_TRUE(waitFor([] { return !app->showInScreenShare; }));
    entries = layout();
    EXPECT_FALSE(entry(entries, "Click-through")["checked"].toBool());
    EXPECT_FALSE(entry(entries, "Show in Screen Share")["checked"].toBool());
}

TEST(Tray, UpdateItemStates)
{
    AppUpdate& u = *app->appUpdate;
    // The row has no fixed label, so it is found by the start of any of its three titles. If none
    // matches, the empty object fails the label check.
    auto item = [] {
        const QJsonArray entries = layout();
        for (const auto& e : entries) {
            const QString label = e.toObject()["label"].toString();
            if (label.startsWith("Check for Updates") || label.startsWith("Downloading")
                || label.startsWith("Restart to Update"))
                return e.toObject();
        }
        return QJsonObject();
    };
    // Progress is fed straight into the update object, as no hub is connected here. 42 appears in
    // the title as 42%, and the row is disabled meanwhile.
    u.receive({{"version", "2.0.0"}, {"progress", 42}});
    QJsonObject e = item();
    EXPECT_EQ(e["label"].toString(), "Downloading update… 42%");
    EXPECT_FALSE(e["enabled"].toBool());

    // Only the path is set; this test creates nothing there. With it and progress at 100, the
    // title changes from a percentage to the version, and the row can be clicked.
    u.stagedApp = Resources::supportDir() + "/updates/staged-2.0.0/Parlora.app";
    u.receive({{"version", "2.0.0"}, {"progress", 100}});
    e = item();
    EXPECT_EQ(e["label"].toString(), "Restart to Update to 2.0.0");
    EXPECT_TRUE(e["enabled"].toBool());

    // Staged but gone: the install fails and the alert offers the download.
    DesktopHandler browser({"x-scheme-handler/https", "x-scheme-handler/http"});
    {
        // The reply has to exist before the click, since click runs the event loop and the alert
        // may open during that call.
        AlertReply reply("Open Download Page");
        click("Restart to Update to 2.0.0");
        ASSERT_TRUE(waitFor([&] { return reply.seen; }));
        EXPECT_EQ(reply.text, "Couldn't install the update here");
        EXPECT_EQ(reply.informative, "Download the latest Parlora from " + Support::downloadPageForUsers()
                                         + " and replace the app folder where you installed it.");
        // Sorted so that the check does not depend on the order in which the dialog lists its
        // buttons.
        reply.buttons.sort();
        EXPECT_EQ(reply.buttons, (QStringList{"Cancel", "Open Download Page"}));
    }
    EXPECT_EQ(browser.waitFor(1), QStringList{Support::webBase() + "/download"});
    // A failed install must not leave the app believing that it is about to relaunch.
    EXPECT_FALSE(app->updateRelaunching);

    // Dropping the staged path and sending an empty state brings the row back to its idle title,
    // both for the checks below and for the tests that follow.
    u.stagedApp.reset();
    u.receive({});
    e = item();
    EXPECT_EQ(e["label"].toString(), "Check for Updates");
    EXPECT_TRUE(e["enabled"].toBool());
}

TEST(Tray, AnUpdateThatWouldWriteTooMuchShowsTheFailureAlert)
{
    const QString appDir = qEnvironmentVariable("UPDATE_TEST_ROOT") + "/work/bomb/Parlora.app";
    write(appDir + "/Contents/Info.plist", "<plist version=\"1.0\"><dict></dict></plist>\n");
    const QString zip = Resources::supportDir() + "/updates/Parlora-2.7.0.zip";
    QDir().mkpath(QFileInfo(zip).absolutePath());
    QProcess make;
    // Besides the small app folder, the archive gets one entry of zeros: 64 << 20 = 67,108,864
    // bytes.
    make.start("/usr/bin/python3", {MAKE_ZIP, zip, appDir,
                                    "Parlora.app/Contents/zeros=@zeros:" + QString::number(64 << 20)});
    // Blocking is fine here, unlike in host(): the zip script needs no answer from this process.
    ASSERT_TRUE(make.waitForFinished(60000));
    ASSERT_EQ(make.exitCode(), 0);

    AlertReply reply("Cancel");
    // No click is needed: a state that is ready and names a file is enough to start the staging,
    // and its failure brings up the alert.
    app->appUpdate->receive({{"version", "2.7.0"}, {"progress", 100}, {"ready", true}, {"file", zip}});
    ASSERT_TRUE(waitFor([&] { return reply.seen; }, 60000));
    EXPECT_EQ(reply.text, "Couldn't install the update here");
    // A refused update leaves nothing behind: no staged path to offer and no half-filled folder on
    // disk.
    EXPECT_FALSE(app->appUpdate->stagedApp.has_value());
    EXPECT_FALSE(QFileInfo::exists(AppUpdate::stagingFolder("2.7.0")));
    app->appUpdate->receive({});
}

TEST(Tray, CleanUpTexts)
{
    // Each case is a transcript count, a recording count and the text. The two nouns take their
    // plural separately, a zero count is left out of the sentence, and 0 with 0 has wording of its
    // own.
    const QList<std::tuple<int, int, QString>> cases = {
        {0, 0, "There is nothing saved. The current session will be cleared on every device."},
        {1, 0, "1 saved transcript will move to the Trash, and the current session will be cleared on every device."},
        {2, 0, "2 saved transcripts will move to the Trash, and the current session will be cleared on every device."},
        {0, 1, "1 voice recording will move to the Trash, and the current session will be cleared on every device."},
        {0, 5, "5 voice recordings will move to the Trash, and the current session will be cleared on every device."},
        {1, 1, "1 saved transcript and 1 voice recording will move to the Trash, and the current session will be cleared on every device."},
        {3, 1, "3 saved transcripts and 1 voice recording will move to the Trash, and the current session will be cleared on every device."},
        {2, 2, "2 saved transcripts and 2 voice recordings will move to the Trash, and the current session will be cleared on every device."},
    };
    for (const auto& [n, m, text] : cases)
        EXPECT_EQ(AppDelegate::cleanUpMessage(n, m), text) << n << " " << m;
}

TEST(Tray, CleanUpMovesSavedFilesToTheTrash)
{
    const QString support = Resources::supportDir();
    const QString transcripts = support + "/transcripts";
    const QString recordings = support + "/calibration/recordings";
    // Only a.txt, b.txt and c.txt should count as saved transcripts. The others probe the limits:
    // an upper-case ending, a hidden file and another file type.
    for (const QString& name : {"a.txt", "b.txt", "c.txt", "NOTES.TXT", ".hidden.txt", "notes.md"})
        write(transcripts + "/" + name);
    // A file in a subfolder is not counted and has to survive the clean-up.
    write(transcripts + "/older/d.txt");
    write(recordings + "/take1.wav");
    write(recordings + "/take2.WAV");
    // Three of the seven files written under transcripts count. Of the recordings only take1.wav
    // does, because take2.WAV has an upper-case ending.
    EXPECT_EQ(app->savedTranscripts().size(), 3);
    EXPECT_EQ(app->calibrationRecordings().size(), 1);

    // Gives the current session one entry, to show that Cancel keeps it and Clean Up removes it.
    app->transcript.addFinal("Hello there", 1);
    app->render();
    {
        AlertReply reply("Cancel");
        click("Clean Up All Transcripts…");
        ASSERT_TRUE(waitFor([&] { return reply.seen; }));
        EXPECT_EQ(reply.text, "Clean up all transcripts?");
        EXPECT_EQ(reply.icon, QMessageBox::Warning);
        reply.buttons.sort();
        EXPECT_EQ(reply.buttons, (QStringList{"Cancel", "Clean Up"}));
        EXPECT_EQ(reply.informative,
                  "3 saved transcripts and 1 voice recording will move to the Trash, and the current "
                  "session will be cleared on every device.");
    }
    // The work would start about a second after a confirmation, so checking at once would prove
    // little. 1300 ms outlasts that delay and shows that Cancel started nothing.
    settle(1300);
    EXPECT_FALSE(app->cleanupPending);
    // The six files written directly in the folder are still there; the "older" folder is not
    // counted by namesIn.
    EXPECT_EQ(namesIn(transcripts).size(), 6);
    EXPECT_EQ(app->transcript.entries.size(), 1);

    {
        AlertReply reply("Clean Up");
        click("Clean Up All Transcripts…");
        ASSERT_TRUE(waitFor([&] { return reply.seen; }));
    }
    // Without a hub connection the work runs after a second.
    ASSERT_TRUE(waitFor([] { return app->statusLabel->text() == "Transcripts cleaned up"; }));
    EXPECT_FALSE(app->cleanupPending);
    EXPECT_TRUE(app->transcript.entries.isEmpty());
    // Names sort by character code, which puts the dot before "N" and "N" before "n".
    EXPECT_EQ(namesIn(transcripts), (QStringList{".hidden.txt", "NOTES.TXT", "notes.md"}));
    EXPECT_TRUE(QFileInfo::exists(transcripts + "/older/d.txt"));
    EXPECT_EQ(namesIn(recordings), QStringList{"take2.WAV"});
    // The desktop's Trash keeps the moved file in "files" and a matching .trashinfo record in
    // "info". Comparing whole lists also shows that nothing else was moved.
    const QString trash = qEnvironmentVariable("XDG_DATA_HOME") + "/Trash";
    EXPECT_EQ(namesIn(trash + "/files"), (QStringList{"a.txt", "b.txt", "c.txt", "take1.wav"}));
    EXPECT_EQ(namesIn(trash + "/info"),
              (QStringList{"a.txt.trashinfo", "b.txt.trashinfo", "c.txt.trashinfo", "take1.wav.trashinfo"}));

    // Nothing saved any more: the other text, and the clean-up still runs.
    app->transcript.addFinal("Again", 2);
    {
        AlertReply reply("Clean Up");
        click("Clean Up All Transcripts…");
        ASSERT_TRUE(waitFor([&] { return reply.seen; }));
        EXPECT_EQ(reply.informative,
                  "There is nothing saved. The current session will be cleared on every device.");
    }
    // The label still holds the final text from the first clean-up. Without this change the wait
    // below would succeed at once and prove nothing.
    app->setStatusLine("something else", std::nullopt);
    ASSERT_TRUE(waitFor([] { return app->statusLabel->text() == "Transcripts cleaned up"; }));
    EXPECT_TRUE(app->transcript.entries.isEmpty());
}

TEST(Tray, FilesOpenWithTheDefaultApplications)
{
    // Stands in as the default application for text files, folders and web pages, and collects
    // what it is asked to open.
    DesktopHandler apps({"text/plain", "inode/directory", "x-scheme-handler/http"});
    const QString root = Resources::root();
    const QString vocab = Resources::supportDir() + "/vocabulary";
    // The shipped copies go under the app's root, while the paths expected below are the user's
    // copies in the support folder.
    for (const QString& name : Resources::vocabularyFiles())
        write(root + "/vocabulary/" + name, "shipped " + name.toUtf8() + "\n");

    click("Edit Priority Terms…");
    // waitFor takes the total number of openings so far. Waiting after each click keeps the list
    // in click order, so the fourth opening is got[3].
    apps.waitFor(1);
    click("Edit Vocabulary…");
    apps.waitFor(2);
    click("Edit AI Answer Style…");
    QStringList got = apps.waitFor(3);
    ASSERT_EQ(got.size(), 3);
    EXPECT_EQ(localPath(got[0]), vocab + "/prompt-terms.txt");
    EXPECT_EQ(localPath(got[1]), vocab + "/default.txt");
    EXPECT_EQ(localPath(got[2]), vocab + "/answer-style.txt");

    // Deleted, with no shipped copy to put back: the folder opens.
    QFile::remove(vocab + "/prompt-terms.txt");
    QFile::remove(root + "/vocabulary/prompt-terms.txt");
    click("Edit Priority Terms…");
    got = apps.waitFor(4);
    ASSERT_EQ(got.size(), 4);
    EXPECT_EQ(localPath(got[3]), vocab);

    // The folder is removed first, to show that the command creates it before opening it.
    QDir(Resources::supportDir() + "/transcripts").removeRecursively();
    click("Open Saved Transcripts");
    got = apps.waitFor(5);
    ASSERT_EQ(got.size(), 5);
    EXPECT_EQ(localPath(got[4]), Resources::supportDir() + "/transcripts");
    EXPECT_TRUE(QFileInfo(Resources::supportDir() + "/transcripts").isDir());

    click("Voice Calibration…");
    got = apps.waitFor(6);
    ASSERT_EQ(got.size(), 6);
    EXPECT_EQ(got[5], "http://127.0.0.1:8424/c");

    // A hub that found 8424 taken announced another port: the page is its.
    app->hubPort = 8931;
    click("Voice Calibration…");
    got = apps.waitFor(7);
    ASSERT_EQ(got.size(), 7);
    EXPECT_EQ(got[6], "http://127.0.0.1:8931/c");
    app->hubPort.reset();
}

TEST(Tray, CopyTranscript)
{
    // Earlier tests share this transcript, so the exact text below needs an empty start.
    app->transcript.entries.clear();
    app->transcript.addFinal("First line.", 1);
    // Only the snippet's code is copied; its name, a.js, does not appear in the expected text.
    app->transcript.addSnippet("const a = 1;", "a.js");
    app->transcript.upsertAI(7, QString("What is S3?"), QString("Object storage."), "done");
    // Speech that is not final yet must stay out of the copy.
    app->transcript.partial = "still speaking";
    click("Copy Transcript");
    ASSERT_TRUE(waitFor([] {
        // One line for the final text, one for the snippet and two for the AI entry: the question
        // after its marker, then the answer.
        return QApplication::clipboard()->text()
            == "First line.\nconst a = 1;\nAI \u25B8 What is S3?\nObject storage.";
    })) << qPrintable(QApplication::clipboard()->text());

    app->transcript.entries.clear();
    app->transcript.partial.clear();
    // Puts known text on the clipboard, so that finding it empty shows that copying an empty
    // transcript really replaced it.
    QApplication::clipboard()->setText("earlier");
    click("Copy Transcript");
    ASSERT_TRUE(waitFor([] { return QApplication::clipboard()->text().isEmpty(); }));
}

// With the stand-in hub: Check for Updates fetches, stages and offers the
// signed update from the hub's feed; Clean Up asks the hub to clear the
// session on every device.
TEST(TrayWithHub, CheckForUpdatesAndCleanUp)
{
    const QString root = qEnvironmentVariable("UPDATE_TEST_ROOT");
    const QString appDir = root + "/work/feed/Parlora.app";
    // The version in this plist, 2.5.0, is the one the menu title and the staging folder must show
    // below.
    write(appDir + "/Contents/Info.plist",
          "<?xml version=\"1.0\"?>\n<plist version=\"1.0\">\n<dict>\n"
          "<key>CFBundleIdentifier</key><string>com.parlora.app</string>\n"
          "<key>CFBundleShortVersionString</key><string>2.5.0</string>\n"
          "<key>ParloraEdition</key><string>customer</string>\n</dict>\n</plist>\n");
    write(appDir + "/Contents/MacOS/Parlora", "#!/bin/sh\n");
    QProcess tool;
    // Signing comes before zipping, so that the archive is made from the signed folder.
    tool.start(qEnvironmentVariable("UPDATE_SIGN_TOOL"), {"sign", appDir, root + "/keys/maker.pem"});
    ASSERT_TRUE(tool.waitForFinished(60000));
    ASSERT_EQ(tool.exitCode(), 0);
    // The feed lies inside the support folder, which is also passed to the hub below as its data
    // folder.
    const QString feed = Resources::supportDir() + "/update-feed";
    QDir().mkpath(feed);
    QProcess zip;
    zip.start("/usr/bin/python3", {MAKE_ZIP, feed + "/Parlora-2.5.0.zip", appDir});
    ASSERT_TRUE(zip.waitForFinished(60000));
    ASSERT_EQ(zip.exitCode(), 0);

    QProcess hub;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // Port 0 lets the system choose a free one, so the test cannot clash with another server. The
    // real number is read from the hub's output.
    env.insert("TOLVAN_HUB_PORT", "0");
    env.insert("TOLVAN_QUIET", "1");
    env.insert("TOLVAN_UPDATES", "1");
    env.insert("TOLVAN_DATA_DIR", Resources::supportDir());
    env.insert("TOLVAN_WHISPER_BIN", root + "/no-engine");
    env.insert("TOLVAN_ASR_BIN", root + "/no-engine");
    hub.setProcessEnvironment(env);
    hub.start(NODE_PROGRAM, {HUB_SERVER});
    ASSERT_TRUE(hub.waitForStarted());
    int port = 0;
    QByteArray out;
    ASSERT_TRUE(waitFor([&] {
        // Output may arrive in pieces, so it is gathered before matching. A line with
        // "localPort":40123 gives port 40123.
        out += hub.readAllStandardOutput();
        const auto m = QRegularExpression("TOLVAN_READY .*\"localPort\":(\\d+)").match(QString::fromUtf8(out));
        if (m.hasMatch())
            port = m.captured(1).toInt();
        return port > 0;
    }));

    app->connection = std::make_unique<HubConnection>(port);
    // The delegate is set before connecting, so that the first messages already reach the app.
    app->connection->setDelegate(app);
    app->connection->connect();
    // The update request goes through this connection, so the click has to wait until the hub has
    // announced itself.
    ASSERT_TRUE(waitFor([] { return app->connection->announced(); }));

    QStringList titles;
    QObject::connect(app->updateMenuItem, &QAction::changed, qApp, [&titles] {
        // Qt sends one signal for a change of text and another for a change of state, so the same
        // title can come twice in a row. Repeats are dropped, and a disabled row is marked
        // "(off)".
        const QString t = app->updateMenuItem->text() + (app->updateMenuItem->isEnabled() ? "" : " (off)");
        if (titles.isEmpty() || titles.last() != t)
            titles << t;
    });
    click("Check for Updates");
    ASSERT_TRUE(waitFor([] { return app->updateMenuItem->text() == "Restart to Update to 2.5.0"; }, 60000))
        << qPrintable(titles.join(", "));
    // The 0% title may pass between two polls, so it is looked for in the recorded list instead of
    // on the live row.
    EXPECT_TRUE(titles.contains("Downloading update… 0% (off)")) << qPrintable(titles.join(", "));
    EXPECT_EQ(titles.last(), "Restart to Update to 2.5.0");
    EXPECT_EQ(entry(layout(), "Restart to Update to 2.5.0")["enabled"].toBool(), true);
    EXPECT_TRUE(QFileInfo(AppUpdate::stagingFolder("2.5.0") + "/Parlora.app/Contents/Info.plist").isFile());

    // Another device's view of the session.
    QWebSocket other;
    QStringList heard;
    QObject::connect(&other, &QWebSocket::textMessageReceived, qApp,
                     [&heard](const QString& m) { heard << QJsonDocument::fromJson(m.toUtf8()).object()["type"].toString(); });
    other.open(QUrl(QString("ws://127.0.0.1:%1/?role=viewer&client=test").arg(port)));
    // The first message proves that this viewer has joined. Clearing the session earlier could
    // leave it without the message the test waits for.
    ASSERT_TRUE(waitFor([&] { return !heard.isEmpty(); }));
    {
        AlertReply reply("Clean Up");
        click("Clean Up All Transcripts…");
        ASSERT_TRUE(waitFor([&] { return reply.seen; }));
    }
    ASSERT_TRUE(waitFor([&] { return heard.contains("cleared"); })) << qPrintable(heard.join(", "));
    ASSERT_TRUE(waitFor([] { return app->statusLabel->text() == "Transcripts cleaned up"; }));

    other.close();
    // The app's connection is closed before the hub is stopped, so the hub's exit does not reach
    // it as a lost connection.
    app->connection->disconnect();
    app->connection.reset();
    // Removes the staged path and then resets the state, so the row no longer offers 2.5.0 to the
    // suites that follow.
    app->appUpdate->stagedApp.reset();
    app->appUpdate->receive({});
    hub.terminate();
    hub.waitForFinished(10000);
}

TEST(Tray, OpenParloraAndRestartServerReachTheControlWindow)
{
    // main builds no control window, so this test makes one and points it at the shared delegate.
    app->control = std::make_shared<ControlWindowController>();
    app->control->delegate = app;
    ASSERT_FALSE(app->control->window->isVisible());
    click("Open Parlora");
    ASSERT_TRUE(waitFor([] { return app->control->window->isVisible(); }));
    click("Restart Server");
    ASSERT_TRUE(waitFor([] { return app->control->statusLabel->text() == "Restarting local server…"; }))
        << qPrintable(app->control->statusLabel->text());
    // Cuts the link back to the app before the window is released, so that its teardown has no
    // delegate to call.
    app->control->delegate = nullptr;
    app->control.reset();
}

TEST(Tray, ALeftClickOpensTheMenu)
{
    QMenu* menu = app->statusItem->contextMenu();
    ASSERT_TRUE(menu);
    ASSERT_FALSE(menu->isVisible());
    // Asks the item to activate at the given screen position, as a host does for a left click.
    host({"activate", service, "600", "780"});
    ASSERT_TRUE(waitFor([&] { return menu->isVisible(); }, 10000));
    EXPECT_EQ(menu->actions().value(0)->text(), "Open Parlora");
    // An open popup takes keyboard and mouse input, so leaving it up would disturb later tests.
    menu->hide();
}

// A desktop with no application for the file: the user reads why nothing
// opened, with the path.
TEST(Tray, AFileTheDesktopCannotOpenIsReportedWithItsPath)
{
    // No default application, and no browser to fall back on.
    const QByteArray browser = qgetenv("BROWSER");
    // "false" is a command that does nothing but exit with a failure, so falling back on a browser
    // fails too.
    qputenv("BROWSER", "false");
    const QString file = Resources::supportDir() + "/vocabulary/default.txt";
    for (const char* item : {"Edit Vocabulary…", "Open Saved Transcripts"}) {
        SCOPED_TRACE(item);
        AlertReply alert;
        click(item);
        ASSERT_TRUE(waitFor([&] { return alert.seen; }, 30000));
        // The vocabulary command has to name the file and the other one the transcripts folder.
        EXPECT_TRUE(alert.informative.contains(QString(item).startsWith("Edit") ? file
                                                 : Resources::supportDir() + "/transcripts"))
            << qPrintable(alert.informative);
        EXPECT_EQ(alert.icon, QMessageBox::Warning);
    }
    // A null value means that the variable was not set, which differs from set but empty. Each
    // case is restored as it was.
    if (browser.isNull())
        qunsetenv("BROWSER");
    else
        qputenv("BROWSER", browser);
}

TEST(EditMenu, CommandsReachTheFocusedTextField)
{
    QMenuBar* menu = AppDelegate::mainMenu();
    ASSERT_TRUE(menu);
    ASSERT_FALSE(menu->actions().isEmpty());
    QMenu* edit = menu->actions().first()->menu();
    ASSERT_TRUE(edit);
    EXPECT_EQ(edit->title(), "Edit");
    QStringList rows;
    for (QAction* a : edit->actions())
        rows << (a->isSeparator() ? QString("—") : a->text() + " " + a->shortcut().toString());
    EXPECT_EQ(rows, (QStringList{"Undo Ctrl+Z", "Redo Ctrl+Shift+Z", "—", "Cut Ctrl+X", "Copy Ctrl+C",
                                 "Paste Ctrl+V", "Select All Ctrl+A"}));

    QWidget window;
    auto* field = new QLineEdit(&window);
    window.show();
    window.activateWindow();
    field->setFocus();
    // The commands act on the widget that has the focus, so triggering one before the focus
    // arrives would miss the field.
    ASSERT_TRUE(waitFor([&] { return QApplication::focusWidget() == field; }));
    QApplication::clipboard()->setText("pasted words");
    // The separator counts as a row, at index 2. That makes Cut 3, Paste 5 and Select All 6.
    QAction* paste = edit->actions()[5];
    paste->trigger();
    EXPECT_EQ(field->text(), "pasted words");
    edit->actions()[6]->trigger();  // Select All
    EXPECT_EQ(field->selectedText(), "pasted words");
    // The steps build on each other: Cut needs the selection made above, and Undo then brings back
    // what Cut removed.
    edit->actions()[3]->trigger();  // Cut
    EXPECT_EQ(field->text(), "");
    edit->actions()[0]->trigger();  // Undo
    EXPECT_EQ(field->text(), "pasted words");
}

// Keys pressed for real on the private X server.
TEST(EditMenu, KeysReachTheFocusedWindow)
{
    QMenu* edit = AppDelegate::mainMenu()->actions().first()->menu();
    QStringList fired;
    for (QAction* a : edit->actions())
        QObject::connect(a, &QAction::triggered, qApp, [&fired, a] { fired << a->text(); });

    QWidget window;
    auto* layout = new QVBoxLayout(&window);
    auto* button = new QPushButton("Button", &window);
    auto* field = new QLineEdit(&window);
    layout->addWidget(button);
    layout->addWidget(field);
    window.show();
    window.activateWindow();
    ASSERT_TRUE(waitFor([&] { return window.isActiveWindow(); }));
    auto press = [](const char* keys) {
        // The wait does not run this window's event loop, so the keys stay queued until the next
        // waitFor handles them. A missing xdotool, a timeout or an error code gives false.
        QProcess p;
        p.start("xdotool", {"key", "--clearmodifiers", keys});
        return p.waitForFinished(10000) && p.exitCode() == 0;
    };

    // A button does nothing with these keys itself: the Edit menu's actions
    // take them.
    button->setFocus();
    ASSERT_TRUE(waitFor([&] { return QApplication::focusWidget() == button; }));
    ASSERT_TRUE(press("ctrl+a"));
    EXPECT_TRUE(waitFor([&] { return fired.contains("Select All"); })) << qPrintable(fired.join(", "));
    ASSERT_TRUE(press("ctrl+z"));
    EXPECT_TRUE(waitFor([&] { return fired.contains("Undo"); })) << qPrintable(fired.join(", "));

    // In a text field the keys do their work.
    field->setFocus();
    ASSERT_TRUE(waitFor([&] { return QApplication::focusWidget() == field; }));
    // Checks the field's content and not the list of fired actions, because a Qt line edit claims
    // the standard editing keys before they can act as menu shortcuts.
    QApplication::clipboard()->setText("pressed words");
    ASSERT_TRUE(press("ctrl+v"));
    EXPECT_TRUE(waitFor([&] { return field->text() == "pressed words"; })) << qPrintable(field->text());
    ASSERT_TRUE(press("ctrl+a"));
    EXPECT_TRUE(waitFor([&] { return field->selectedText() == "pressed words"; }));
}

TEST(NoMenuBar, NoTrayItemButAnEditMenu)
{
    // A second delegate beside the shared one, with the option that leaves out the tray item. The
    // calls are those main makes, yet the item pointers stay null.
    AppDelegate other(Config::parse({"Parlora", "--no-menubar"}));
    other.buildMenuBar();
    other.buildEditMenu();
    EXPECT_EQ(other.statusItem, nullptr);
    EXPECT_EQ(other.updateMenuItem, nullptr);
    EXPECT_EQ(other.clickThroughMenuItem, nullptr);
    ASSERT_TRUE(AppDelegate::mainMenu());
    EXPECT_EQ(AppDelegate::mainMenu()->actions().first()->menu()->title(), "Edit");
    // The update object still works without an item to draw.
    other.appUpdate->receive({{"version", "3.0"}, {"progress", 5}});
    // The progress is stored even though updateMenuItem is null, so drawing has to allow for a
    // missing row.
    EXPECT_EQ(other.appUpdate->progress, 5);
}

int main(int argc, char** argv)
{
    // Comes before QApplication, so that the private desktop is in place when Qt starts.
    DesktopHandler::privateDesktop();
    QApplication qapp(argc, argv);
    QCoreApplication::setOrganizationName("Parlora");
    QCoreApplication::setApplicationName("Parlora");
    // Tests show and close windows of their own. Without this, closing the last one would ask the
    // application to quit in the middle of the run.
    QApplication::setQuitOnLastWindowClosed(false);
    ::testing::InitGoogleTest(&argc, argv);

    // The list holds only the program name, so no option is set and buildMenuBar creates the tray
    // item.
    app = new AppDelegate(Config::parse({"Parlora"}));
    app->buildWindow();
    app->buildMenuBar();
    app->buildEditMenu();
    app->render();
    QFile items(qEnvironmentVariable("TRAY_ITEMS"));
    // Registration needs a running event loop, which waitFor provides, and the file may not exist
    // at first, so each poll opens it again.
    if (!waitFor([&] {
            if (items.open(QIODevice::ReadOnly)) {
                // Takes the last line: "a\nb\n" is trimmed to "a\nb" and gives "b". An empty file
                // leaves the name empty and the wait goes on.
                service = QString::fromUtf8(items.readAll()).trimmed().section('\n', -1);
                items.close();
            }
            return !service.isEmpty();
        })) {
        fprintf(stderr, "the tray item never registered with the tray host\n");
        // Without a registered item the host commands would have nothing to address, so the run
        // ends here with one clear message.
        return 1;
    }
    const int rc = RUN_ALL_TESTS();
    // The panel is deleted on its own, ahead of the delegate. Both have to go while qapp still
    // exists, since Qt widgets must not outlive the application object.
    delete app->panel;
    delete app;
    return rc;
}
