// The self-update against real archives, a real signature check and the
// real stand-in hub; the installer against a dummy process. Runs from inside
// an app folder of its own (run_in_app.sh).
#include "AppDelegate.h"
#include "AppUpdate.h"
#include "HubConnection.h"
#include "Resources.h"
#include "event_loop.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QGuiApplication>
#include <QJsonObject>
#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>

#include <gtest/gtest.h>

#include <functional>

namespace {

// The other paths in this test hang off UPDATE_TEST_ROOT, so the environment has to set it. An
// unset variable reads as an empty string and would turn makerKey() into /keys/maker.pem at the
// root of the disk.
QString testRoot() { return qEnvironmentVariable("UPDATE_TEST_ROOT"); }
QString makerKey() { return testRoot() + "/keys/maker.pem"; }
QString strangerKey() { return testRoot() + "/keys/stranger.pem"; }
QString updatesDir() { return Resources::supportDir() + "/updates"; }

// Staging and installing get a longer guard.
bool waitUntil(const std::function<bool()>& done)
{
    return waitFor(done, 60000);
}

// The return type is void because ASSERT_TRUE leaves the function with a bare return. A failed
// open therefore ends only this helper; the calling test goes on with a recorded failure.
void writeFile(const QString& path, const QByteArray& bytes, QFileDevice::Permissions perms = {})
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate)) << qPrintable(path);
    f.write(bytes);
    f.close();
    // Empty permissions leave the mode alone. Rewriting an existing file truncates it in place and
    // keeps its mode, so a case that changes contents does not change permissions as well.
    if (perms)
        f.setPermissions(perms);
}

// An empty identifier or edition leaves its key out altogether, which is how the "no edition" case
// gets a plist without ParloraEdition. Values go in without XML escaping, so they must not contain
// & or <.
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
    // Starting from an empty folder keeps files of an earlier run out of the new app, where they
    // would be signed and zipped along with it.
    QDir(app).removeRecursively();
    writeFile(app + "/Contents/Info.plist", plist(identifier, version, edition));
    // The app's program is a shell script that leaves a file named relaunched in the test root
    // when it is run, so a start of the app can be seen from outside.
    writeFile(app + "/Contents/MacOS/Parlora",
              "#!/bin/sh\ntouch \"$UPDATE_TEST_ROOT/relaunched\"\n",
              QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner | QFile::ReadGroup
                  | QFile::ExeGroup | QFile::ReadOther | QFile::ExeOther);
    writeFile(app + "/Contents/Resources/hub/server.js", "// version " + version.toUtf8() + "\n");
    writeFile(app + "/Contents/Resources/vocabulary/default.txt", "Parlora\n");
    return app;
}

// Returns the exit code, or -1 when the tool did not start, crashed or ran longer than a minute.
// Callers compare with 0, so each of these counts as a failure.
int runTool(const QString& program, const QStringList& args)
{
    QProcess p;
    p.setProcessChannelMode(QProcess::ForwardedChannels);
    p.start(program, args);
    if (!p.waitForFinished(60000))
        return -1;
    return p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
}

bool signApp(const QString& app, const QString& key)
{
    return runTool(qEnvironmentVariable("UPDATE_SIGN_TOOL"), {"sign", app, key}) == 0;
}

bool zipFolder(const QString& out, const QString& folder, const QStringList& extra = {})
{
    QDir().mkpath(QFileInfo(out).absolutePath());
    // The old archive goes first, so that a failed zip run cannot leave an earlier one to be taken
    // for the new. Each extra argument has the form name=content and becomes an archive entry that
    // does not exist in the folder.
    QFile::remove(out);
    return runTool("/usr/bin/python3", QStringList{MAKE_ZIP, out, folder} + extra) == 0;
}

// The shape of an offer that AppUpdate acts on. Here ready is a JSON boolean; the text "true" is
// one of the ignored variants tested further down.
QJsonObject readyObject(const QString& version, const QString& file)
{
    return {{"version", version}, {"progress", 100}, {"ready", true}, {"file", file}};
}

