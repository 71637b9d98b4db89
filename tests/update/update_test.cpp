// The self-update against real archives, a real signature check and the
// real stand-in hub; the installer against a dummy process. Runs from inside
// an app folder of its own (run_in_app.sh).
#include "AppBundle.h"
#include "AppDelegate.h"
#include "AppUpdate.h"
#include "HubConnection.h"
#include "Resources.h"
#include "ZipArchive.h"
#include "event_loop.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QApplication>
#include <QMenu>
#include <QSystemTrayIcon>
#include <QJsonObject>
#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>

#include <gtest/gtest.h>

#include <functional>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <sys/statvfs.h>

namespace {

// Drives AppUpdate and its installer with real files: apps are made, signed and zipped under the
// test root, offered as update objects, and the staging folder, callbacks and installed files are
// compared with what is expected. The usual path is makeApp, signApp, zipFolder into the updates
// folder, then Counted::offerAndWait. Tests share the test root, the support folder and the folder
// around the app, so they use different versions and some call AppUpdate::recover to clear what
// they staged. The suites need different builds, users and file systems, so they cannot all pass
// in one run. InstallAtQuit has to come last, because its installer acts once this process ends.
QString testRoot() { return qEnvironmentVariable("UPDATE_TEST_ROOT"); }
QString makerKey() { return testRoot() + "/keys/maker.pem"; }
QString strangerKey() { return testRoot() + "/keys/stranger.pem"; }
QString updatesDir() { return Resources::supportDir() + "/updates"; }

// Hidden entries are listed too, so a leftover whose name begins with a dot shows up when the list
// is compared with Parlora.app alone.
QStringList besideTheApp()
{
    return QFileInfo(*AppBundle::bundleDir()).absoluteDir().entryList(QDir::AllEntries | QDir::Hidden
                                                                        | QDir::NoDotAndDotDot);
}

QString appsDir() { return QFileInfo(*AppBundle::bundleDir()).absolutePath(); }

// Staging and installing get a longer guard.
bool waitUntil(const std::function<bool()>& done)
{
    return waitFor(done, 60000);
}

// Missing parent folders are made. With no perms given, a new file gets 0644 from the umask that
// main sets, while an existing file keeps its mode, so overwriting one after signing changes its
// content and nothing else.
void writeFile(const QString& path, const QByteArray& bytes, QFileDevice::Permissions perms = {})
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate)) << qPrintable(path);
    f.write(bytes);
    f.close();
    if (perms)
        f.setPermissions(perms);
}

// An empty identifier or edition leaves the key out instead of writing an empty value; the "no
// edition" case depends on this. Values go in unescaped, so they must not contain characters
// special to XML.
QByteArray plist(const QString& identifier, const QString& version, const QString& edition)
{
    QByteArray text = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<dict>\n";
    auto pair = [&text](const char* key, const QString& value) {
        text += QByteArray("\t<key>") + key + "</key>\n\t<string>" + value.toUtf8() + "</string>\n";
    };
    if (!identifier.isEmpty())
        pair("CFBundleIdentifier", identifier);
    pair("CFBundleShortVersionString", version);
    if (!edition.isEmpty())
        pair("ParloraEdition", edition);
    text += "</dict>\n</plist>\n";
    return text;
}

// A new app folder <dir>/Parlora.app of the given version.
QString makeApp(const QString& dir, const QString& version, const QString& edition = "customer",
                const QString& identifier = "com.parlora.app")
{
    const QString app = dir + "/Parlora.app";
    // Several loops reuse one work folder. Without this removal, files or modes from an earlier
    // case would be signed and zipped along with the new app.
    QDir(app).removeRecursively();
    writeFile(app + "/Contents/Info.plist", plist(identifier, version, edition));
    // The program is a script that leaves a file in the test root when it is started, so a launch
    // can be seen from outside.
    writeFile(app + "/Contents/MacOS/Parlora",
              "#!/bin/sh\ntouch \"$UPDATE_TEST_ROOT/relaunched\"\n",
              QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner | QFile::ReadGroup
                  | QFile::ExeGroup | QFile::ReadOther | QFile::ExeOther);
    writeFile(app + "/Contents/Resources/hub/server.js", "// version " + version.toUtf8() + "\n");
    writeFile(app + "/Contents/Resources/vocabulary/default.txt", "Parlora\n");
    return app;
}

// Gives 0 only for a program that ran to its end and returned 0. One that could not start, was
// killed by a signal or took longer than a minute gives -1. Its output goes straight to the test's
// own.
int runTool(const QString& program, const QStringList& args)
{
    QProcess p;
    p.setProcessChannelMode(QProcess::ForwardedChannels);
    p.start(program, args);
    if (!p.waitForFinished(60000))
        return -1;
    return p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
}

// The signature is put inside the app folder, under Contents/Signature, so whatever a test changes
// there after this call no longer matches what was signed.
bool signApp(const QString& app, const QString& key)
{
    return runTool(qEnvironmentVariable("UPDATE_SIGN_TOOL"), {"sign", app, key}) == 0;
}

// The zip maker: the source tree's, or a copy where the test's user can read it.
QString makeZipScript() { return qEnvironmentVariable("UPDATE_MAKE_ZIP", MAKE_ZIP); }

// Each string in extra describes one more entry as name=content. Content that starts with @, as in
// @zeros:, asks the script for generated data; the bounds tests use that. An archive of the same
// name is removed first, so nothing of it can carry over.
bool zipFolder(const QString& out, const QString& folder, const QStringList& extra = {})
{
    QDir().mkpath(QFileInfo(out).absolutePath());
    QFile::remove(out);
    return runTool("/usr/bin/python3", QStringList{makeZipScript(), out, folder} + extra) == 0;
}

// The form in which a finished download is announced. Other tests leave out or change one field at
// a time to get an object that must not be acted on.
QJsonObject readyObject(const QString& version, const QString& file)
{
    return {{"version", version}, {"progress", 100}, {"ready", true}, {"file", file}};
}

// An AppUpdate whose change callbacks are counted.
struct Counted {
    AppUpdate update;
    int changes = 0;
    // The callback holds the address of this object, so a Counted must stay where it was made and
    // not be copied or moved.
    Counted() { update.onChange = [this] { ++changes; }; }
    // Offers the archive and waits for its staging to end.
    void offerAndWait(const QString& version, const QString& zip)
    {
        // One offer gives two changes: one from receive() itself and one when staging ends,
        // whether it succeeds or fails. Counting from the current value lets the same object be
        // used again: with 4 changes so far, the wait ends at 6.
        const int before = changes;
        update.receive(readyObject(version, zip));
        ASSERT_TRUE(waitUntil([&] { return changes >= before + 2; })) << "staging never ended";
    }
};

