// The app itself under its own X server: it starts the hub shipped in its
// folder, connects as a viewer to the port that hub announces, and each
// termination signal ends it with status 0.
#include "test_support.h"

#include <QCoreApplication>
#include <QDir>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QWebSocket>
#include <QSet>
#include <QProcess>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <functional>
#include <xcb/xcb.h>
#include <sys/stat.h>

namespace {

// Socket inodes the process holds open.
QSet<QString> socketInodes(qint64 pid)
{
    // Each open descriptor is a symbolic link under /proc/<pid>/fd, and a socket's link reads like
    // "socket:[12345]". If the process has ended, the folder lists nothing and the set stays
    // empty.
    QSet<QString> inodes;
    const QDir fds(QString("/proc/%1/fd").arg(pid));
    // The socket links point at no real file, and Qt lists such broken links when QDir::System is
    // given. Without that flag the sockets would be left out.
    for (const QString& fd : fds.entryList(QDir::NoDotAndDotDot | QDir::AllEntries | QDir::System)) {
        const QString target = QFile::symLinkTarget(fds.filePath(fd));
        // Qt may put the folder's path in front of the link's text, so the mark is searched for
        // anywhere in it. The two section calls cut "socket:[12345]" first to "12345]" and then to
        // "12345".
        if (target.contains("socket:["))
            inodes.insert(target.section('[', 1).section(']', 0, 0));
    }
    return inodes;
}

// Whether the process has an established TCP connection to 127.0.0.1:port.
bool connectedTo(qint64 pid, int port)
{
    const QSet<QString> inodes = socketInodes(pid);
    const QString remote = QString("0100007F:%1").arg(port, 4, 16, QChar('0')).toUpper();
    QFile table("/proc/net/tcp");
    if (!table.open(QIODevice::ReadOnly))
        return false;
    // Files under /proc report a size of 0, so the table is read whole instead of in a loop that
    // tests for the end of the file.
    for (const QByteArray& raw : table.readAll().split('\n')) {
        const QStringList f = QString::fromLatin1(raw).simplified().split(' ');
        // After the split, field 2 is the remote address, field 3 the state (01 is established)
        // and field 9 the socket's inode. The inode ties the row to this process, so another
        // program connected to the same port does not count. The header row fails the address
        // test, and the size check drops the empty last line.
        if (f.size() > 9 && f[2] == remote && f[3] == "01" && inodes.contains(f[9]))
            return true;
    }
    return false;
}

// Children of `pid`, from the process table.
QByteArray commandLineOf(qint64 pid)
{
    // The arguments come separated by NUL bytes, which a QByteArray keeps, so callers can search
    // the result for text inside one argument. It is empty for a process that has ended.
    QFile f(QString("/proc/%1/cmdline").arg(pid));
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// Finds direct children by reading the parent field of every process in /proc. A grandchild is not
// listed, and neither is a child whose parent has ended, because the system gives it a new parent.
// Tests therefore note the hub's pid while the app still runs.
QList<qint64> childrenOf(qint64 pid)
{
    QList<qint64> children;
    for (const QString& entry : QDir("/proc").entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        bool numeric = false;
        const qint64 child = entry.toLongLong(&numeric);
        if (!numeric)
            continue;
        // A process can end between the listing and this read; it is then skipped.
        QFile stat(QString("/proc/%1/stat").arg(child));
        if (!stat.open(QIODevice::ReadOnly))
            continue;
        const QString line = QString::fromLatin1(stat.readAll());
        // The program name stands in parentheses and may itself hold spaces or a ")", so the
        // fields are counted from the last ")". For "42 (a) b) S 7 42" the rest is "S", "7", "42":
        // the state first, then the parent's pid.
        const QStringList rest = line.mid(line.lastIndexOf(')') + 2).split(' ');
        if (rest.size() > 1 && rest[1].toLongLong() == pid)
            children.append(child);
    }
    return children;
}

// A zombie counts as gone. Once the app has ended, its hub belongs to another parent, which may be
// slow to collect it, and waiting for the /proc entry to vanish could then fail although the hub
// has stopped.
bool gone(qint64 pid)
{
    QFile stat(QString("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly))
        return true;
    const QString line = QString::fromLatin1(stat.readAll());
    return line.mid(line.lastIndexOf(')') + 2).startsWith('Z');
}

// A copy of the built app folder under `target` whose hub/server.js is a
// scripted hub: it announces `port` as its local port and ends when its
// standard input does. Gives the copied program, or nothing on failure.
QString scriptedAppFolder(const QString& target, int port)
{
    const QString source = QStringLiteral(PARLORA_APP_DIR);
    const QString hubDir = QStringLiteral("Contents/Resources/hub");
    // The scripted hub runs no engine: the large trained models stay behind.
    const QString modelsDir = QStringLiteral("Contents/Resources/models");
    QDirIterator it(source, QDir::Files | QDir::Hidden | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString from = it.next();
        const QString rel = QDir(source).relativeFilePath(from);
        if (rel.startsWith(hubDir + "/") || rel.startsWith(modelsDir + "/"))
            continue;
        const QString to = target + "/" + rel;
        if (!QDir().mkpath(QFileInfo(to).absolutePath()) || !QFile::copy(from, to))
            return {};
    }
    if (!QDir().mkpath(target + "/" + hubDir))
        return {};
    QFile script(target + "/" + hubDir + "/server.js");
    if (!script.open(QIODevice::WriteOnly))
        return {};
    script.write(QStringLiteral(
                     "process.stdout.write('TOLVAN_READY ' + JSON.stringify({localPort: %1}) + '\\n');\n"
                     "process.stdin.on('data', () => {});\n"
                     "process.stdin.on('end', () => process.exit(0));\n")
                     .arg(port)
                     .toUtf8());
    script.close();
    const QString program = target + "/Contents/MacOS/" + QFileInfo(PARLORA_BIN).fileName();
    return QFileInfo(program).isExecutable() ? program : QString();
}

// Gives each test its own X server, home folders and environment. The signal number is there for
// the TEST_P alone; a TEST_F on this fixture has no parameter and must not call GetParam. The
// members are destroyed in reverse order, so the temporary folder goes after the processes that
// use it.
class LaunchTest : public ::testing::TestWithParam<int> {
protected:
    QTemporaryDir dir;
    QProcess xvfb;
    QProcess app;
    QProcessEnvironment env;
    // Set by a test once it has found the hub, so that TearDown can kill a hub that outlives a
    // failed test. 0 means that none is known.
    qint64 hubPid = 0;

    void SetUp() override
    {
        ASSERT_TRUE(dir.isValid());
        const QString t = dir.path();
        // The runtime folder is then narrowed to mode 0700, since XDG_RUNTIME_DIR has to belong to
        // its user alone and a plain mkpath follows the umask.
        for (const char* sub : {"home", "runtime", "data", "config", "cache"})
            ASSERT_TRUE(QDir(t).mkpath(sub));
        ::chmod(QFile::encodeName(t + "/runtime").constData(), 0700);

        env = QProcessEnvironment::systemEnvironment();
        // These would lead the app to the desktop session of whoever runs the tests instead of the
        // private X server.
        for (const char* name : {"DISPLAY", "DBUS_SESSION_BUS_ADDRESS", "WAYLAND_DISPLAY"})
            env.remove(name);
        // With home and the XDG folders inside the temporary folder, each test starts without
        // saved settings and leaves the real ones untouched.
        env.insert("HOME", t + "/home");
        env.insert("XDG_RUNTIME_DIR", t + "/runtime");
        env.insert("XDG_DATA_HOME", t + "/data");
        env.insert("XDG_CONFIG_HOME", t + "/config");
        env.insert("XDG_CACHE_HOME", t + "/cache");
        env.insert("QT_QPA_PLATFORM", "xcb");

        xvfb.setProcessEnvironment(env);
        xvfb.setProcessChannelMode(QProcess::SeparateChannels);
        // With -displayfd 1 the server picks a free display itself and writes its number to
        // standard output, so runs side by side do not clash. With -noreset it keeps its state
        // when its last client leaves, which matters because xwininfo and xdotool connect just
        // briefly.
        xvfb.start("Xvfb", {"-displayfd", "1", "-screen", "0", "1280x800x24", "-nolisten", "tcp",
                            "-noreset"});
        ASSERT_TRUE(xvfb.waitForStarted(10000)) << "Xvfb did not start";
        QByteArray display;
        ASSERT_TRUE(waitUntil(
            [&] {
                // The number may arrive in pieces, so it counts as complete once the line end is
                // there. "99\n" then becomes the display ":99".
                display += xvfb.readAllStandardOutput();
                return display.contains('\n');
            },
            20000))
            << "Xvfb gave no display number";
        env.insert("DISPLAY", ":" + QString::fromLatin1(display.trimmed()));
    }

    void TearDown() override
    {
        // Runs after a failed ASSERT as well. The pid must be above 1, because kill with 0 would
        // signal the test's own process group and 1 is the init process. The X server is stopped
        // last, as the app is its client.
        if (hubPid > 1 && QFile::exists(QString("/proc/%1").arg(hubPid)))
            ::kill(pid_t(hubPid), SIGKILL);
        if (app.state() != QProcess::NotRunning) {
            app.kill();
            app.waitForFinished(5000);
        }
        if (xvfb.state() != QProcess::NotRunning) {
            xvfb.terminate();
            if (!xvfb.waitForFinished(5000))
                xvfb.kill();
            xvfb.waitForFinished(5000);
        }
    }
};

TEST_P(LaunchTest, ConnectsAsViewerAndEndsOnSignalWithStatusZero)
{
    const int signalNumber = GetParam();
    TestHub hub;
    // --port only names the calibration page's port: nothing connects there.
    TestHub decoy;
    const QString program = scriptedAppFolder(dir.path() + "/Parlora.app", hub.port());
    ASSERT_FALSE(program.isEmpty()) << "could not copy the app folder";
    app.setProcessEnvironment(env);
    app.setProcessChannelMode(QProcess::SeparateChannels);
    app.start(program, {"--port", QString::number(decoy.port())});
    // waitForStarted shows that the program was launched; that it works is shown by the connection
    // awaited next.
    ASSERT_TRUE(app.waitForStarted(10000));

    const bool connected = waitUntil([&] { return !hub.sockets.isEmpty(); }, 30000);
    ASSERT_TRUE(connected) << "the app never connected; stderr:\n"
                           << app.readAllStandardError().toStdString();
    EXPECT_EQ(hub.requestPaths[0], "/?role=viewer&client=mac-app");
    // The viewer went to the port the scripted hub announced, and the one given with --port stayed
    // untouched.
    EXPECT_EQ(decoy.accepted, 0);
    // The pid is taken before the signal: after the app's end the hub would no longer be listed as
    // its child.
    const QList<qint64> hubs = childrenOf(app.processId());
    ASSERT_EQ(hubs.size(), 1) << "the app did not start its hub";
    hubPid = hubs.first();
    // The signal should meet a connected app that has already handled a message, not one still
    // starting up.
    hub.sendText(R"({"type":"status","state":"listening"})");
    spin(200);
    ASSERT_EQ(app.state(), QProcess::Running);

    QElapsedTimer elapsed;
    elapsed.start();
    ASSERT_EQ(::kill(pid_t(app.processId()), signalNumber), 0);
    const bool ended = waitUntil([&] { return app.state() == QProcess::NotRunning; }, 10000);
    const qint64 ms = elapsed.elapsed();
    std::printf("signal %d: the app ended %lld ms after the signal\n", signalNumber,
                static_cast<long long>(ms));
    ASSERT_TRUE(ended) << "the app did not end";
    EXPECT_EQ(app.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(app.exitCode(), 0) << app.readAllStandardError().toStdString();
    // The lower bound leaves 50 ms below the 0.4 s wait for timer inaccuracy; the upper one leaves
    // room for a slow machine.
    EXPECT_GE(ms, 350);   // it waits its 0.4 s before leaving
    EXPECT_LT(ms, 3000);
    // The viewer socket was closed as going away before the exit.
    ASSERT_TRUE(waitUntil([&] { return !hub.closeCodes.isEmpty(); }, 2000));
    EXPECT_EQ(hub.closeCodes[0], 1001);
    // The scripted hub ends when its standard input closes, so this also shows that the app's end
    // of that pipe did not stay open.
    EXPECT_TRUE(waitUntil([&] { return gone(hubPid); }, 10000)) << "the hub outlived the app";
}

INSTANTIATE_TEST_SUITE_P(Signals, LaunchTest, ::testing::Values(SIGTERM, SIGINT, SIGHUP),
                         [](const ::testing::TestParamInfo<int>& info) {
                             // The name must differ for each value, as GoogleTest rejects
                             // duplicates. A signal added to the list needs its own case here, or
                             // it would be named SIGHUP too.
                             switch (info.param) {
                             case SIGTERM: return std::string("SIGTERM");
                             case SIGINT: return std::string("SIGINT");
                             default: return std::string("SIGHUP");
                             }
                         });

// With the hub shipped in the app folder, the app connects to the port that
// hub announces, and a signal stops that hub too.
TEST_F(LaunchTest, SupervisedHubIsConnectedAndStoppedBySignal)
{
    // The shipped app writes out no transcript, whatever its environment.
    const QString dump = dir.path() + "/state.json";
    env.insert("PARLORA_STATE_DUMP", dump);
    app.setProcessEnvironment(env);
    app.setProcessChannelMode(QProcess::SeparateChannels);
    // This runs the built program in place, not a scripted copy, so the shipped hub starts. Its
    // ready line is read from the app's standard error, where it carries the prefix "[hub] ".
    app.start(PARLORA_BIN, {"--verbose", "--no-menubar"});
    ASSERT_TRUE(app.waitForStarted(10000));

    QByteArray log;
    const QByteArray ready = "[hub] TOLVAN_READY ";
    const bool announced = waitUntil(
        [&] {
            // Output is gathered over many reads, and the wait ends when a line end follows the
            // marker. Stopping at the marker could cut the JSON behind it in half.
            log += app.readAllStandardError();
            const qsizetype at = log.indexOf(ready);
            return at >= 0 && log.indexOf('\n', at) > at;
        },
        60000);
    ASSERT_TRUE(announced) << "the hub never announced itself:\n" << log.toStdString();
    // From [hub] TOLVAN_READY {"localPort":5000} this keeps the part from the brace up to the line
    // end. Broken JSON or a missing key gives port 0, which the check below refuses.
    const qsizetype at = log.indexOf(ready) + ready.size();
    const QJsonObject info =
        QJsonDocument::fromJson(log.mid(at, log.indexOf('\n', at) - at)).object();
    const int port = info.value("localPort").toInt();
    ASSERT_GT(port, 0);

    // The hub is a separate program here and there is no TestHub to ask, so the connection is
    // looked up in the kernel's tables.
    EXPECT_TRUE(waitUntil([&] { return connectedTo(app.processId(), port); }, 20000))
        << "no viewer connection to the hub's port " << port;
    // Gives a state file time to appear before its absence is checked.
    spin(600);
    EXPECT_FALSE(QFile::exists(dump));
    // processId is 0 once the app has ended, and kill with 0 would send the signal to the test's
    // own process group.
    ASSERT_GT(app.processId(), 1);
    const QList<qint64> hubs = childrenOf(app.processId());
    ASSERT_EQ(hubs.size(), 1);
    hubPid = hubs.first();

    QElapsedTimer elapsed;
    elapsed.start();
    ASSERT_EQ(::kill(pid_t(app.processId()), SIGTERM), 0);
    ASSERT_TRUE(waitUntil([&] { return app.state() == QProcess::NotRunning; }, 10000));
    const qint64 ms = elapsed.elapsed();
    std::printf("supervised hub: the app ended %lld ms after SIGTERM\n", static_cast<long long>(ms));
    EXPECT_EQ(app.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(app.exitCode(), 0);
    EXPECT_LT(ms, 3000);
    EXPECT_TRUE(waitUntil([&] { return gone(hubPid); }, 10000)) << "the hub outlived the app";
}

// The launch options that end the start-up early: neither starts a hub,
// and with both only the self-test runs.
TEST_F(LaunchTest, SelfTestAndSnapshotEndTheStartUpWithoutAHub)
{
    const QString snap = dir.path() + "/snap";
    // This also makes `snap` itself, so the combined case below gets an existing folder and its
    // emptiness at the end means that no picture was written.
    ASSERT_TRUE(QDir().mkpath(snap + "/alone"));
    QByteArray snapshotOutput;
    const QList<QStringList> cases = {
        {"--verbose", "--selftest"},
        {"--verbose", "--snapshot-control", snap + "/alone"},
        {"--verbose", "--selftest", "--snapshot-control", snap},
    };
    for (const QStringList& args : cases) {
        SCOPED_TRACE(args.join(' ').toStdString());
        QProcess run;
        run.setProcessEnvironment(env);
        run.start(PARLORA_BIN, args);
        ASSERT_TRUE(run.waitForStarted(10000));
        // Kept in a variable because processId returns 0 after the process has ended.
        const qint64 pid = run.processId();
        ASSERT_GT(pid, 1);
        qint64 child = 0;
        const bool ended = waitUntil(
            [&] {
                // Each poll looks for a hub until the program ends, and `child` keeps the pid even
                // if that hub has stopped again by the next poll.
                if (run.state() == QProcess::NotRunning)
                    return true;
                // Only a hub counts: libraries may fork short-lived helpers.
                for (qint64 c : childrenOf(pid))
                    if (commandLineOf(c).contains("server.js"))
                        child = c;
                return false;
            },
            60000);
        // The kill comes before the ASSERT, which would leave the test at once.
        if (!ended) {
            run.kill();
            run.waitForFinished(5000);
        }
        ASSERT_TRUE(ended) << "the app did not end by itself";
        EXPECT_EQ(run.exitStatus(), QProcess::NormalExit);
        EXPECT_EQ(run.exitCode(), 0);
        // The cases run with --verbose, under which a hub's output would show with this prefix. It
        // backs up the polling, which can miss a short-lived process.
        EXPECT_FALSE(run.readAllStandardError().contains("[hub]"));
        EXPECT_EQ(child, 0) << "a hub was started";
        if (child > 0)
            ::kill(pid_t(child), SIGKILL);
        // The list is searched for a whole argument, so the third case, which passes `snap`
        // itself, does not match and cannot replace the output.
        if (args.contains(snap + "/alone"))
            snapshotOutput = run.readAllStandardOutput();
    }
    // The snapshot alone: a picture of each tab and the window's size.
    const QStringList pictures = QDir(snap + "/alone").entryList({"control-*.png"}, QDir::Files);
    for (const char* tab : {"phone", "ai", "plans", "account", "settings"})
        EXPECT_TRUE(pictures.contains(QString("control-%1.png").arg(tab))) << tab;
    // The width is fixed at 540, while the height may be any number.
    EXPECT_TRUE(QRegularExpression(QString::fromUtf8("window content size: 540\u00D7\\d+\n"))
                    .match(QString::fromUtf8(snapshotOutput))
                    .hasMatch())
        << snapshotOutput.toStdString();
    // With --selftest the snapshot is never taken.
    EXPECT_TRUE(QDir(snap).entryList(QDir::Files | QDir::NoDotAndDotDot).isEmpty());
}

// The option has no folder after it here, so the app must start as usual. The hub's ready line
// proves that, since a snapshot run starts no hub.
TEST_F(LaunchTest, SnapshotOptionAsTheLastArgumentIsIgnored)
{
    app.setProcessEnvironment(env);
    app.start(PARLORA_BIN, {"--verbose", "--no-menubar", "--snapshot-control"});
    ASSERT_TRUE(app.waitForStarted(10000));
    QByteArray log;
    ASSERT_TRUE(waitUntil(
        [&] {
            log += app.readAllStandardError();
            return log.contains("[hub] TOLVAN_READY ");
        },
        60000))
        << log.toStdString();
    ASSERT_GT(app.processId(), 1);
    const QList<qint64> hubs = childrenOf(app.processId());
    // The hub is noted for the clean-up and is not itself checked, so finding none does not fail
    // the test.
    if (!hubs.isEmpty())
        hubPid = hubs.first();
    ASSERT_EQ(::kill(pid_t(app.processId()), SIGTERM), 0);
    ASSERT_TRUE(waitUntil([&] { return app.state() == QProcess::NotRunning; }, 10000));
    EXPECT_EQ(app.exitCode(), 0);
}

// The peak resident memory of a process, in kB.
qint64 peakMemoryKb(qint64 pid)
{
    QFile status(QString("/proc/%1/status").arg(pid));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray& line : status.readAll().split('\n'))
        if (line.startsWith("VmHWM:"))
            return line.mid(6).trimmed().split(' ').first().toLongLong();
    return -1;
}

// A hostile hub cannot hold the app's main thread: whatever it sends (long
// unbroken partials, with the overlay drawing them or with no account signed
// in, one letter with a million combining marks, finals as fast as the socket
// carries them, lines of ten megabytes), the app ends soon after SIGTERM, and
// huge lines leave its memory bounded.
TEST_F(LaunchTest, AnswersSigtermWhateverAHostileHubSends)
{
    const auto frame = [](const char* type, const QString& text, int id) {
        return QString::fromUtf8(QJsonDocument(QJsonObject{{"type", type}, {"text", text}, {"id", id}})
                                     .toJson(QJsonDocument::Compact));
    };
    struct Case {
        const char* name;
        // Sends a share of the frames; false once all are sent.
        std::function<bool(TestHub&, int round)> send;
        bool whileEnding; // sending goes on after SIGTERM
        qint64 peakKbAtMost; // 0: not measured
        bool signedIn = true; // the overlay shows and draws
    };
    const Case cases[] = {
        {"unbroken partials of 1 MB, signed out",
         [&](TestHub& hub, int round) {
             if (round % 10 == 0 && round < 40)
                 hub.sendText(frame("partial", QString(1 << 20, QChar(u'a' + round / 10)), 0));
             return round < 40;
         },
         false, 0, false},
        {"unbroken partials of 3 and 5 MB",
         [&](TestHub& hub, int round) {
             if (round < 2)
                 hub.sendText(frame("partial", QString((3 + 2 * round) << 20, QChar(u'p' + round)), 0));
             return round < 2;
         },
         false, 0},
        {"a final of one letter and a million combining marks",
         [&](TestHub& hub, int round) {
             if (round == 0)
                 hub.sendText(frame("final", "e" + QString(1 << 20, QChar(0x0301)), 1));
             return round == 0;
         },
         false, 0},
        {"ten thousand finals a second",
         [&](TestHub& hub, int round) {
             // 100 every 10 ms, while the socket takes them.
             if (hub.last() && hub.last()->bytesToWrite() < (1 << 20))
                 for (int i = 0; i < 100; ++i)
                     hub.sendText(frame("final", QString("flood line %1").arg(round * 100 + i), round * 100 + i));
             return round < 400;
         },
         true, 0},
        {"thirty finals of 10 MB",
         [&](TestHub& hub, int round) {
             if (hub.last() && hub.last()->bytesToWrite() < (16 << 20) && round < 30)
                 hub.sendText(frame("final", QString(10 << 20, QChar(u'a' + round % 26)), round));
             return round < 30 || (hub.last() && hub.last()->bytesToWrite() > 0);
         },
         false, 320 * 1024},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TestHub hub;
        const QString folder = dir.path() + "/Hostile.app";
        QDir(folder).removeRecursively();
        const QString program = scriptedAppFolder(folder, hub.port());
        ASSERT_FALSE(program.isEmpty()) << "could not copy the app folder";
        app.setProcessEnvironment(env);
        app.start(program, {"--no-menubar"});
        ASSERT_TRUE(app.waitForStarted(10000));
        ASSERT_TRUE(waitUntil([&] { return !hub.sockets.isEmpty(); }, 30000));
        // Signed in: the overlay shows, and draws what it is sent.
        if (c.signedIn)
            hub.sendText(R"({"type":"account","account":{"signedIn":true,"valid":true}})");
        spin(500);
        int round = 0;
        while (c.send(hub, round++))
            spin(10);
        spin(300);
        const qint64 peak = peakMemoryKb(app.processId());
        QElapsedTimer elapsed;
        elapsed.start();
        ASSERT_EQ(::kill(pid_t(app.processId()), SIGTERM), 0);
        // A guard against a frozen app (before, such hubs held it for 40 s
        // and more), not a speed check.
        const bool ended = waitUntil(
            [&] {
                if (c.whileEnding)
                    c.send(hub, round++);
                return app.state() == QProcess::NotRunning;
            },
            15000);
        std::printf("%s: the app ended %lld ms after SIGTERM; peak memory %lld kB\n", c.name,
                    static_cast<long long>(elapsed.elapsed()), static_cast<long long>(peak));
        if (!ended) {
            app.kill();
            app.waitForFinished(5000);
        }
        EXPECT_TRUE(ended) << "the app did not answer SIGTERM";
        EXPECT_EQ(app.exitStatus(), QProcess::NormalExit);
        EXPECT_EQ(app.exitCode(), 0);
        if (c.peakKbAtMost > 0)
            EXPECT_LE(peak, c.peakKbAtMost);
    }
}

// Position and size in pixels, with x and y counted from the screen's corner so that they can be
// given to xdotool. An empty id means that no window was found.
struct WindowBox {
    QString id;
    int x = 0, y = 0, width = 0, height = 0;
};

// The app's named top-level and embedded windows, from the X server.
QList<WindowBox> appWindows(const QProcessEnvironment& env)
{
    QProcess tree;
    tree.setProcessEnvironment(env);
    tree.start("xwininfo", {"-root", "-tree"});
    tree.waitForFinished(10000);
    // A matching row looks like 0x200004 "Parlora": ("Parlora" "Parlora")  540x700+0+0  +100+50.
    // The first offset is relative to the parent window and is skipped; the second is the place on
    // the screen. The captures run id, width, height, x, y, so they are reordered when the box is
    // filled.
    static const QRegularExpression row(
        R"((0x[0-9a-f]+) "Parlora": \("Parlora" "Parlora"\)\s+(\d+)x(\d+)\+-?\d+\+-?\d+\s+\+(-?\d+)\+(-?\d+))");
    QList<WindowBox> boxes;
    auto it = row.globalMatch(QString::fromLatin1(tree.readAllStandardOutput()));
    while (it.hasNext()) {
        const auto m = it.next();
        boxes.append({m.captured(1), m.captured(4).toInt(), m.captured(5).toInt(),
                      m.captured(2).toInt(), m.captured(3).toInt()});
    }
    return boxes;
}

bool xdotool(const QProcessEnvironment& env, const QStringList& args)
{
    QProcess run;
    run.setProcessEnvironment(env);
    run.start("xdotool", args);
    // A program that is missing, hangs for 10 seconds or reports an error gives false.
    return run.waitForFinished(10000) && run.exitCode() == 0;
}

// Settings of a returning user, who has seen the first-run welcome.
bool markWelcomeShown(const QString& home)
{
    // `home` is the fixture's temporary folder and not its "home" subfolder, because
    // XDG_CONFIG_HOME points to "config" right under it. The file has to be written before the app
    // starts and reads it.
    QDir().mkpath(home + "/config/Parlora");
    QFile conf(home + "/config/Parlora/Parlora.conf");
    return conf.open(QIODevice::WriteOnly) && conf.write("[General]\nwelcomeShown.v1=true\n") > 0;
}

// The menu-bar item's "Quit Parlora" (the menu's last item) ends the app
// normally, after closing the viewer connection.
TEST_F(LaunchTest, QuitFromTheTrayMenuEndsTheApp)
{
    // A returning user: the first-run welcome would hold the menu back.
    ASSERT_TRUE(markWelcomeShown(dir.path()));
    // The bare X server has no system tray, so trayer provides one. It starts before the app, so
    // that the icon has somewhere to go.
    QProcess trayer;
    trayer.setProcessEnvironment(env);
    trayer.start("trayer", {"--edge", "bottom", "--align", "center", "--widthtype", "pixel",
                            "--width", "200", "--height", "32", "--SetDockType", "true",
                            "--SetPartialStrut", "false", "--transparent", "false", "--expand",
                            "true"});
    ASSERT_TRUE(trayer.waitForStarted(10000));
    // An ASSERT that fails further down returns from the test, and the guard stops trayer on that
    // way out too, before TearDown ends the X server.
    auto stopTrayer = qScopeGuard([&] {
        trayer.kill();
        trayer.waitForFinished(5000);
    });
    spin(500);

    TestHub hub;
    const QString program = scriptedAppFolder(dir.path() + "/Parlora.app", hub.port());
    ASSERT_FALSE(program.isEmpty()) << "could not copy the app folder";
    app.setProcessEnvironment(env);
    app.start(program);
    ASSERT_TRUE(app.waitForStarted(10000));
    ASSERT_TRUE(waitUntil([&] { return !hub.sockets.isEmpty(); }, 30000));
    const QList<qint64> hubs = childrenOf(app.processId());
    if (!hubs.isEmpty())
        hubPid = hubs.first();

    // The icon sits in the tray panel at the bottom of the 800-pixel screen.
    WindowBox icon;
    ASSERT_TRUE(waitUntil(
        [&] {
            for (const WindowBox& b : appWindows(env)) {
                // A panel 32 pixels high at the bottom of the screen begins near y = 768. The
                // limit of 700 leaves some room, and the size limit keeps the large windows out.
                if (b.y >= 700 && b.height <= 32 && b.width <= 32)
                    icon = b;
            }
            return !icon.id.isEmpty();
        },
        20000))
        << "no tray icon";
    // The control window opens at start-up; the menu is a window that was
    // not there before the click.
    ASSERT_TRUE(waitUntil(
        [&] {
            // The control window is known by its width of 540. It must be up before the windows
            // are listed, or it could later pass for the menu.
            for (const WindowBox& b : appWindows(env))
                if (b.width == 540)
                    return true;
            return false;
        },
        20000))
        << "no control window";
    QSet<QString> before;
    for (const WindowBox& b : appWindows(env))
        before.insert(b.id);
    // Button 3 is the right button, pressed at the icon's middle: a 24-pixel icon at x = 600 is
    // clicked at 612.
    ASSERT_TRUE(xdotool(env, {"mousemove", QString::number(icon.x + icon.width / 2),
                              QString::number(icon.y + icon.height / 2), "click", "3"}));

    WindowBox menu;
    ASSERT_TRUE(waitUntil(
        [&] {
            for (const WindowBox& b : appWindows(env)) {
                // The size limits pass over tiny new windows that are not a menu.
                if (!before.contains(b.id) && b.width > 40 && b.height >= 16)
                    menu = b;
            }
            return !menu.id.isEmpty();
        },
        10000))
        << "the tray menu did not open";
    // A long menu is moved to fit the screen after it maps: click once its
    // place has held for a while.
    int steady = 0;
    ASSERT_TRUE(waitUntil(
        [&] {
            for (const WindowBox& b : appWindows(env)) {
                if (b.id != menu.id)
                    continue;
                const bool same = b.x == menu.x && b.y == menu.y && b.width == menu.width
                               && b.height == menu.height;
                // Each poll is compared with the one before. If the menu was found at y = 700 and
                // then reads 400 four times, the count goes 0, 1, 2, 3 and the wait ends. A
                // further move would start it again from 0.
                steady = same ? steady + 1 : 0;
                menu = b;
            }
            spin(100);
            return steady >= 3;
        },
        10000))
        << "the tray menu never settled";
    const QString x = QString::number(menu.x + menu.width / 2);
    // 12 pixels above the lower edge falls on the last item. A menu at y = 500 with a height of
    // 200 is clicked at 688.
    const QString y = QString::number(menu.y + menu.height - 12);
    // The pointer moves first and the click follows after a pause, so that the menu can take note
    // of the item under it.
    ASSERT_TRUE(xdotool(env, {"mousemove", x, y}));
    spin(300);
    ASSERT_TRUE(xdotool(env, {"click", "1"}));

    ASSERT_TRUE(waitUntil([&] { return app.state() == QProcess::NotRunning; }, 10000))
        << "Quit did not end the app";
    EXPECT_EQ(app.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(app.exitCode(), 0);
    // The end of the process and the closing of its socket reach the test separately, so the close
    // code may come a little later.
    ASSERT_TRUE(waitUntil([&] { return !hub.closeCodes.isEmpty(); }, 5000));
    EXPECT_EQ(hub.closeCodes[0], 1001);
}

// Hub processes of the scripted app folder under `folder`, anywhere.
QList<qint64> hubsOf(const QString& folder)
{
    QList<qint64> found;
    // The search goes by the script's full path, whoever the parent is, so it also finds a hub
    // started by a second copy of the app. The temporary folder in the path keeps hubs of other
    // runs out.
    const QByteArray script = QFile::encodeName(folder + "/Contents/Resources/hub/server.js");
    for (const QString& entry : QDir("/proc").entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        bool numeric = false;
        const qint64 pid = entry.toLongLong(&numeric);
        if (numeric && !gone(pid) && commandLineOf(pid).contains(script))
            found.append(pid);
    }
    return found;
}

// The app's windows of some size (the overlay, the control window) that
// are on screen, from the X server.
QStringList shownWindows(const QProcessEnvironment& env)
{
    QStringList shown;
    for (const WindowBox& b : appWindows(env)) {
        // Leaves out icons and other small windows, which would otherwise count as the app showing
        // itself.
        if (b.width < 200 || b.height < 100)
            continue;
        QProcess info;
        info.setProcessEnvironment(env);
        info.start("xwininfo", {"-id", b.id});
        info.waitForFinished(10000);
        // A hidden window still stands in the server's tree, so its map state is asked for.
        // IsViewable means that the window and all its ancestors are mapped.
        if (info.readAllStandardOutput().contains("Map State: IsViewable"))
            shown.append(b.id);
    }
    return shown;
}

bool showsAWindow(const QProcessEnvironment& env)
{
    return !shownWindows(env).isEmpty();
}

// Asks a window to close, as a window manager's close button does.
void closeWindow(const QProcessEnvironment& env, const QString& id)
{
    xcb_connection_t* c = xcb_connect(env.value("DISPLAY").toLocal8Bit().constData(), nullptr);
    if (xcb_connection_has_error(c)) {
        xcb_disconnect(c);
        return;
    }
    auto atom = [c](const char* name) {
        xcb_intern_atom_reply_t* r =
            xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, uint16_t(std::strlen(name)), name), nullptr);
        const xcb_atom_t a = r ? r->atom : XCB_ATOM_NONE;
        free(r);
        return a;
    };
    xcb_client_message_event_t ev{};
    ev.response_type = XCB_CLIENT_MESSAGE;
    ev.format = 32;
    ev.window = xcb_window_t(id.toUInt(nullptr, 16));
    ev.type = atom("WM_PROTOCOLS");
    ev.data.data32[0] = atom("WM_DELETE_WINDOW");
    ev.data.data32[1] = XCB_CURRENT_TIME;
    // Checked, so that the server has taken the event before the connection
    // closes: a disconnect right after a flush can lose it.
    free(xcb_request_check(c, xcb_send_event_checked(c, 0, ev.window, XCB_EVENT_MASK_NO_EVENT,
                                                      reinterpret_cast<const char*>(&ev))));
    xcb_disconnect(c);
}

// A second start while the app runs hands over to the first and ends with
// status 0: one hub, one viewer connection, and the first shows itself. Once
// the first has ended (by a signal, which leaves its lock behind), the next
// start runs as the app again.
TEST_F(LaunchTest, SecondStartShowsTheFirstAndEnds)
{
    TestHub hub;
    const QString folder = dir.path() + "/Parlora.app";
    const QString program = scriptedAppFolder(folder, hub.port());
    ASSERT_FALSE(program.isEmpty()) << "could not copy the app folder";
    // No first-run welcome, which would show up late and stay.
    ASSERT_TRUE(markWelcomeShown(dir.path()));
    app.setProcessEnvironment(env);
    app.start(program, {"--no-menubar"});
    ASSERT_TRUE(app.waitForStarted(10000));
    ASSERT_TRUE(waitUntil([&] { return !hub.sockets.isEmpty(); }, 30000));
    ASSERT_TRUE(waitUntil([&] { return hubsOf(folder).size() == 1; }, 10000));
    hubPid = hubsOf(folder).first();
    spin(300);
    // Whatever the start showed is closed, so that showing it again is seen;
    // a window that comes up late is closed on the next round.
    ASSERT_TRUE(waitUntil([&] {
        // Each round closes what is visible, waits 200 ms and looks again, so the wait ends when
        // nothing is left on screen.
        for (const QString& id : shownWindows(env))
            closeWindow(env, id);
        spin(200);
        return !showsAWindow(env);
    }, 10000)) << "a window did not close";
    // The lock and the socket sit in a folder of the user's alone.
    struct stat folderStat {};
    ASSERT_EQ(::stat(QFile::encodeName(dir.path() + "/runtime/Parlora").constData(), &folderStat), 0);
    EXPECT_EQ(folderStat.st_mode & 0777, 0700u);

    QProcess second;
    second.setProcessEnvironment(env);
    second.start(program, {"--no-menubar"});
    ASSERT_TRUE(second.waitForStarted(10000));
    ASSERT_TRUE(waitUntil([&] { return second.state() == QProcess::NotRunning; }, 20000))
        << "the second start did not end";
    EXPECT_EQ(second.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(second.exitCode(), 0) << second.readAllStandardError().toStdString();
    // The second process has ended and every window was closed before it began, so a visible
    // window now belongs to the first.
    EXPECT_TRUE(waitUntil([&] { return showsAWindow(env); }, 10000)) << "the first start did not show itself";
    // Gives a second hub or viewer a moment to appear before they are counted.
    spin(300);
    EXPECT_EQ(hubsOf(folder).size(), 1) << "a second hub was started";
    // The count covers every connection since the start, so 1 is the first app's own and the third
    // start below must bring it to 2.
    EXPECT_EQ(hub.accepted, 1) << "a second viewer connected";
    EXPECT_EQ(app.state(), QProcess::Running);

    ASSERT_EQ(::kill(pid_t(app.processId()), SIGTERM), 0);
    ASSERT_TRUE(waitUntil([&] { return app.state() == QProcess::NotRunning; }, 10000));
    // The old hub must be gone before the next start, or the later search could return its pid
    // instead of the new one.
    ASSERT_TRUE(waitUntil([&] { return hubsOf(folder).isEmpty(); }, 10000));

    QProcess third;
    third.setProcessEnvironment(env);
    third.start(program, {"--no-menubar"});
    ASSERT_TRUE(third.waitForStarted(10000));
    EXPECT_TRUE(waitUntil([&] { return hub.accepted == 2; }, 30000)) << "the next start did not run as the app";
    EXPECT_EQ(third.state(), QProcess::Running);
    const QList<qint64> hubs = hubsOf(folder);
    // hubPid moves on to the new hub, because the third app is killed outright and cannot stop its
    // hub itself. TearDown ends it if it is still there.
    if (!hubs.isEmpty())
        hubPid = hubs.first();
    third.kill();
    third.waitForFinished(5000);
}

TEST(AppFolder, InfoPlistNamesTheBundle)
{
    QFile file(PARLORA_INFO_PLIST);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    const QString plist = QString::fromUtf8(file.readAll());
    EXPECT_TRUE(plist.startsWith("<?xml"));
    // The key and its value are matched together, with any white space between them, so the layout
    // of the file may change but the value must belong to this key.
    EXPECT_TRUE(plist.contains(QRegularExpression(
        "<key>CFBundleIdentifier</key>\\s*<string>com\\.parlora\\.app</string>")));
    EXPECT_TRUE(plist.contains(QRegularExpression(
        "<key>CFBundleShortVersionString</key>\\s*<string>\\d+\\.\\d+\\.\\d+</string>")));
    EXPECT_TRUE(plist.contains(
        QRegularExpression("<key>ParloraEdition</key>\\s*<string>customer</string>")));
}

} // namespace

int main(int argc, char** argv)
{
    // QProcess and the event loop need an application object, so it exists before a test runs. The
    // core variant is enough, since the test process shows no windows and needs no display.
    QCoreApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