// An AppUpdate whose change callbacks are counted.
struct Counted {
    AppUpdate update;
    int changes = 0;
    // The callback captures this, so a Counted has to stay at the address where it was built.
    Counted() { update.onChange = [this] { ++changes; }; }
    // Offers the archive and waits for its staging to end.
    void offerAndWait(const QString& version, const QString& zip)
    {
        // An accepted offer reports twice: once from receive() itself and once when staging ends,
        // whether it succeeded or not. A first offer thus waits for 2 changes and a retry on the
        // same object for 4. An ignored offer reports once and would run into the time limit, so
        // this helper fits only offers that start staging.
        const int before = changes;
        update.receive(readyObject(version, zip));
        ASSERT_TRUE(waitUntil([&] { return changes >= before + 2; })) << "staging never ended";
    }
};

// A signed app of the version zipped into the updates folder.
QString signedArchive(const QString& version, const QString& name)
{
    // Each archive is built in a work folder named after it, so two archives in one test do not
    // overwrite each other's app.
    const QString work = testRoot() + "/work/" + name;
    const QString app = makeApp(work, version);
    EXPECT_TRUE(signApp(app, makerKey()));
    const QString zip = updatesDir() + "/" + name + ".zip";
    EXPECT_TRUE(zipFolder(zip, app));
    return zip;
}

} // namespace

TEST(Update, OnlyTheOfficialBuildTakesUpdates)
{
    // OtherBuild below expects false from the same call, so the tests of this program need
    // separate runs in different app folders.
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
    // The port is not fixed here; the test learns the real one from localPort in the TOLVAN_READY
    // line.
    env.insert("TOLVAN_HUB_PORT", "0");
    env.insert("TOLVAN_QUIET", "1");
    env.insert("TOLVAN_UPDATES", "1");
    env.insert("TOLVAN_UPDATE_FEED", feed);
    // Hub and app share one data folder. The archive has to end up under its updates folder,
    // because AppUpdate ignores offers from elsewhere.
    env.insert("TOLVAN_DATA_DIR", Resources::supportDir());
    env.insert("TOLVAN_WHISPER_BIN", testRoot() + "/no-engine");
    env.insert("TOLVAN_ASR_BIN", testRoot() + "/no-engine");
    hub.setProcessEnvironment(env);
    // Standard output is parsed for the ready line, so error output is kept apart and shown only
    // if that line does not come.
    hub.setProcessChannelMode(QProcess::SeparateChannels);
    hub.start(NODE_PROGRAM, {HUB_SERVER});
    ASSERT_TRUE(hub.waitForStarted());
    int port = 0;
    QByteArray out;
    ASSERT_TRUE(waitUntil([&] {
        // Output is collected across polls because the ready line may arrive in pieces; the
        // pattern is matched against everything read so far.
        out += hub.readAllStandardOutput();
        const auto m = QRegularExpression("TOLVAN_READY .*\"localPort\":(\\d+)").match(QString::fromUtf8(out));
        if (m.hasMatch())
            port = m.captured(1).toInt();
        return port > 0;
    })) << hub.readAllStandardError().constData();

    AppDelegate delegate{Config{}};
    int changes = 0;
    QStringList seen;
    // Set before the connection opens, so the first change is recorded too. The ready version is
    // asked for first: an object with both a ready version and a progress is logged as ready.
    delegate.appUpdate->onChange = [&] {
        ++changes;
        const AppUpdate& u = *delegate.appUpdate;
        seen << (u.readyVersion() ? "ready " + *u.readyVersion()
                 : u.progress     ? QString("progress %1").arg(*u.progress)
                                  : QString("idle"));
    };
    delegate.connection = std::make_unique<HubConnection>(port);
    delegate.connection->setDelegate(&delegate);
    delegate.connection->connect();
    ASSERT_TRUE(waitUntil([&] { return delegate.connection->announced(); }));
    delegate.connection->send({{"type", "check-update"}});

    ASSERT_TRUE(waitUntil([&] { return delegate.appUpdate->stagedApp.has_value(); }))
        << qPrintable(seen.join(", "));
    const QString staging = updatesDir() + "/staged-2.0.0";
    EXPECT_EQ(*delegate.appUpdate->stagedApp, staging + "/Parlora.app");
    EXPECT_EQ(delegate.appUpdate->readyVersion(), QString("2.0.0"));
    EXPECT_EQ(delegate.appUpdate->preparingFor, QString("2.0.0"));
    EXPECT_TRUE(QFileInfo(staging + "/Parlora.app/Contents/MacOS/Parlora").isExecutable());
    // The download is reported before it is ready.
    EXPECT_TRUE(seen.contains("progress 0")) << qPrintable(seen.join(", "));
    // The last entry shows that nothing was reported after the app became ready, such as a fall
    // back to progress or idle.
    EXPECT_EQ(seen.last(), "ready 2.0.0");

    delegate.connection->disconnect();
    hub.terminate();
    // If the hub is still running after ten seconds, the QProcess destructor kills it.
    hub.waitForFinished(10000);
}