// A signed app of the version zipped into the updates folder.
QString signedArchive(const QString& version, const QString& name)
{
    // The name selects both the work folder and the archive. Using it again for another version
    // replaces both.
    const QString work = testRoot() + "/work/" + name;
    const QString app = makeApp(work, version);
    // EXPECT is used here because the ASSERT macros of GoogleTest work only in functions that
    // return void.
    EXPECT_TRUE(signApp(app, makerKey()));
    const QString zip = updatesDir() + "/" + name + ".zip";
    EXPECT_TRUE(zipFolder(zip, app));
    return zip;
}

} // namespace

TEST(Update, OnlyTheOfficialBuildTakesUpdates)
{
    // The rest of this suite builds on these two conditions: a build that takes updates, and a key
    // file to check signatures with.
    EXPECT_TRUE(AppUpdate::enabled());
    EXPECT_TRUE(QFileInfo(AppUpdate::trustedKeyPath()).isFile());
}

TEST(Update, StagesTheSignedAppTheHubOffers)
{
    const QString feed = testRoot() + "/feed";
    const QString app = makeApp(testRoot() + "/work/feed", "2.0.0");
    ASSERT_TRUE(signApp(app, makerKey()));
    ASSERT_TRUE(zipFolder(feed + "/Parlora-2.0.0.zip", app));

    QProcess hub;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // Port 0 leaves the choice to the system, so runs cannot collide on a fixed port. The number
    // chosen is read from the hub's ready line below.
    env.insert("TOLVAN_HUB_PORT", "0");
    env.insert("TOLVAN_QUIET", "1");
    env.insert("TOLVAN_UPDATES", "1");
    env.insert("TOLVAN_UPDATE_FEED", feed);
    env.insert("TOLVAN_DATA_DIR", Resources::supportDir());
    env.insert("TOLVAN_WHISPER_BIN", testRoot() + "/no-engine");
    env.insert("TOLVAN_ASR_BIN", testRoot() + "/no-engine");
    hub.setProcessEnvironment(env);
    hub.setProcessChannelMode(QProcess::SeparateChannels);
    hub.start(NODE_PROGRAM, {HUB_SERVER});
    ASSERT_TRUE(hub.waitForStarted());
    int port = 0;
    QByteArray out;
    ASSERT_TRUE(waitUntil([&] {
        // Output may arrive in pieces, so it is collected and the whole of it is searched each
        // time. A ready line split over two reads is still found.
        out += hub.readAllStandardOutput();
        const auto m = QRegularExpression("TOLVAN_READY .*\"localPort\":(\\d+)").match(QString::fromUtf8(out));
        if (m.hasMatch())
            port = m.captured(1).toInt();
        return port > 0;
    })) << hub.readAllStandardError().constData();

    AppDelegate delegate{Config{}};
    int changes = 0;
    QStringList seen;
    // Each change is logged as one word or phrase, and a ready version takes precedence over
    // progress. The log shows the order of events and serves as the failure message.
    delegate.appUpdate->onChange = [&] {
        ++changes;
        const AppUpdate& u = *delegate.appUpdate;
        seen << (u.readyVersion() ? "ready " + *u.readyVersion()
                 : u.progress     ? QString("progress %1").arg(*u.progress)
                                  : QString("idle"));
    };
    delegate.connection = std::make_unique<HubConnection>(port);
    // The delegate is set before connecting, so no message from the hub can arrive without a
    // receiver.
    delegate.connection->setDelegate(&delegate);
    delegate.connection->connect();
    ASSERT_TRUE(waitUntil([&] { return delegate.connection->announced(); }));
    delegate.connection->send({{"type", "check-update"}});

    ASSERT_TRUE(waitUntil([&] { return delegate.appUpdate->stagedApp.has_value(); }))
        << qPrintable(seen.join(", "));
    const QString staging = AppUpdate::stagingFolder("2.0.0");
    EXPECT_EQ(*delegate.appUpdate->stagedApp, staging + "/Parlora.app");
    EXPECT_EQ(delegate.appUpdate->readyVersion(), QString("2.0.0"));
    // After a success the version stays here; after a refusal it is cleared, as the next test
    // checks. That difference is what tells a repeated offer from a new try.
    EXPECT_EQ(delegate.appUpdate->preparingFor, QString("2.0.0"));
    EXPECT_TRUE(QFileInfo(staging + "/Parlora.app/Contents/MacOS/Parlora").isExecutable());
    // The download is reported before it is ready.
    EXPECT_TRUE(seen.contains("progress 0")) << qPrintable(seen.join(", "));
    EXPECT_EQ(seen.last(), "ready 2.0.0");

    delegate.connection->disconnect();
    hub.terminate();
    hub.waitForFinished(10000);
}

