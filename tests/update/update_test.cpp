// The self-update against real archives, a real signature check and the
// real stand-in hub; the installer against a dummy process. Runs from inside
// an app folder of its own (run_in_app.sh).
#include "AppBundle.h"
#include "AppDelegate.h"
#include "AppUpdate.h"
#include "HubConnection.h"
#include "Resources.h"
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
#include <sys/stat.h>
#include <sys/statvfs.h>

namespace {

QString testRoot() { return qEnvironmentVariable("UPDATE_TEST_ROOT"); }
QString makerKey() { return testRoot() + "/keys/maker.pem"; }
QString strangerKey() { return testRoot() + "/keys/stranger.pem"; }
QString updatesDir() { return Resources::supportDir() + "/updates"; }

// Staging and installing get a longer guard.
bool waitUntil(const std::function<bool()>& done)
{
    return waitFor(done, 60000);
}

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
    QDir(app).removeRecursively();
    writeFile(app + "/Contents/Info.plist", plist(identifier, version, edition));
    writeFile(app + "/Contents/MacOS/Parlora",
              "#!/bin/sh\ntouch \"$UPDATE_TEST_ROOT/relaunched\"\n",
              QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner | QFile::ReadGroup
                  | QFile::ExeGroup | QFile::ReadOther | QFile::ExeOther);
    writeFile(app + "/Contents/Resources/hub/server.js", "// version " + version.toUtf8() + "\n");
    writeFile(app + "/Contents/Resources/vocabulary/default.txt", "Parlora\n");
    return app;
}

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
    QFile::remove(out);
    return runTool("/usr/bin/python3", QStringList{MAKE_ZIP, out, folder} + extra) == 0;
}

QJsonObject readyObject(const QString& version, const QString& file)
{
    return {{"version", version}, {"progress", 100}, {"ready", true}, {"file", file}};
}

// An AppUpdate whose change callbacks are counted.
struct Counted {
    AppUpdate update;
    int changes = 0;
    Counted() { update.onChange = [this] { ++changes; }; }
    // Offers the archive and waits for its staging to end.
    void offerAndWait(const QString& version, const QString& zip)
    {
        const int before = changes;
        update.receive(readyObject(version, zip));
        ASSERT_TRUE(waitUntil([&] { return changes >= before + 2; })) << "staging never ended";
    }
};

// A signed app of the version zipped into the updates folder.
QString signedArchive(const QString& version, const QString& name)
{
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
        out += hub.readAllStandardOutput();
        const auto m = QRegularExpression("TOLVAN_READY .*\"localPort\":(\\d+)").match(QString::fromUtf8(out));
        if (m.hasMatch())
            port = m.captured(1).toInt();
        return port > 0;
    })) << hub.readAllStandardError().constData();

    AppDelegate delegate{Config{}};
    int changes = 0;
    QStringList seen;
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
    const QString staging = AppUpdate::stagingFolder("2.0.0");
    EXPECT_EQ(*delegate.appUpdate->stagedApp, staging + "/Parlora.app");
    EXPECT_EQ(delegate.appUpdate->readyVersion(), QString("2.0.0"));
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
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const QString offered = QString("3.0.%1").arg(++n, 2, 10, QLatin1Char('0'));
        const QString version = c.version == "3.0.0" ? offered : c.version;
        const QString work = testRoot() + "/work/refused-" + QString::number(n);
        const QString app = makeApp(work, version, c.edition, c.identifier);
        ASSERT_TRUE(signApp(app, c.key == "maker" ? makerKey() : strangerKey()));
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
        const QString app = makeApp(testRoot() + "/work/unsafe", "3.1.0");
        ASSERT_EQ(::chmod(qPrintable(app + "/" + c.path), c.mode), 0);
        EXPECT_FALSE(signApp(app, makerKey()));
    }
}