TEST(Update, RefusedArchivesLeaveNothingStaged)
{
    // The defaults describe an archive that would be accepted, and each row spoils one thing. Rows
    // are filled by position, so a row that changes a late field has to spell out the ones before
    // it.
    struct Case {
        const char* name;
        std::function<void(const QString& app)> spoil;  // after signing, before zipping
        QStringList extraEntries;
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
             // Spoiling happens after signing. The path is still a signed one, but its bytes no
             // longer are.
             writeFile(app + "/Contents/Resources/hub/server.js", "// changed\n"); }},
        {"extra file", [](const QString& app) {
             // The signed files are untouched here; a file that was not there at signing must be
             // enough for a refusal.
             writeFile(app + "/Contents/Resources/extra.txt", "extra\n"); }},
        {"missing file", [](const QString& app) {
             QFile::remove(app + "/Contents/Resources/vocabulary/default.txt"); }},
        {"changed permissions", [](const QString& app) {
             // The contents stay the same and only the execute and group or other bits go, so the
             // check has to cover file modes as well.
             QFile(app + "/Contents/MacOS/Parlora").setPermissions(QFile::ReadOwner | QFile::WriteOwner); }},
        {"extra file beside the signature", [](const QString& app) {
             // The signature folder needs a check of its own, as a signature cannot cover the file
             // that holds it.
             writeFile(app + "/Contents/Signature/note.txt", "note\n"); }},
        {"signed by another key", {}, {}, "3.0.0", "customer", "com.parlora.app", "stranger"},
        {"unsigned", [](const QString& app) { QDir(app + "/Contents/Signature").removeRecursively(); }},
        {"entry climbing out", {}, {"Parlora.app/../../escaped.txt=escaped"}},
        {"absolute entry", {}, {"/" + testRoot() + "/absolute.txt=absolute"}},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Pads the counter to two digits, giving 3.0.01 for the first case and 3.0.13 for the
        // last. A version per case gives each its own staging folder to look for.
        const QString offered = QString("3.0.%1").arg(++n, 2, 10, QLatin1Char('0'));
        // The default 3.0.0 stands for "same as offered". Only the first row differs: the offer
        // says 3.0.01 while the app inside says 3.0.9.
        const QString version = c.version == "3.0.0" ? offered : c.version;
        const QString work = testRoot() + "/work/refused-" + QString::number(n);
        const QString app = makeApp(work, version, c.edition, c.identifier);
        ASSERT_TRUE(signApp(app, c.key == "maker" ? makerKey() : strangerKey()));
        if (c.spoil)
            c.spoil(app);
        const QString zip = updatesDir() + "/refused-" + QString::number(n) + ".zip";
        // Extra entries exist only in the archive. The app in it is still correctly signed, so
        // these cases have to be refused because of the entry's path.
        ASSERT_TRUE(zipFolder(zip, app, c.extraEntries));

        Counted u;
        u.offerAndWait(offered, zip);
        EXPECT_FALSE(u.update.stagedApp.has_value());
        EXPECT_FALSE(u.update.readyVersion().has_value());
        // After a success preparingFor keeps the version and a repeated offer is not unpacked.
        // After a refusal it has to be empty, and the retry below must run a full staging again.
        EXPECT_FALSE(u.update.preparingFor.has_value());
        EXPECT_FALSE(QFileInfo::exists(updatesDir() + "/staged-" + offered));
        // Unpacked in updates/staged-3.0.12, the entry Parlora.app/../../escaped.txt would land in
        // updates. The next check covers an unpacking folder that lies one level higher.
        EXPECT_FALSE(QFileInfo::exists(updatesDir() + "/escaped.txt"));
        EXPECT_FALSE(QFileInfo::exists(Resources::supportDir() + "/escaped.txt"));
        EXPECT_FALSE(QFileInfo::exists(testRoot() + "/absolute.txt"));
        // The same version can be tried again.
        u.offerAndWait(offered, zip);
        EXPECT_FALSE(u.update.stagedApp.has_value());
    }
}