TEST(Update, RefusedArchivesLeaveNothingStaged)
{
    struct Case {
        const char* name;
        std::function<void(const QString& app)> spoil;  // after signing, before zipping
        QStringList extraEntries;
        // In this table "3.0.0" stands for the version being offered; the loop puts the real
        // number in its place.
        QString version = "3.0.0";       // what the app says
        QString edition = "customer";
        QString identifier = "com.parlora.app";
        QString key = "maker";
    };
    const QList<Case> cases = {
        {"other version", {}, {}, "3.0.9"},
        {"no edition", {}, {}, "3.0.0", ""},
        {"other edition", {}, {}, "3.0.0", "trial"},
        {"other identifier", {}, {}, "3.0.0", "customer", "com.example.other"},
        {"changed file", [](const QString& app) {
             writeFile(app + "/Contents/Resources/hub/server.js", "// changed\n"); }},
        {"extra file", [](const QString& app) {
             writeFile(app + "/Contents/Resources/extra.txt", "extra\n"); }},
        {"missing file", [](const QString& app) {
             QFile::remove(app + "/Contents/Resources/vocabulary/default.txt"); }},
        {"changed permissions", [](const QString& app) {
             QFile(app + "/Contents/MacOS/Parlora").setPermissions(QFile::ReadOwner | QFile::WriteOwner); }},
        {"extra file beside the signature", [](const QString& app) {
             writeFile(app + "/Contents/Signature/note.txt", "note\n"); }},
        {"signed by another key", {}, {}, "3.0.0", "customer", "com.parlora.app", "stranger"},
        {"unsigned", [](const QString& app) { QDir(app + "/Contents/Signature").removeRecursively(); }},
        // Modes changed after signing: folders are signed like files.
        {"folder writable by all", [](const QString& app) { ::chmod(qPrintable(app + "/Contents/MacOS"), 0777); }},
        {"folder setgid", [](const QString& app) { ::chmod(qPrintable(app + "/Contents/MacOS"), 02755); }},
        {"folder sticky", [](const QString& app) { ::chmod(qPrintable(app + "/Contents/MacOS"), 01755); }},
        {"app folder writable by all", [](const QString& app) { ::chmod(qPrintable(app), 0777); }},
        {"entry climbing out", {}, {"Parlora.app/../../escaped.txt=escaped"}},
        {"absolute entry", {}, {"/" + testRoot() + "/absolute.txt=absolute"}},
        // Refused before writing: no path call could reach them.
        {"entry path too long", {}, {"Parlora.app/" + QString(QString(200, 'd') + "/").repeated(21) + "f=x"}},
        {"entry nested too deep", {}, {"Parlora.app/" + QString("a/").repeated(AppUpdate::kMaxDepth + 1) + "f=x"}},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The number is padded to two digits, so the ninth case offers "3.0.09". The odd version
        // "3.0.9" in the first case therefore equals none of those offered.
        const QString offered = QString("3.0.%1").arg(++n, 2, 10, QLatin1Char('0'));
        // Only a row with a version other than the default keeps it. The first row then offers
        // 3.0.01 with an app that says 3.0.9, while the other rows match and must fail for their
        // own reason.
        const QString version = c.version == "3.0.0" ? offered : c.version;
        const QString work = testRoot() + "/work/refused-" + QString::number(n);
        const QString app = makeApp(work, version, c.edition, c.identifier);
        // Every app is signed first, even the one for the "unsigned" case, whose spoil step takes
        // the signature away again.
        ASSERT_TRUE(signApp(app, c.key == "maker" ? makerKey() : strangerKey()));
        // Rows without a spoil step hold an empty std::function, and calling that would throw.
        if (c.spoil)
            c.spoil(app);
        const QString zip = updatesDir() + "/refused-" + QString::number(n) + ".zip";
        ASSERT_TRUE(zipFolder(zip, app, c.extraEntries));

        Counted u;
        u.offerAndWait(offered, zip);
        EXPECT_FALSE(u.update.stagedApp.has_value());
        EXPECT_FALSE(u.update.readyVersion().has_value());
        EXPECT_FALSE(u.update.preparingFor.has_value());
        EXPECT_FALSE(QFileInfo::exists(AppUpdate::stagingFolder(offered)));
        EXPECT_FALSE(QFileInfo::exists(updatesDir() + "/escaped.txt"));
        EXPECT_FALSE(QFileInfo::exists(Resources::supportDir() + "/escaped.txt"));
        EXPECT_FALSE(QFileInfo::exists(testRoot() + "/absolute.txt"));
        // The same version can be tried again.
        u.offerAndWait(offered, zip);
        // The wait before this line is a check as well. It needs two more changes, and an offer
        // that was ignored as a repeat would bring just one, so it ends only if staging really ran
        // again.
        EXPECT_FALSE(u.update.stagedApp.has_value());
    }
}

TEST(Update, UnsafeModesCannotBeSigned)
{
    struct Case {
        const char* name;
        const char* path;
        mode_t mode;
    };
    // These are the ordinary modes 0755 and 0644 with extra bits: 02755 adds setgid, 04755 adds
    // setuid, and 0646 adds write permission for others.
    const Case cases[] = {
        {"folder writable by the group", "Contents/MacOS", 0775},
        {"folder writable by all", "Contents/MacOS", 0777},
        {"setgid folder", "Contents/Resources", 02755},
        {"sticky folder", "Contents", 01755},
        {"setuid program", "Contents/MacOS/Parlora", 04755},
        {"file writable by others", "Contents/Info.plist", 0646},
        {"app folder writable by the group", "", 0775},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The app is made anew for each case, so the mode set below is the only one out of line.
        const QString app = makeApp(testRoot() + "/work/unsafe", "3.1.0");
        // An empty path gives the app folder followed by a slash, which names the folder itself.
        ASSERT_EQ(::chmod(qPrintable(app + "/" + c.path), c.mode), 0);
        EXPECT_FALSE(signApp(app, makerKey()));
    }
}