TEST(Update, OffersOutsideTheRulesAreIgnored)
{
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
        EXPECT_EQ(u.changes, 1);
        EXPECT_FALSE(u.update.preparingFor.has_value());
        QCoreApplication::processEvents();
        EXPECT_EQ(u.changes, 1);
        EXPECT_FALSE(u.update.stagedApp.has_value());
        EXPECT_FALSE(QFileInfo::exists(AppUpdate::stagingFolder("4.0.0")));
    }

    Counted u;
    u.update.receive({{"version", "4.0.0"}, {"progress", 40}});
    EXPECT_EQ(u.update.progress, 40);
    EXPECT_EQ(u.update.version, QString("4.0.0"));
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
    const QString marker = *u.update.stagedApp + "/Contents/left-by-test";
    writeFile(marker, "x");
    u.update.receive(readyObject("5.0.0", zip));
    EXPECT_EQ(u.update.preparingFor, QString("5.0.0"));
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
    EXPECT_FALSE(u.update.stagedApp.has_value());
    EXPECT_TRUE(QFileInfo::exists(Resources::supportDir() + "/update-installing"));
    writeFile(testRoot() + "/expect-install", "7.0.0");
}

// --- the installer against a dummy process ------------------------------------

namespace {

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
    installer.start("/bin/sh", {"-c", AppUpdate::installerScript(), "parlora-update",
                                QString::number(dummy.processId()), l.installed, l.staged, l.backup,
                                relaunch});
    ASSERT_TRUE(installer.waitForStarted());
    EXPECT_FALSE(installer.waitForFinished(700)) << "the installer did not wait for the app";
    EXPECT_EQ(contentOf(l.installed + "/Contents/version"), "old");
    if (beforeEnd)
        beforeEnd();
    dummy.kill();
    dummy.waitForFinished();
    ASSERT_TRUE(installer.waitForFinished(60000));
    EXPECT_EQ(installer.exitCode(), 0);
}

} // namespace

TEST(Installer, SwapsInTheStagedApp)
{
    const Layout l = makeLayout("swap");
    writeFile(l.backup + "/stale", "from an earlier run");
    runInstaller(l, "0");
    EXPECT_EQ(contentOf(l.installed + "/Contents/version"), "new");
    EXPECT_FALSE(QFileInfo::exists(l.staged));
    EXPECT_FALSE(QFileInfo::exists(l.backup));
    settle(300);
    EXPECT_FALSE(QFileInfo::exists(l.dir + "/reopened"));
}

TEST(Installer, ReopensTheAppWhenAsked)
{
    const Layout l = makeLayout("reopen");
    runInstaller(l, "1");
    EXPECT_EQ(contentOf(l.installed + "/Contents/version"), "new");
    EXPECT_TRUE(waitUntil([&] { return QFileInfo::exists(l.dir + "/reopened"); }));
}

TEST(Installer, RollsBackWhenTheStagedAppCannotMove)
{
    const Layout l = makeLayout("rollback");
    runInstaller(l, "0", [&] { QDir(l.dir + "/updates/staged-9").removeRecursively(); });
    EXPECT_EQ(contentOf(l.installed + "/Contents/version"), "old");
    EXPECT_FALSE(QFileInfo::exists(l.backup));
}

TEST(Installer, LeavesEverythingWhenTheInstalledAppCannotMove)
{
    const Layout l = makeLayout("first-move");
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
    EXPECT_EQ(u.changes, 0);
    EXPECT_FALSE(u.update.version.has_value());
    EXPECT_FALSE(u.update.progress.has_value());
    EXPECT_FALSE(u.update.preparingFor.has_value());
    EXPECT_FALSE(QFileInfo::exists(AppUpdate::stagingFolder("8.0.0")));
}

// --- archives that would write too much, on a small file system --------------------

namespace {

qint64 freeBytes(const QString& dir)
{
    struct statvfs fs {};
    return ::statvfs(qPrintable(dir), &fs) == 0 ? qint64(fs.f_bavail) * qint64(fs.f_frsize) : -1;
}

QStringList besideTheApp()
{
    return QFileInfo(*AppBundle::bundleDir()).absoluteDir().entryList(QDir::AllEntries | QDir::Hidden
                                                                        | QDir::NoDotAndDotDot);
}

} // namespace

