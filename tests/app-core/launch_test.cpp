// The app itself: started under its own X server with a test hub port, it
// connects as a viewer, and each termination signal ends it with status 0.
#include "test_support.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <sys/stat.h>

namespace {

class LaunchTest : public ::testing::TestWithParam<int> {
protected:
    QTemporaryDir dir;
    QProcess xvfb;
    QProcess app;
    QProcessEnvironment env;

    void SetUp() override
    {
        ASSERT_TRUE(dir.isValid());
        const QString t = dir.path();
        for (const char* sub : {"home", "runtime", "data", "config", "cache"})
            ASSERT_TRUE(QDir(t).mkpath(sub));
        ::chmod(QFile::encodeName(t + "/runtime").constData(), 0700);

        env = QProcessEnvironment::systemEnvironment();
        for (const char* name : {"DISPLAY", "DBUS_SESSION_BUS_ADDRESS", "WAYLAND_DISPLAY"})
            env.remove(name);
        env.insert("HOME", t + "/home");
        env.insert("XDG_RUNTIME_DIR", t + "/runtime");
        env.insert("XDG_DATA_HOME", t + "/data");
        env.insert("XDG_CONFIG_HOME", t + "/config");
        env.insert("XDG_CACHE_HOME", t + "/cache");
        env.insert("QT_QPA_PLATFORM", "xcb");

        xvfb.setProcessEnvironment(env);
        xvfb.setProcessChannelMode(QProcess::SeparateChannels);
        xvfb.start("Xvfb", {"-displayfd", "1", "-screen", "0", "1280x800x24", "-nolisten", "tcp",
                            "-noreset"});
        ASSERT_TRUE(xvfb.waitForStarted(10000)) << "Xvfb did not start";
        QByteArray display;
        ASSERT_TRUE(waitUntil(
            [&] {
                display += xvfb.readAllStandardOutput();
                return display.contains('\n');
            },
            20000))
            << "Xvfb gave no display number";
        env.insert("DISPLAY", ":" + QString::fromLatin1(display.trimmed()));
    }

    void TearDown() override
    {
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
    app.setProcessEnvironment(env);
    app.setProcessChannelMode(QProcess::SeparateChannels);
    app.start(PARLORA_BIN, {"--port", QString::number(hub.port())});
    ASSERT_TRUE(app.waitForStarted(10000));

    const bool connected = waitUntil([&] { return !hub.sockets.isEmpty(); }, 30000);
    ASSERT_TRUE(connected) << "the app never connected; stderr:\n"
                           << app.readAllStandardError().toStdString();
    EXPECT_EQ(hub.requestPaths[0], "/?role=viewer&client=mac-app");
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
    EXPECT_GE(ms, 350);   // it waits its 0.4 s before leaving
    EXPECT_LT(ms, 3000);
    // The viewer socket was closed as going away before the exit.
    ASSERT_TRUE(waitUntil([&] { return !hub.closeCodes.isEmpty(); }, 2000));
    EXPECT_EQ(hub.closeCodes[0], 1001);
}

INSTANTIATE_TEST_SUITE_P(Signals, LaunchTest, ::testing::Values(SIGTERM, SIGINT, SIGHUP),
                         [](const ::testing::TestParamInfo<int>& info) {
                             switch (info.param) {
                             case SIGTERM: return std::string("SIGTERM");
                             case SIGINT: return std::string("SIGINT");
                             default: return std::string("SIGHUP");
                             }
                         });

TEST(AppFolder, InfoPlistNamesTheBundle)
{
    QFile file(PARLORA_INFO_PLIST);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    const QString plist = QString::fromUtf8(file.readAll());
    EXPECT_TRUE(plist.startsWith("<?xml"));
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
    QCoreApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