TEST(Update, OffersOutsideTheRulesAreIgnored)
{
    // The archive is a properly signed one for the offered version, so a row can be turned down
    // only for its path, its version text or its missing fields.
    const QString good = signedArchive("4.0.0", "outside");
    const QString elsewhere = testRoot() + "/elsewhere/Parlora.zip";
    QDir().mkpath(testRoot() + "/elsewhere");
    ASSERT_TRUE(QFile::copy(good, elsewhere));
    // Same content, same folder: only the case of the extension differs.
    const QString upper = updatesDir() + "/upper.ZIP";
    ASSERT_TRUE(QFile::copy(good, upper));

    struct Case {
        const char* name;
        QJsonObject object;
    };
    const QList<Case> cases = {
        {"outside updates", readyObject("4.0.0", elsewhere)},
        {"dot-dot out of updates", readyObject("4.0.0", updatesDir() + "/../elsewhere.zip")},
        {"upper-case extension", readyObject("4.0.0", upper)},
        {"version with a slash", readyObject("../4.0.0", good)},
        {"not ready", QJsonObject{{"version", "4.0.0"}, {"progress", 40}, {"file", good}}},
        {"ready as text", QJsonObject{{"version", "4.0.0"}, {"ready", "true"}, {"file", good}}},
        {"no version", QJsonObject{{"progress", 100}, {"ready", true}, {"file", good}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Counted u;
        u.update.receive(c.object);
        // An ignored offer still reports one change, since the object was received. A staging that
        // had been started would add a second one.
        EXPECT_EQ(u.changes, 1);
        EXPECT_FALSE(u.update.preparingFor.has_value());
        // Events get a chance to run before the count is compared again, so a result that was
        // queued would be noticed.
        QCoreApplication::processEvents();
        EXPECT_EQ(u.changes, 1);
        EXPECT_FALSE(u.update.stagedApp.has_value());
        EXPECT_FALSE(QFileInfo::exists(AppUpdate::stagingFolder("4.0.0")));
    }

    Counted u;
    u.update.receive({{"version", "4.0.0"}, {"progress", 40}});
    EXPECT_EQ(u.update.progress, 40);
    EXPECT_EQ(u.update.version, QString("4.0.0"));
    // Values of the wrong type clear the earlier ones instead of leaving them in place: 7 is not a
    // text and 40.5 is not a whole number, so neither version nor progress is left.
    u.update.receive({{"version", 7}, {"progress", 40.5}});
    EXPECT_FALSE(u.update.progress.has_value());
    EXPECT_FALSE(u.update.version.has_value());
    EXPECT_EQ(u.changes, 2);
}

TEST(Update, AReadyObjectTwiceIsUnpackedOnce)
{
    const QString zip = signedArchive("5.0.0", "twice");
    Counted u;
    u.offerAndWait("5.0.0", zip);
    ASSERT_TRUE(u.update.stagedApp.has_value());
    // The marker is planted inside the staged app. A second unpacking would make the folder anew
    // and lose it.
    const QString marker = *u.update.stagedApp + "/Contents/left-by-test";
    writeFile(marker, "x");
    u.update.receive(readyObject("5.0.0", zip));
    EXPECT_EQ(u.update.preparingFor, QString("5.0.0"));
    // A second staging would take time to show, so the checks below wait a little before they
    // look.
    settle(300);
    EXPECT_EQ(u.changes, 3);  // two receives, one staging
    EXPECT_TRUE(QFileInfo::exists(marker));
}

TEST(Update, ANewerVersionReplacesOrDropsTheStagedOne)
{
    const QString first = signedArchive("6.0.0", "first");
    const QString second = signedArchive("6.1.0", "second");
    Counted u;
    u.offerAndWait("6.0.0", first);
    ASSERT_TRUE(u.update.stagedApp.has_value());

    // Announced, still downloading: the staged app stays, the text is new.
    u.update.receive({{"version", "6.1.0"}, {"progress", 10}});
    // readyVersion() follows the version last announced and not the one staged: here it says 6.1.0
    // while the staged app is still 6.0.0.
    EXPECT_EQ(u.update.readyVersion(), QString("6.1.0"));
    EXPECT_EQ(*u.update.stagedApp, AppUpdate::stagingFolder("6.0.0") + "/Parlora.app");

    // An object without a version hides the ready version, nothing else.
    u.update.receive({{"progress", 20}});
    EXPECT_FALSE(u.update.readyVersion().has_value());
    EXPECT_TRUE(u.update.stagedApp.has_value());

    u.offerAndWait("6.1.0", second);
    EXPECT_EQ(*u.update.stagedApp, AppUpdate::stagingFolder("6.1.0") + "/Parlora.app");
    EXPECT_EQ(u.update.readyVersion(), QString("6.1.0"));

    // A newer one whose check fails leaves nothing staged.
    const QString work = testRoot() + "/work/bad";
    const QString bad = makeApp(work, "6.2.0");
    ASSERT_TRUE(signApp(bad, strangerKey()));
    ASSERT_TRUE(zipFolder(updatesDir() + "/bad.zip", bad));
    u.offerAndWait("6.2.0", updatesDir() + "/bad.zip");
    EXPECT_FALSE(u.update.stagedApp.has_value());
    EXPECT_FALSE(u.update.readyVersion().has_value());
}

TEST(Update, NothingStagedNothingInstalled)
{
    AppUpdate u;
    EXPECT_FALSE(u.installOnExit(true));
    // A path alone is not enough; there must be an app at it.
    u.stagedApp = testRoot() + "/no-such.app";
    EXPECT_FALSE(u.installOnExit(true));
    // The marker must be absent after a failed start. Reinstall::check takes it as proof of the
    // app's own update, so a stray one would hide a real reinstall at a later launch.
    EXPECT_FALSE(QFileInfo::exists(Resources::supportDir() + "/update-installing"));
}

// Runs last, alone: the installer replaces this test's own app folder once
// the process has ended, and run_in_app.sh checks the result.
TEST(InstallAtQuit, StartsTheInstallerForTheRunningApp)
{
    const QString zip = signedArchive("7.0.0", "install");
    Counted u;
    u.offerAndWait("7.0.0", zip);
    ASSERT_TRUE(u.update.stagedApp.has_value());
    ASSERT_TRUE(u.update.installOnExit(false));
    // The staged app now belongs to the installer. With the field cleared, a second call finds
    // nothing to install, as in the test above.
    EXPECT_FALSE(u.update.stagedApp.has_value());
    EXPECT_TRUE(QFileInfo::exists(Resources::supportDir() + "/update-installing"));
    // Written at the very end, so it does not appear if an assertion above stopped the test.
    writeFile(testRoot() + "/expect-install", "7.0.0");
}

// --- the installer against a dummy process ------------------------------------

namespace {

bool isRoot() { return ::geteuid() == 0; }

// Runs a command as another user (uid and gid 65534); true when it succeeded.
bool asOtherUser(const QString& command)
{
    // Clearing the groups matters: the command would otherwise keep root's supplementary groups
    // and the access they give. The text is run by a shell, so paths in it need quotes.
    return runTool("/usr/bin/setpriv", {"--reuid=65534", "--regid=65534", "--clear-groups", "/bin/sh", "-c",
                                        command}) == 0;
}

struct Layout {
    // dir is the folder of one case, installed the app to be replaced, and staged the new app
    // inside its staging folder.
    QString dir, installed, staging, staged;
};

// Builds an installed app that says "old" and a staged one that says "new". The staging folder is
// closed to everyone but its owner, which is the state the installer accepts; the cases then break
// one condition each.
Layout makeLayout(const QString& name)
{
    Layout l;
    l.dir = testRoot() + "/installer/" + name;
    QDir(l.dir).removeRecursively();
    l.installed = l.dir + "/Apps/Parlora.app";
    // The staging folder is beside the installed app, so both are on one file system and can be
    // exchanged by renaming. The name matters too, because recover() is given only the app's path
    // and has to find this folder from it.
    l.staging = l.dir + "/Apps/.Parlora.app-staged-9";
    l.staged = l.staging + "/Parlora.app";
    writeFile(l.installed + "/Contents/version", "old");
    writeFile(l.staged + "/Contents/version", "new");
    // The script climbs four folders from Contents/MacOS: to Contents, to Parlora.app, to Apps and
    // to the folder of the case. Started from the staging folder, which is one level deeper, it
    // would write into Apps, and the test would not find the file where it looks.
    writeFile(l.staged + "/Contents/MacOS/Parlora",
              "#!/bin/sh\necho reopened >\"$(dirname \"$0\")/../../../../reopened\"\n",
              QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    ::chmod(qPrintable(l.staging), 0700);
    return l;
}

QByteArray contentOf(const QString& path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("<none>");
}

// Device and inode identify the tree itself and not its name. A renamed folder keeps its identity,
// and another folder put at the same path has a different one. lstat does not follow links, so a
// link gives its own inode.
QString identityOf(const QString& path)
{
    struct stat st {};
    if (::lstat(qPrintable(path), &st) != 0)
        return "0:0";
    return QString("%1:%2").arg(qulonglong(st.st_dev)).arg(qulonglong(st.st_ino));
}

// Starts the installer for a sleeping dummy process, checks that it waits
// for it, ends the dummy and waits for the installer.
void runInstaller(const Layout& l, const QString& relaunch, const std::function<void()>& beforeEnd = {})
{
    // A sleeping process plays the running app whose end the installer waits for.
    QProcess dummy;
    dummy.start("/bin/sleep", {"600"});
    ASSERT_TRUE(dummy.waitForStarted());
    QProcess installer;
    // The identity is taken now, before beforeEnd can change anything. This is what lets the
    // installer notice that a different tree has taken the staged app's place.
    installer.start(AppUpdate::installerProgram(), {QString::number(dummy.processId()), l.installed, l.staged,
                                                    identityOf(l.staged), relaunch});
    ASSERT_TRUE(installer.waitForStarted());
    // Here a timeout is the expected result: after 700 ms the installer must still be running, and
    // the installed app must still be the old one.
    EXPECT_FALSE(installer.waitForFinished(700)) << "the installer did not wait for the app";
    EXPECT_EQ(contentOf(l.installed + "/Contents/version"), "old");
    // The change is made while the installer is already waiting and the app has not ended yet, so
    // only a check made after the wait can catch it.
    if (beforeEnd)
        beforeEnd();
    dummy.kill();
    // This also reaps the dummy. A child that was killed but not reaped keeps its process id and
    // could still look alive to the installer.
    dummy.waitForFinished();
    ASSERT_TRUE(installer.waitForFinished(60000));
    // A refusal ends with 0 as well; it is told through a file in the staging folder and not
    // through the exit code.
    EXPECT_EQ(installer.exitCode(), 0);
}

} // namespace

TEST(Installer, SwapsOnlyTheVerifiedTree)
{
    struct Case {
        const char* name;
        QString relaunch;
        std::function<void(const Layout&)> spoil;  // while the installer waits
        QByteArray installed;                       // the installed app's version afterwards
        bool staysStaged;                           // the staging folder is still there
        bool refused;                               // with the word for the next launch
        bool reopened;
        // Giving a folder to another user takes root, so such a case is left out for everyone
        // else.
        bool needsRoot = false;
    };
    const QList<Case> cases = {
        {"swaps in the staged app", "0", {}, "new", false, false, false},
        {"reopens the app when asked", "1", {}, "new", false, false, true},
        {"the staged app is gone", "0",
         [](const Layout& l) { QDir(l.staged).removeRecursively(); }, "old", true, true, false},
        {"the installed app is gone", "1",
         [](const Layout& l) { QDir(l.installed).removeRecursively(); }, "<none>", true, true, false},
        {"the staged app became a link", "0",
         [](const Layout& l) {
             QFile::rename(l.staged, l.dir + "/elsewhere.app");
             QFile::link(l.dir + "/elsewhere.app", l.staged);
         },
         "old", true, true, false},
        {"another tree in the staged app's place", "0",
         [](const Layout& l) {
             QFile::rename(l.staged, l.dir + "/verified.app");
             writeFile(l.staged + "/Contents/version", "other");
         },
         "old", true, true, false},
        {"the staging folder open to others", "0",
         [](const Layout& l) { ::chmod(qPrintable(l.staging), 0755); }, "old", true, true, false},
        {"the staged app belongs to another user", "0",
         [](const Layout& l) { ::chown(qPrintable(l.staged), 65534, 65534); }, "old", true, true, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.needsRoot && !isRoot())
            continue;
        // The distance from the start of the list is the index of the case, which gives each one a
        // folder of its own. It works because c is a reference into the list and not a copy.
        const Layout l = makeLayout(QString("case-%1").arg(&c - cases.data()));
        // The lambda refers to c and l without copying them; both outlive the call that runs it.
        runInstaller(l, c.relaunch, c.spoil ? [&] { c.spoil(l); } : std::function<void()>{});
        EXPECT_EQ(contentOf(l.installed + "/Contents/version"), c.installed);
        EXPECT_EQ(QFileInfo::exists(l.staging), c.staysStaged);
        EXPECT_EQ(QFileInfo::exists(l.staging + "/install-refused"), c.refused);
        if (c.reopened) {
            // The reopened app is a process of its own and may write its file after the installer
            // has ended, so the file is waited for. When none is expected, a short pause gives a
            // wrong start time to show.
            EXPECT_TRUE(waitUntil([&] { return QFileInfo::exists(l.dir + "/reopened"); }));
        } else {
            settle(300);
            EXPECT_FALSE(QFileInfo::exists(l.dir + "/reopened"));
        }
        // The next launch clears the staging folder and tells of a refusal.
        EXPECT_EQ(AppUpdate::recover(l.installed), c.refused);
        // The note of the refusal goes with the folder, so a refusal is told at one launch and not
        // again at the next.
        EXPECT_FALSE(QFileInfo::exists(l.staging));
    }
}

namespace {

// The default values describe a missing entry. Owner 0 would also fit a file of root's, so exists
// is the field to ask.
struct Entry {
    uid_t owner = 0;
    mode_t mode = 0;
    bool exists = false;
};

// lstat describes a link itself and not its target, so putting something else in a link's place
// would change the mode or the owner seen here.
Entry entryAt(const QString& path)
{
    struct stat st {};
    if (::lstat(qPrintable(path), &st) != 0)
        return {};
    return {st.st_uid, st.st_mode, true};
}

// A tree of the given depth below path, made one folder at a time, so that
// its paths are longer than any path call takes.
void makeDeepTree(const QString& path, int depth)
{
    ASSERT_TRUE(QDir().mkpath(path));
    int fd = ::open(qPrintable(path), O_RDONLY | O_DIRECTORY);
    ASSERT_GE(fd, 0);
    for (int i = 0; i < depth; ++i) {
        // Each folder is made relative to the open descriptor of its parent, so the name passed
        // stays short. A depth of 3000 adds 21000 characters, far beyond the 4096 that Linux takes
        // in one path.
        ASSERT_EQ(::mkdirat(fd, "deeper", 0755), 0);
        // The next folder is opened before the current one is closed, so at most two descriptors
        // are open and the depth is not bounded by their number.
        const int next = ::openat(fd, "deeper", O_RDONLY | O_DIRECTORY);
        ::close(fd);
        ASSERT_GE(next, 0);
        fd = next;
    }
    ::close(::openat(fd, "file", O_WRONLY | O_CREAT, 0644));
    ::close(fd);
}

} // namespace

// Entries that no path call could reach are refused before anything is
// written, so no tree is left that only a walk by descriptor removes.
TEST(Update, EntriesNoPathReachesAreRefusedBeforeWriting)
{
    // The app is not signed, as unpack() is called directly and no signature check comes into
    // play.
    const QString app = makeApp(testRoot() + "/work/unreachable", "11.4.0");
    // The first entry has 21 folders of 200 characters, 21 times 201 or 4221 with the slashes:
    // more than a path may have on Linux, though each name is within the limit of 255. The second
    // is short but one level or more deeper than allowed.
    const QList<QString> entries = {
        "Parlora.app/" + QString(QString(200, 'd') + "/").repeated(21) + "f=x",
        "Parlora.app/" + QString("a/").repeated(AppUpdate::kMaxDepth + 1) + "f=x",
    };
    for (const QString& entry : entries) {
        SCOPED_TRACE(entry.left(40).toStdString());
        const QString zip = updatesDir() + "/unreachable.zip";
        ASSERT_TRUE(zipFolder(zip, app, {entry}));
        const QString into = testRoot() + "/work/unreachable-into";
        QDir(into).removeRecursively();
        ASSERT_TRUE(QDir().mkpath(into));
        // These are the limits of AppUpdate itself, so the result here is the one a real offer
        // would get.
        ZipArchive::Limits limits;
        limits.maxBytes = AppUpdate::kMaxUnpackedBytes;
        limits.maxRatio = AppUpdate::kMaxExpansion;
        limits.maxEntries = AppUpdate::kMaxEntries;
        limits.maxDepth = AppUpdate::kMaxDepth;
        EXPECT_EQ(ZipArchive::unpack(zip, into, limits), ZipArchive::Result::Refused);
        // The ordinary files of the app are in the same archive, and not even they may have been
        // written. The whole list of entries has to be checked before the first one is unpacked.
        EXPECT_TRUE(QDir(into).isEmpty());
    }
}

// Another local user, in a folder that everyone may write to, cannot put
// the staging folder there first: the app stages only into a folder it made
// itself, for itself alone, and leaves theirs alone.
TEST(Update, AStagingFolderSomeoneElseMadeIsNeverUsed)
{
    if (!isRoot())
        GTEST_SKIP() << "needs a second user";
    const QString apps = appsDir();
    const QString shared = testRoot() + "/shared";
    const QString outside = shared + "/attacker";
    // With 0711 the other user can pass through the test root to the shared folder but cannot list
    // it.
    ASSERT_EQ(::chmod(qPrintable(testRoot()), 0711), 0);
    ASSERT_TRUE(QDir().mkpath(shared));
    ASSERT_EQ(::chmod(qPrintable(shared), 01777), 0);
    // Mode 01777 lets everyone create entries here, while the sticky bit keeps ordinary users from
    // removing those of others. This is how the other user gets to the staging name first.
    ASSERT_EQ(::chmod(qPrintable(apps), 01777), 0);
    ASSERT_TRUE(asOtherUser("mkdir -m 777 '" + outside + "'"));
    struct Case {
        const char* name;
        QString prepare;  // run as the other user
    };
    const QList<Case> cases = {
        {"a link to their folder", "ln -s '" + outside + "' '%1'"},
        {"a folder open to all", "mkdir -m 777 '%1'"},
        {"a file", "echo x > '%1'"},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const QString offered = QString("11.0.%1").arg(++n);
        const QString staging = AppUpdate::stagingFolder(offered);
        // The staging path takes the place of %1, and the command runs as the other user, who
        // therefore owns what it makes.
        ASSERT_TRUE(asOtherUser(c.prepare.arg(staging)));
        const Entry theirs = entryAt(staging);
        ASSERT_EQ(theirs.owner, 65534u);

        Counted u;
        u.offerAndWait(offered, signedArchive(offered, "foreign"));
        EXPECT_FALSE(u.update.stagedApp.has_value());
        // An entry removed and made again by this process would belong to root, so an unchanged
        // owner shows that it was left alone.
        EXPECT_EQ(entryAt(staging).owner, 65534u);
        // The mode includes the kind of entry, so a link has to still be a link and a file still a
        // file.
        EXPECT_EQ(entryAt(staging).mode, theirs.mode);
        EXPECT_TRUE(QDir(outside).isEmpty()) << "the app wrote into another user's folder";
        // Left for its owner; a launch does not touch it either.
        AppUpdate::recover(*AppBundle::bundleDir());
        EXPECT_EQ(entryAt(staging).owner, 65534u);
        ASSERT_TRUE(asOtherUser("rm -rf '" + staging + "'"));
    }
    // The normal modes come back, since later tests stage in the same folder.
    ASSERT_EQ(::chmod(qPrintable(apps), 0755), 0);
    ASSERT_EQ(::chmod(qPrintable(testRoot()), 0700), 0);
}

// A staging folder this user left (of an earlier try, open to all and
// holding a read-only folder) is removed and made anew for this user alone.
TEST(Update, AnOldStagingFolderIsMadeAnew)
{
    const QString staging = AppUpdate::stagingFolder("11.1.0");
    writeFile(staging + "/Parlora.app/Contents/stale", "from an earlier try");
    writeFile(staging + "/locked/inside", "x");
    // Entries of a 0555 folder cannot be deleted by an ordinary user, even the owner, until the
    // folder is made writable again. A plain recursive removal would stop here.
    ASSERT_EQ(::chmod(qPrintable(staging + "/locked"), 0555), 0);
    ASSERT_EQ(::chmod(qPrintable(staging), 0777), 0);

    Counted u;
    u.offerAndWait("11.1.0", signedArchive("11.1.0", "anew"));
    ASSERT_TRUE(u.update.stagedApp.has_value());
    const Entry made = entryAt(staging);
    EXPECT_TRUE(S_ISDIR(made.mode));
    // The mask removes the kind of entry and keeps setuid, setgid and sticky along with the
    // permissions, so none of these may be set either.
    EXPECT_EQ(made.mode & 07777, 0700u);
    EXPECT_EQ(made.owner, ::geteuid());
    EXPECT_FALSE(QFileInfo::exists(staging + "/locked"));
    // The old file was at a path inside the new app. Its absence shows that the folder was emptied
    // and not unpacked over.
    EXPECT_FALSE(QFileInfo::exists(*u.update.stagedApp + "/Contents/stale"));
    AppUpdate::recover(*AppBundle::bundleDir());
    EXPECT_FALSE(QFileInfo::exists(staging));
}

// Names are unpacked and verified in one form whatever the locale (the
// test runs also under LC_ALL=C): a file named in decomposed form and one
// in composed form both verify.
TEST(Update, NamesOutsideAsciiVerify)
{
    const QString work = testRoot() + "/work/names";
    const QString app = makeApp(work, "11.2.0");
    const QString vocabulary = app + "/Contents/Resources/vocabulary/";
    writeFile(vocabulary + QString::fromUtf8("cafe\xcc\x81.txt"), "decomposed\n");  // e + combining acute
    writeFile(vocabulary + QString::fromUtf8("na\xc3\xafve.txt"), "composed\n");
    ASSERT_TRUE(signApp(app, makerKey()));
    const QString zip = updatesDir() + "/names.zip";
    ASSERT_TRUE(zipFolder(zip, app));

    Counted u;
    u.offerAndWait("11.2.0", zip);
    ASSERT_TRUE(u.update.stagedApp.has_value());
    const QString staged = *u.update.stagedApp + "/Contents/Resources/vocabulary/";
    // The file was made as "e" followed by the combining accent, the bytes CC 81, and is found
    // under the single composed letter, C3 A9. The name was composed on the way, and the signature
    // still matched.
    EXPECT_EQ(contentOf(staged + QString::fromUtf8("caf\xc3\xa9.txt")), "decomposed\n");
    EXPECT_EQ(contentOf(staged + QString::fromUtf8("na\xc3\xafve.txt")), "composed\n");
    AppUpdate::recover(*AppBundle::bundleDir());
}

// Leftovers of any depth, with folders their owner made read-only, go at
// the next launch, except a staging folder whose installer still runs.
TEST(Update, LaunchRemovesLeftoversOfAnyDepth)
{
    const QString deep = AppUpdate::stagingFolder("11.3.0");
    // Paths this long cannot be passed to a removal by name, so recover() has to go down folder by
    // folder.
    makeDeepTree(deep, 3000);
    writeFile(deep + "/Parlora.app/Contents/Resources/file", "x");
    ASSERT_EQ(::chmod(qPrintable(deep + "/Parlora.app/Contents/Resources"), 0555), 0);
    ASSERT_EQ(::chmod(qPrintable(deep + "/Parlora.app/Contents"), 0555), 0);
    const QString busy = AppUpdate::stagingFolder("11.3.1");
    writeFile(busy + "/Parlora.app/Contents/version", "new");
    // The lock its installer holds.
    QProcess installer;
    // The shell opens the staging folder as descriptor 9 and locks it. Its exec replaces the shell
    // with sleep, which keeps the descriptor and the process id, so the lock lasts exactly until
    // this process is killed.
    installer.start("/bin/sh", {"-c", "exec 9<\"$1\" && flock 9 && exec sleep 600", "sh", busy});
    ASSERT_TRUE(installer.waitForStarted());
    // flock -n gives up at once if the lock is taken, so a result other than 0 shows that the
    // process above holds it. Calling recover() earlier could remove the folder before it is
    // locked.
    ASSERT_TRUE(waitUntil([&] { return runTool("/usr/bin/flock", {"-n", busy, "/bin/true"}) != 0; }));

    // False means that no refused installation was found; removing leftovers does not count as
    // one.
    EXPECT_FALSE(AppUpdate::recover(*AppBundle::bundleDir()));
    EXPECT_FALSE(entryAt(deep).exists);
    EXPECT_TRUE(QFileInfo::exists(busy + "/Parlora.app/Contents/version"));
    installer.kill();
    // The lock goes when the process that holds the descriptor ends, so the next launch treats
    // this folder like any other leftover.
    installer.waitForFinished();
    AppUpdate::recover(*AppBundle::bundleDir());
    EXPECT_FALSE(QFileInfo::exists(busy));
}

// Run as a user who cannot override permissions (run_in_app.sh --user): a
// refused app with a read-only folder leaves nothing behind.
TEST(Unprivileged, ReadOnlyFoldersOfARefusedAppGo)
{
    const QString app = makeApp(testRoot() + "/work/read-only", "12.0.9");
    writeFile(app + "/Contents/Resources/fixed/data", "x");
    // The folder is closed before signing, so its mode belongs to the signed state and is set
    // again on unpacking. The app is then refused for its version, and the read-only copy has to
    // be removed by a user whom permissions bind.
    ASSERT_EQ(::chmod(qPrintable(app + "/Contents/Resources/fixed"), 0555), 0);
    ASSERT_TRUE(signApp(app, makerKey()));
    const QString zip = updatesDir() + "/read-only.zip";
    ASSERT_TRUE(zipFolder(zip, app));
    Counted u;
    u.offerAndWait("12.0.0", zip);  // another version than the app's
    EXPECT_FALSE(u.update.stagedApp.has_value());
    EXPECT_FALSE(entryAt(AppUpdate::stagingFolder("12.0.0")).exists);
    EXPECT_EQ(besideTheApp(), QStringList{"Parlora.app"});
}

// --- another build --------------------------------------------------------------

TEST(OtherBuild, UpdateObjectsChangeNothing)
{
    EXPECT_FALSE(AppUpdate::enabled());
    // The identifier is that of the other build, so a mismatch with an official app cannot be the
    // reason that nothing happens.
    const QString app = makeApp(testRoot() + "/work/other", "8.0.0", "customer", "com.example.other");
    ASSERT_TRUE(signApp(app, makerKey()));
    const QString zip = updatesDir() + "/other.zip";
    ASSERT_TRUE(zipFolder(zip, app));
    Counted u;
    u.update.receive(readyObject("8.0.0", zip));
    u.update.receive({{"version", "8.0.0"}, {"progress", 40}});
    QCoreApplication::processEvents();
    // Not even the receipt is reported. A build that takes updates would have counted at least one
    // change for each of the two objects.
    EXPECT_EQ(u.changes, 0);
    EXPECT_FALSE(u.update.version.has_value());
    EXPECT_FALSE(u.update.progress.has_value());
    EXPECT_FALSE(u.update.preparingFor.has_value());
    EXPECT_FALSE(QFileInfo::exists(AppUpdate::stagingFolder("8.0.0")));
}

// --- archives that would write too much, on a small file system --------------------

namespace {

struct Free {
    // The value -1 means that the file system could not be asked; the size checks in the tests
    // then fail instead of passing by chance.
    qint64 bytes = -1, files = -1, block = 4096;
};

Free freeOn(const QString& dir)
{
    struct statvfs fs {};
    if (::statvfs(qPrintable(dir), &fs) != 0)
        return {};
    // f_bavail counts the blocks open to ordinary users, in units of f_frsize: 1000 blocks of 4096
    // bytes give 4096000. The factors are widened first, so the product is worked out in 64 bits.
    return {qint64(fs.f_bavail) * qint64(fs.f_frsize), qint64(fs.f_favail), qint64(fs.f_frsize)};
}

struct BoundCase {
    const char* name;
    std::function<bool(const QString& app, const QString& zip)> makeZip;  // the app is signed
};

// Each archive is refused as too large, before it costs the disk anything,
// and the installed app stays as it was.
void expectRefusedAsTooLarge(const QList<BoundCase>& cases, const QString& prefix)
{
    // Measured where the app is, because staging takes place beside it.
    const Free before = freeOn(appsDir());
    int n = 0;
    for (const BoundCase& c : cases) {
        SCOPED_TRACE(c.name);
        const QString offered = prefix + QString::number(++n);
        const QString app = makeApp(testRoot() + "/work/bomb", offered);
        ASSERT_TRUE(signApp(app, makerKey()));
        const QString zip = updatesDir() + "/bomb.zip";
        QFile::remove(zip);
        ASSERT_TRUE(c.makeZip(app, zip));

        Counted u;
        int refused = 0;
        // Being too large has a callback of its own, called once per offer, in addition to the two
        // changes that offerAndWait counts.
        u.update.onTooLarge = [&refused] { ++refused; };
        u.offerAndWait(offered, zip);
        EXPECT_EQ(refused, 1);
        EXPECT_FALSE(u.update.stagedApp.has_value());
        EXPECT_FALSE(u.update.preparingFor.has_value());
        EXPECT_EQ(besideTheApp(), QStringList{"Parlora.app"});
        EXPECT_FALSE(QFileInfo::exists(updatesDir() + "/staged-" + offered));
        // A margin of 1 MiB allows for small changes on the file system, while an unpacked archive
        // left behind would take far more.
        EXPECT_GT(freeOn(appsDir()).bytes, before.bytes - (1LL << 20));
        // The installed app is untouched.
        EXPECT_TRUE(QFileInfo(*AppBundle::bundleDir() + "/Contents/MacOS/Parlora").isExecutable());
        EXPECT_EQ(AppBundle::infoString("CFBundleShortVersionString"), QString("1.0.0"));
        QFile::remove(zip);
    }
}

std::function<bool(const QString&, const QString&)> withEntry(const QString& extra)
{
    // The text is captured by value, since the returned function is called long after the argument
    // is gone.
    return [extra](const QString& app, const QString& zip) { return zipFolder(zip, app, {extra}); };
}

} // namespace

// Runs with the app on a tmpfs of 96 MB (run_in_app.sh --tmpfs).
TEST(Bounds, ArchivesThatWriteTooMuchAreRefusedEarly)
{
    const Free before = freeOn(appsDir());
    // There must be at least 16 MiB beyond the reserve, or the ordinary update below could not
    // fit. The upper limit catches a run on a normal disk, where the first case would have to
    // write far too much.
    ASSERT_GT(before.bytes, AppUpdate::kKeepFree + (16LL << 20));
    ASSERT_LT(before.bytes, 128LL << 20) << "not on the small file system";

    // A normal update still fits.
    {
        Counted u;
        int refused = 0;
        u.update.onTooLarge = [&refused] { ++refused; };
        u.offerAndWait("9.1.0", signedArchive("9.1.0", "fits"));
        EXPECT_TRUE(u.update.stagedApp.has_value());
        EXPECT_EQ(refused, 0);
        // The staged app is removed again, so that the cases below find the free space measured at
        // the start and nothing beside the app.
        AppUpdate::recover(*AppBundle::bundleDir());
    }

    // What the disk may still take; each case breaks one bound alone.
    const qint64 room = before.bytes - AppUpdate::kKeepFree;
    // A small file still takes a whole block. With 64 MiB of room and blocks of 4096 bytes this
    // gives 16384 + 512 = 16896 files, which need 2 MiB more than there is although their contents
    // add up to little.
    const qint64 smallFiles = room / before.block + 512;
    // The 100 leaves space for the app's own entries. These two checks make sure that neither the
    // limit on entries nor the supply of inodes is reached before the blocks run out.
    ASSERT_LT(smallFiles + 100, AppUpdate::kMaxEntries);
    ASSERT_LT(smallFiles + 100, before.files - AppUpdate::kKeepFreeInodes);
    const QString res = "Parlora.app/Contents/Resources/";
    const QList<BoundCase> cases = {
        // Incompressible, so that only the free space stands in its way.
        {"more than the disk holds", withEntry(res + "bomb=@random:" + QString::number(room + (4LL << 20)))},
        {"small files that take whole blocks", withEntry(res + "small/f=@bytes:" + QString::number(smallFiles))},
        {"expands more than the ratio", withEntry(res + "bomb=@zeros:" + QString::number(40LL << 20))},
        {"too many entries", withEntry(res + "many/f=@many:" + QString::number(AppUpdate::kMaxEntries + 1))},
    };
    expectRefusedAsTooLarge(cases, "9.2.");
}

// Runs with the app on a tmpfs that would take more than the cap but has
// few files (run_in_app.sh --tmpfs size=5g,nr_inodes=...).
TEST(LargeBounds, TheCapAndTheFileCountHold)
{
    const Free before = freeOn(appsDir());
    const qint64 over = AppUpdate::kMaxUnpackedBytes + (64LL << 20);
    // The disk has to have room for the oversized archive and the reserve, so that the cap alone
    // is the reason for the refusal.
    ASSERT_GT(before.bytes, over + AppUpdate::kKeepFree) << "not on the large file system";
    // Just 16 files more than may be used: with 5000 free and 1000 kept back, the archive gets
    // 4016.
    const qint64 files = before.files - AppUpdate::kKeepFreeInodes + 16;
    ASSERT_GT(files, 0);
    ASSERT_LT(files + 100, AppUpdate::kMaxEntries);
    const QList<BoundCase> cases = {
        {"more than the cap", [over](const QString&, const QString& zip) {
             // This case calls the script itself and not zipFolder, so it has to make the folder
             // for the archive on its own.
             QDir().mkpath(QFileInfo(zip).absolutePath());
             return runTool("/usr/bin/python3", {makeZipScript(), "--declares", zip, QString::number(over)}) == 0;
         }},
        {"more files than the file system has left",
         withEntry("Parlora.app/Contents/Resources/many/f=@many:" + QString::number(files))},
    };
    expectRefusedAsTooLarge(cases, "9.3.");
}

// --- a build without the key ----------------------------------------------------

TEST(NoKey, NoUpdatesOffered)
{
    // The two questions differ: this build is of the kind that takes updates, but without a key it
    // has none to offer.
    EXPECT_TRUE(AppUpdate::enabled());
    EXPECT_FALSE(AppUpdate::available());
    const QString zip = signedArchive("10.0.0", "no-key");
    Counted u;
    u.update.receive(readyObject("10.0.0", zip));
    QCoreApplication::processEvents();
    // A good archive gives no change at all here, whereas with the key even an ignored object is
    // reported once.
    EXPECT_EQ(u.changes, 0);
    EXPECT_FALSE(u.update.preparingFor.has_value());
    EXPECT_FALSE(QFileInfo::exists(AppUpdate::stagingFolder("10.0.0")));

    AppDelegate delegate{Config{}};
    delegate.buildMenuBar();
    ASSERT_TRUE(delegate.statusItem && delegate.statusItem->contextMenu());
    // No action is kept for updates, so code that uses this pointer has to expect null. The menu
    // shows a disabled line in its place.
    EXPECT_EQ(delegate.updateMenuItem, nullptr);
    QStringList titles;
    // Each title carries its state, so one comparison checks both the wording and that the line
    // cannot be chosen.
    for (QAction* a : delegate.statusItem->contextMenu()->actions())
        titles << a->text() + (a->isEnabled() ? "" : " (off)");
    EXPECT_TRUE(titles.contains("Updates are not available in this build (off)")) << qPrintable(titles.join(", "));
    EXPECT_FALSE(titles.contains("Check for Updates"));
}

int main(int argc, char** argv)
{
    // Qt picks its platform plugin when QApplication is constructed, so the variable has to be set
    // before that. The offscreen one needs no display.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    // Folders made here get the modes an app folder is signed with.
    ::umask(022);
    QApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
