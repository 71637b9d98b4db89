/*
 * Feeds hub states straight into an AppDelegate and checks what follows: the status text for
 * support, the remembered port and account URL, and the connection to a TestHub that stands in for
 * the server. A running state opens a connection, while a stopped or failed state drops it and
 * leaves a null pointer. Sockets and close codes reach the TestHub through the event loop, so the
 * tests wait for them before reading its lists. The main function creates the QApplication that
 * the widgets, timers and sockets share.
 */
#include "AppDelegate.h"
#include "test_support.h"

#include <QApplication>
#include <QLabel>
#include <QTimer>

#include <gtest/gtest.h>

struct AppDelegateAccess {
    static void handle(AppDelegate& d, const HubProcess::State& s) { d.handleHubState(s); }
};

namespace {

using State = HubProcess::State;

// The port goes into both fields, so a test can call this again with the same port to get the URL
// it expects.
HubProcess::Info infoOnPort(int port)
{
    HubProcess::Info info;
    info.localPort = port;
    info.accountURL = QStringLiteral("http://127.0.0.1:%1/account?token=t").arg(port);
    return info;
}

TEST(AppDelegateInit, FieldsStartAtTheirInitialValues)
{
    Config config = Config::parse({"/app/Parlora", "--font", "22"});
    AppDelegate d(config);
    EXPECT_EQ(d.fontSize, 22);
    EXPECT_EQ(d.currentMode, "fast");
    EXPECT_EQ(d.currentEngine, "whisper");
    EXPECT_EQ(d.currentAppMode, "transcribe");
    EXPECT_EQ(d.hubStatusForSupport, "starting");
    EXPECT_DOUBLE_EQ(d.backgroundOpacity, 0.6);
    EXPECT_TRUE(d.following);
    EXPECT_FALSE(d.connection);
    EXPECT_FALSE(d.hub);
    EXPECT_TRUE(d.transcript.entries.isEmpty());
    EXPECT_TRUE(d.transcript.partial.isEmpty());
}

TEST(AppDelegateHubState, RunningConnectsToTheAnnouncedPortAndStoppedDropsIt)
{
    TestHub first, second;
    // The command line names the second hub's port while the first running state announces the
    // first hub's, so connecting to the first shows that the announced port wins.
    AppDelegate d(Config::parse({"/app/Parlora", "--port", QString::number(second.port())}));

    AppDelegateAccess::handle(d, State::starting());
    EXPECT_EQ(d.hubStatusForSupport, "starting");
    EXPECT_FALSE(d.connection);

    AppDelegateAccess::handle(d, State::running(infoOnPort(first.port())));
    EXPECT_EQ(d.hubStatusForSupport, "running");
    EXPECT_EQ(d.hubPort, first.port());
    EXPECT_EQ(d.accountURL, infoOnPort(first.port()).accountURL);
    ASSERT_TRUE(d.connection);
    EXPECT_EQ(d.connection->port(), first.port());
    EXPECT_EQ(d.connection->delegate(), static_cast<HubDelegate*>(&d));
    ASSERT_TRUE(waitUntil([&] { return first.sockets.size() == 1; }));
    EXPECT_EQ(first.requestPaths[0], "/?role=viewer&client=mac-app");

    AppDelegateAccess::handle(d, State::stopped());
    EXPECT_EQ(d.hubStatusForSupport, "stopped");
    EXPECT_FALSE(d.connection);
    // 1001 is the WebSocket "going away" code, so this tells a deliberate close from a connection
    // that merely broke off.
    ASSERT_TRUE(waitUntil([&] { return first.closeCodes.size() == 1; }));
    EXPECT_EQ(first.closeCodes[0], 1001);

    // The next run announces another port: the app follows it.
    AppDelegateAccess::handle(d, State::running(infoOnPort(second.port())));
    ASSERT_TRUE(d.connection);
    EXPECT_EQ(d.connection->port(), second.port());
    ASSERT_TRUE(waitUntil([&] { return second.sockets.size() == 1; }));
    // Leaves time for a late reconnect to the first hub to show up; its count must stay at 1.
    spin(100);
    EXPECT_EQ(first.accepted, 1);
}

// The mode the hub reports is the one a restarted hub starts in.
TEST(AppDelegateHubState, ARestartedHubStartsInTheReportedMode)
{
    AppDelegate d(Config::parse({"/app/Parlora"}));
    // The hub is built with "fast", so "accurate" in its environment below can only come from the
    // reported mode.
    d.hub = std::make_unique<HubProcess>(QStringLiteral("fast"), QStringLiteral("en-US"), false);
    d.hubDidReceiveMode(QStringLiteral("accurate"));
    EXPECT_TRUE(d.hub->buildEnvironment(std::nullopt).contains(QStringLiteral("TOLVAN_MODE=accurate")))
        << qPrintable(d.hub->buildEnvironment(std::nullopt).join(QLatin1Char(' ')));
    d.hub.reset();
}

TEST(AppDelegateHubState, RunningAgainReplacesTheConnection)
{
    TestHub hub;
    AppDelegate d(Config::parse({"/app/Parlora"}));
    AppDelegateAccess::handle(d, State::running(infoOnPort(hub.port())));
    ASSERT_TRUE(waitUntil([&] { return hub.sockets.size() == 1; }));
    // The port is unchanged, so a second socket proves that the connection is replaced and not
    // kept.
    AppDelegateAccess::handle(d, State::running(infoOnPort(hub.port())));
    ASSERT_TRUE(waitUntil([&] { return hub.sockets.size() == 2; }));
    ASSERT_TRUE(waitUntil([&] { return hub.closeCodes.size() == 1; }));
    EXPECT_EQ(hub.closeCodes[0], 1001);  // the old socket went away properly
}

TEST(AppDelegateHubState, FailureKeepsThe160FirstCharactersAndShowsTheOverlayStatus)
{
    TestHub hub;
    AppDelegate d(Config::parse({"/app/Parlora"}));
    QLabel label;
    d.statusLabel = &label;
    AppDelegateAccess::handle(d, State::running(infoOnPort(hub.port())));
    ASSERT_TRUE(d.connection);

    // 500 user-perceived characters, each two code units (e + combining acute).
    QString message;
    for (int i = 0; i < 500; ++i)
        message += QString::fromUtf8("e\u0301");
    AppDelegateAccess::handle(d, State::failed(message));
    // 160 characters of two code units each make 320 units; a cut at 160 units would keep only 80
    // characters.
    EXPECT_EQ(d.hubStatusForSupport, "failed: " + message.left(320));
    EXPECT_FALSE(d.connection);
    EXPECT_EQ(label.text(), "Server not running");

    AppDelegateAccess::handle(d, State::failed("short"));
    EXPECT_EQ(d.hubStatusForSupport, "failed: short");
    // The two regional indicators take four code units but count as one character, which leaves
    // room for 159 of the 200 x's.
    AppDelegateAccess::handle(d, State::failed(QString::fromUtf8("\U0001F1E8\U0001F1ED") + QString(200, 'x')));
    EXPECT_EQ(d.hubStatusForSupport,
              "failed: " + QString::fromUtf8("\U0001F1E8\U0001F1ED") + QString(159, 'x'));
}

TEST(AppDelegateQuit, QuitClosesTheConnectionAndTerminatesTheApplication)
{
    TestHub hub;
    AppDelegate d(Config::parse({"/app/Parlora"}));
    AppDelegateAccess::handle(d, State::running(infoOnPort(hub.port())));
    ASSERT_TRUE(waitUntil([&] { return hub.sockets.size() == 1; }));

    QObject context;
    bool terminated = false;
    QObject::connect(qApp, &QCoreApplication::aboutToQuit, &context, [&] { terminated = true; });
    // The zero timer delays the quit until exec() is running, since a quit requested before the
    // loop starts has no effect.
    QTimer::singleShot(0, &d, &AppDelegate::quitApp);
    // If the quit never comes, this ends the loop with code 1, so the test fails instead of
    // hanging. The timer is dropped with its context object when the test returns earlier.
    QTimer::singleShot(10000, &context, [] { QCoreApplication::exit(1); });
    EXPECT_EQ(QCoreApplication::exec(), 0);
    EXPECT_TRUE(terminated);
    // Unlike the stopped state, quitting closes the connection but keeps the object.
    ASSERT_TRUE(d.connection);
    EXPECT_TRUE(d.connection->closed());
    ASSERT_TRUE(waitUntil([&] { return hub.closeCodes.size() == 1; }));
    EXPECT_EQ(hub.closeCodes[0], 1001);
}

} // namespace

int main(int argc, char** argv)
{
    QApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