TEST(Update, OffersOutsideTheRulesAreIgnored)
{
    // This archive is valid, so each row below can fail only by its place, its extension or a
    // field of the object.
    const QString good = signedArchive("4.0.0", "outside");
    const QString elsewhere = testRoot() + "/elsewhere/Parlora.zip";
    QDir().mkpath(testRoot() + "/elsewhere");
    ASSERT_TRUE(QFile::copy(good, elsewhere));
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
        // One change comes from receive() itself. Had staging started, a second would follow, so
        // events are processed before counting again.
        EXPECT_EQ(u.changes, 1);
        EXPECT_FALSE(u.update.preparingFor.has_value());
        QCoreApplication::processEvents();
        EXPECT_EQ(u.changes, 1);
        EXPECT_FALSE(u.update.stagedApp.has_value());
        EXPECT_FALSE(QFileInfo::exists(updatesDir() + "/staged-4.0.0"));
    }

    Counted u;
    u.update.receive({{"version", "4.0.0"}, {"progress", 40}});
    EXPECT_EQ(u.update.progress, 40);
    EXPECT_EQ(u.update.version, QString("4.0.0"));
    // A version that is not text and a progress that is not whole empty their fields; the 4.0.0
    // and 40 of the previous object must not linger.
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
    // Unpacking again would replace the staged folder and lose this extra file, so its survival
    // proves that the second offer left the folder alone.
    const QString marker = *u.update.stagedApp + "/Contents/left-by-test";
    writeFile(marker, "x");
    u.update.receive(readyObject("5.0.0", zip));
    EXPECT_EQ(u.update.preparingFor, QString("5.0.0"));
    // A wrongly started second staging needs time to show itself in the count or the missing
    // marker.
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
    // The ready version is the version of the latest object, shown as long as some app is staged.
    // Here the text says 6.1.0 while the folder is still staged-6.0.0.
    EXPECT_EQ(u.update.readyVersion(), QString("6.1.0"));
    EXPECT_EQ(*u.update.stagedApp, updatesDir() + "/staged-6.0.0/Parlora.app");

    // An object without a version hides the ready version, nothing else.
    u.update.receive({{"progress", 20}});
    EXPECT_FALSE(u.update.readyVersion().has_value());
    EXPECT_TRUE(u.update.stagedApp.has_value());

    u.offerAndWait("6.1.0", second);
    EXPECT_EQ(*u.update.stagedApp, updatesDir() + "/staged-6.1.0/Parlora.app");
    EXPECT_EQ(u.update.readyVersion(), QString("6.1.0"));

    // A newer one whose check fails leaves nothing staged.
    const QString work = testRoot() + "/work/bad";
    const QString bad = makeApp(work, "6.2.0");
    ASSERT_TRUE(signApp(bad, strangerKey()));
    ASSERT_TRUE(zipFolder(updatesDir() + "/bad.zip", bad));
    u.offerAndWait("6.2.0", updatesDir() + "/bad.zip");
    // The intact 6.1.0 is gone too: a newer version that fails its check does not fall back to the
    // older staged one.
    EXPECT_FALSE(u.update.stagedApp.has_value());
    EXPECT_FALSE(u.update.readyVersion().has_value());
}