// Runs with the app on a tmpfs of 160 MB (run_in_app.sh --tmpfs).
TEST(Bounds, ArchivesThatWriteTooMuchAreRefusedEarly)
{
    const QString apps = QFileInfo(*AppBundle::bundleDir()).absolutePath();
    const qint64 before = freeBytes(apps);
    ASSERT_GT(before, 100LL << 20);
    ASSERT_LT(before, 200LL << 20) << "not on the small file system";

    // A normal update still fits.
    {
        Counted u;
        int refused = 0;
        u.update.onTooLarge = [&refused] { ++refused; };
        u.offerAndWait("9.1.0", signedArchive("9.1.0", "fits"));
        EXPECT_TRUE(u.update.stagedApp.has_value());
        EXPECT_EQ(refused, 0);
        QDir(AppUpdate::stagingFolder("9.1.0")).removeRecursively();
    }

    struct Case {
        const char* name;
        QString extra;
    };
    const QString res = "Parlora.app/Contents/Resources/";
    const QList<Case> cases = {
        {"more than the disk holds", res + "bomb=@zeros:" + QString::number(1LL << 30)},
        {"expands more than the ratio", res + "bomb=@zeros:" + QString::number(40LL << 20)},
        {"too many entries", res + "many/f=@many:" + QString::number(AppUpdate::kMaxEntries + 1)},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const QString offered = QString("9.2.%1").arg(++n);
        const QString app = makeApp(testRoot() + "/work/bomb", offered);
        ASSERT_TRUE(signApp(app, makerKey()));
        const QString zip = updatesDir() + "/bomb.zip";
        ASSERT_TRUE(zipFolder(zip, app, {c.extra}));

        Counted u;
        int refused = 0;
        u.update.onTooLarge = [&refused] { ++refused; };
        u.offerAndWait(offered, zip);
        EXPECT_EQ(refused, 1);
        EXPECT_FALSE(u.update.stagedApp.has_value());
        EXPECT_FALSE(u.update.preparingFor.has_value());
        EXPECT_EQ(besideTheApp(), QStringList{"Parlora.app"});
        EXPECT_FALSE(QFileInfo::exists(updatesDir() + "/staged-" + offered));
        EXPECT_GT(freeBytes(apps), before - (1LL << 20));
        // The installed app is untouched.
        EXPECT_TRUE(QFileInfo(*AppBundle::bundleDir() + "/Contents/MacOS/Parlora").isExecutable());
        EXPECT_EQ(AppBundle::infoString("CFBundleShortVersionString"), QString("1.0.0"));
        QFile::remove(zip);
    }
}

// --- the installer stopped after each of its steps ------------------------------

namespace {

// The installer's commands, each counted and run for real; the one whose
// number is $KILL_AT kills the installer once it has run. With no_exchange
// the one-step swap is not available.
QString stoppingPath(const QString& dir, bool exchange)
{
    const QString bin = dir + "/bin";
    QDir().mkpath(bin);
    for (const QString& tool : {"rm", "mv", "rmdir", "perl"}) {
        const QString real = (tool == "perl" && !exchange) ? QString("false") : "/usr/bin/" + tool;
        writeFile(bin + "/" + tool,
                  ("#!/bin/sh\n"
                   "n=$(($(cat \"$STEPS\" 2>/dev/null || echo 0) + 1)); echo $n >\"$STEPS\"\n"
                   + real + " \"$@\"; rc=$?\n"
                   "[ \"$n\" = \"$KILL_AT\" ] && kill -KILL $PPID\n"
                   "exit $rc\n").toUtf8(),
                  QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    }
    return bin + ":" + qEnvironmentVariable("PATH");
}

// What the app at the path says when it is started: "old", "new" or none.
QByteArray launch(const QString& app)
{
    const QString said = testRoot() + "/installer/said";
    QFile::remove(said);
    QProcess p;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("SAID", said);
    p.setProcessEnvironment(env);
    p.start(app + "/Contents/MacOS/Parlora");
    if (!p.waitForFinished(10000) || p.exitCode() != 0)
        return "<did not run>";
    return contentOf(said);
}

void makeVersion(const QString& app, const QByteArray& version)
{
    writeFile(app + "/Contents/MacOS/Parlora", "#!/bin/sh\necho -n " + version + " >\"$SAID\"\n",
              QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
}

} // namespace

TEST(Installer, StoppedAfterAnyStepLeavesAnAppThatRuns)
{
    for (const bool exchange : {true, false}) {
        for (int k = 1;; ++k) {
            SCOPED_TRACE(QString("%1, stopped after command %2")
                             .arg(exchange ? "one-step swap" : "two renames")
                             .arg(k)
                             .toStdString());
            const QString dir = testRoot() + "/installer/stopped";
            QDir(dir).removeRecursively();
            const QString installed = dir + "/Apps/Parlora.app";
            const QString staging = dir + "/Apps/.Parlora.app-staged-9";
            makeVersion(installed, "old");
            makeVersion(staging + "/Parlora.app", "new");
            QProcess gone;
            gone.start("/bin/true");
            ASSERT_TRUE(gone.waitForStarted());
            const qint64 pid = gone.processId();
            ASSERT_TRUE(gone.waitForFinished());

            QProcess installer;
            QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
            env.insert("PATH", stoppingPath(dir, exchange));
            env.insert("STEPS", dir + "/steps");
            env.insert("KILL_AT", QString::number(k));
            installer.setProcessEnvironment(env);
            installer.start("/bin/sh", {"-c", AppUpdate::installerScript(), "parlora-update",
                                        QString::number(pid), installed,
                                        staging + "/Parlora.app", staging + "/previous-1.app", "0"});
            ASSERT_TRUE(installer.waitForFinished(60000));
            const int steps = contentOf(dir + "/steps").trimmed().toInt();
            const bool stopped = installer.exitStatus() == QProcess::CrashExit;
            EXPECT_EQ(stopped, steps == k);

            const QByteArray first = launch(installed);
            if (exchange || !stopped)
                EXPECT_TRUE(first == "old" || first == "new") << first.constData();
            if (!stopped) {
                EXPECT_EQ(first, "new");
                EXPECT_FALSE(QFileInfo::exists(staging));
            }
            // The next launch puts it right and clears what was left.
            AppUpdate::recover(installed);
            const QByteArray next = launch(installed);
            EXPECT_TRUE(next == "old" || next == "new") << next.constData();
            if (exchange || first != "<did not run>")
                EXPECT_EQ(next, first);
            EXPECT_EQ(QDir(dir + "/Apps").entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
                      QStringList{"Parlora.app"});
            if (!stopped)
                break;
            ASSERT_LT(k, 20);
        }
    }
}

// --- a build without the key ----------------------------------------------------

TEST(NoKey, NoUpdatesOffered)
{
    EXPECT_TRUE(AppUpdate::enabled());
    EXPECT_FALSE(AppUpdate::available());
    const QString zip = signedArchive("10.0.0", "no-key");
    Counted u;
    u.update.receive(readyObject("10.0.0", zip));
    QCoreApplication::processEvents();
    EXPECT_EQ(u.changes, 0);
    EXPECT_FALSE(u.update.preparingFor.has_value());
    EXPECT_FALSE(QFileInfo::exists(AppUpdate::stagingFolder("10.0.0")));

    AppDelegate delegate{Config{}};
    delegate.buildMenuBar();
    ASSERT_TRUE(delegate.statusItem && delegate.statusItem->contextMenu());
    EXPECT_EQ(delegate.updateMenuItem, nullptr);
    QStringList titles;
    for (QAction* a : delegate.statusItem->contextMenu()->actions())
        titles << a->text() + (a->isEnabled() ? "" : " (off)");
    EXPECT_TRUE(titles.contains("Updates are not available in this build (off)")) << qPrintable(titles.join(", "));
    EXPECT_FALSE(titles.contains("Check for Updates"));
}

int main(int argc, char** argv)
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    // Folders made here get the modes an app folder is signed with.
    ::umask(022);
    QApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