TEST(Update, NothingStagedNothingInstalled)
{
    AppUpdate u;
    EXPECT_FALSE(u.installOnExit(true));
    // A path alone is not enough; the app has to exist on disk. In both calls the
    // update-installing marker must not appear, as no installer was started.
    u.stagedApp = testRoot() + "/no-such.app";
    EXPECT_FALSE(u.installOnExit(true));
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
    // A successful start hands the staged app over to the installer, so stagedApp is emptied and
    // this object cannot install it a second time.
    EXPECT_FALSE(u.update.stagedApp.has_value());
    EXPECT_TRUE(QFileInfo::exists(Resources::supportDir() + "/update-installing"));
    // Written after the assertions, which return early on failure, so this run writes it only if
    // the installer was started.
    writeFile(testRoot() + "/expect-install", "7.0.0");
}

// --- the installer against a dummy process ------------------------------------

namespace {

// The installer moves between three places: the app in use, the new one, and the spot where the
// old one waits during the swap.
struct Layout {
    QString dir, installed, staged, backup;
};

Layout makeLayout(const QString& name)
{
    Layout l;
    l.dir = testRoot() + "/installer/" + name;
    QDir(l.dir).removeRecursively();
    l.installed = l.dir + "/Apps/Parlora.app";
    l.staged = l.dir + "/updates/staged-9/Parlora.app";
    l.backup = l.dir + "/updates/previous-1.app";
    writeFile(l.installed + "/Contents/version", "old");
    writeFile(l.staged + "/Contents/version", "new");
    // Four levels up from Apps/Parlora.app/Contents/MacOS is the layout's own folder. Started from
    // the staged place, the script would write into updates instead, so a file named reopened in
    // dir proves a start from the installed place.
    writeFile(l.staged + "/Contents/MacOS/Parlora",
              "#!/bin/sh\necho reopened >\"$(dirname \"$0\")/../../../../reopened\"\n",
              QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    return l;
}

QByteArray contentOf(const QString& path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("<none>");
}

// Starts the installer for a sleeping dummy process, checks that it waits
// for it, ends the dummy and waits for the installer.
void runInstaller(const Layout& l, const QString& relaunch, const std::function<void()>& beforeEnd = {})
{
    QProcess dummy;
    dummy.start("/bin/sleep", {"600"});
    ASSERT_TRUE(dummy.waitForStarted());
    QProcess installer;
    // With sh -c the argument after the script becomes $0. The process id, installed, staged and
    // backup paths and the relaunch flag then arrive as $1 to $5, so their order is part of the
    // script's interface.
    installer.start("/bin/sh", {"-c", AppUpdate::installerScript(), "parlora-update",
                                QString::number(dummy.processId()), l.installed, l.staged, l.backup,
                                relaunch});
    ASSERT_TRUE(installer.waitForStarted());
    // Running into the 700 ms limit is the wanted result here: the installer must still be
    // waiting, and the next line checks that it has not touched the installed app.
    EXPECT_FALSE(installer.waitForFinished(700)) << "the installer did not wait for the app";
    EXPECT_EQ(contentOf(l.installed + "/Contents/version"), "old");
    // The hook runs while the installer waits, so a test can break a later move after the
    // installer has already started.
    if (beforeEnd)
        beforeEnd();
    dummy.kill();
    // Waiting also reaps the killed child. Until then its process id would still exist and the
    // installer could go on waiting for it.
    dummy.waitForFinished();
    ASSERT_TRUE(installer.waitForFinished(60000));
    // Exit code 0 is expected in the failure tests as well, since they use this helper too.
    EXPECT_EQ(installer.exitCode(), 0);
}

} // namespace

TEST(Installer, SwapsInTheStagedApp)
{
    const Layout l = makeLayout("swap");
    // A leftover at the backup path must not get in the way: moving a folder onto an existing one
    // with mv would put it inside.
    writeFile(l.backup + "/stale", "from an earlier run");
    runInstaller(l, "0");
    EXPECT_EQ(contentOf(l.installed + "/Contents/version"), "new");
    EXPECT_FALSE(QFileInfo::exists(l.staged));
    EXPECT_FALSE(QFileInfo::exists(l.backup));
    // Gives an app that was started by mistake time to leave its file before the check.
    settle(300);
    EXPECT_FALSE(QFileInfo::exists(l.dir + "/reopened"));
}

TEST(Installer, ReopensTheAppWhenAsked)
{
    const Layout l = makeLayout("reopen");
    runInstaller(l, "1");
    EXPECT_EQ(contentOf(l.installed + "/Contents/version"), "new");
    // The app may start after the installer has ended, so the file is waited for rather than
    // checked once.
    EXPECT_TRUE(waitUntil([&] { return QFileInfo::exists(l.dir + "/reopened"); }));
}

TEST(Installer, RollsBackWhenTheStagedAppCannotMove)
{
    const Layout l = makeLayout("rollback");
    // With the staged folder gone, the old app can move aside but nothing can take its place. The
    // old version back at its path and an empty backup path show that the first move was undone.
    runInstaller(l, "0", [&] { QDir(l.dir + "/updates/staged-9").removeRecursively(); });
    EXPECT_EQ(contentOf(l.installed + "/Contents/version"), "old");
    EXPECT_FALSE(QFileInfo::exists(l.backup));
}

TEST(Installer, LeavesEverythingWhenTheInstalledAppCannotMove)
{
    const Layout l = makeLayout("first-move");
    // Without the Apps folder the first move already fails. The staged app must then stay where it
    // is, and despite the relaunch flag nothing is started.
    runInstaller(l, "1", [&] { QDir(l.dir + "/Apps").removeRecursively(); });
    EXPECT_FALSE(QFileInfo::exists(l.installed));
    EXPECT_EQ(contentOf(l.staged + "/Contents/version"), "new");
    settle(300);
    EXPECT_FALSE(QFileInfo::exists(l.dir + "/reopened"));
}

// --- another build --------------------------------------------------------------

TEST(OtherBuild, UpdateObjectsChangeNothing)
{
    EXPECT_FALSE(AppUpdate::enabled());
    const QString app = makeApp(testRoot() + "/work/other", "8.0.0", "customer", "com.example.other");
    ASSERT_TRUE(signApp(app, makerKey()));
    const QString zip = updatesDir() + "/other.zip";
    ASSERT_TRUE(zipFolder(zip, app));
    Counted u;
    u.update.receive(readyObject("8.0.0", zip));
    u.update.receive({{"version", "8.0.0"}, {"progress", 40}});
    QCoreApplication::processEvents();
    // In the official build even an ignored offer counts one change. Here receive() must not
    // report at all, although the archive is correctly signed and lies in the updates folder.
    EXPECT_EQ(u.changes, 0);
    EXPECT_FALSE(u.update.version.has_value());
    EXPECT_FALSE(u.update.progress.has_value());
    EXPECT_FALSE(u.update.preparingFor.has_value());
    EXPECT_FALSE(QFileInfo::exists(updatesDir() + "/staged-8.0.0"));
}

int main(int argc, char** argv)
{
    // Must come before QGuiApplication, whose constructor picks the platform plugin. With
    // offscreen no display is needed.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
