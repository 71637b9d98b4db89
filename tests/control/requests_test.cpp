// The app and its control window together (offscreen): the window made at
// start-up and locked, the sign-in gate, the hub's states and messages in
// the window, and the window's requests reaching a recording hub endpoint.
#include "AppDelegate.h"
#include "GhostPanel.h"
#include "SystemColors.h"
#include "ViewBuilders.h"
#include "test_support.h"

#include <QAbstractButton>
#include <QApplication>
#include <QJsonDocument>
#include <QLabel>
#include <QPushButton>
#include <QSettings>
#include <QTest>

#include <gtest/gtest.h>

// Forwards to three AppDelegate steps, so that a test can make the control window, feed in a hub
// state or open a connection without a hub process running. It stands outside the unnamed
// namespace because a friend declaration of a global AppDelegateAccess would not match a type
// declared inside it.
struct AppDelegateAccess {
    static void makeControl(AppDelegate& d) { d.makeControlWindow(); }
    static void handle(AppDelegate& d, const HubProcess::State& s) { d.handleHubState(s); }
    static void connect(AppDelegate& d, int port) { d.connectToHub(port); }
};

namespace {

// Moves signedIn and valid together and leaves the other fields at their defaults, so the gate
// sees one clear state.
AccountState account(bool signedIn)
{
    AccountState a;
    a.signedIn = signedIn;
    a.valid = signedIn;
    return a;
}

// Joins a real AppDelegate to its real control window but starts no hub. The tests play the hub
// themselves by calling the hubDidReceive methods, and use a TestHub where they need to read what
// was sent.
class AppWithControl : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Has to come before the delegate and the window exist, so that neither can pick up values
        // stored by an earlier test.
        QSettings(QStringLiteral("Parlora"), QStringLiteral("Parlora")).clear();
        d = std::make_unique<AppDelegate>(Config::parse({"/app/Parlora"}));
        d->buildWindow();
        d->render();
        AppDelegateAccess::makeControl(*d);
        // A fatal failure in SetUp skips the test body, so no test goes on to use a null c.
        ASSERT_TRUE(d->control);
        c = d->control.get();
    }
    void TearDown() override
    {
        // Tests that never connected have nothing to close here. The others drop the link while
        // the delegate is still whole, so no socket event can reach it during its destruction.
        if (d->connection)
            d->connection->disconnect();
        // The pointer is taken while the delegate still exists, and the panel is deleted only
        // after the delegate has gone. Deleting it first would leave the delegate's destructor
        // with a dead panel.
        GhostPanel* panel = d->panel;
        d.reset();
        delete panel;
    }

    QString selected() const { return c->tabView->selectedIdentifier().toString(); }
    // Reduces each received frame to its "type" value, in order of arrival. A frame that is not a
    // JSON object still adds an empty entry, so it shows up in a comparison.
    QStringList sentTypes(const TestHub& hub) const
    {
        QStringList types;
        for (const QString& frame : hub.received)
            types << QJsonDocument::fromJson(frame.toUtf8()).object().value("type").toString();
        return types;
    }

    std::unique_ptr<AppDelegate> d;
    // Borrowed from d and valid only until TearDown resets it.
    ControlWindowController* c = nullptr;
};

// Walks the gate through signed out, signed in and signed out again. The order matters, because
// only the first signed-out report may raise the window.
TEST_F(AppWithControl, SignInGateLocksTheWindowAndShowsTheAccountTabOnce)
{
    EXPECT_EQ(c->delegate, static_cast<ControlWindowDelegate*>(d.get()));
    EXPECT_EQ(selected(), "account");
    EXPECT_FALSE(c->window->isVisible());

    // The first signed-out report brings the window forward on Account.
    d->hubDidReceiveAccount(account(false));
    EXPECT_TRUE(c->window->isVisible());
    EXPECT_EQ(selected(), "account");
    EXPECT_FALSE(d->panel->isVisible());

    // Signed in: unlocked on the Phone tab, the overlay comes forward.
    d->hubDidReceiveAccount(account(true));
    EXPECT_EQ(selected(), "phone");
    EXPECT_TRUE(d->panel->isVisible());
    // Shows that the tabs are free now, and leaves the window on a tab that the next signed-out
    // report has to move away from.
    c->tabView->selectTab(c->tabView->indexOf("settings"));
    EXPECT_EQ(selected(), "settings");

    // Signed out again: locked, but the window is not pushed forward again.
    c->window->hide();
    // The window was hidden just before, so if it were visible afterwards, this report would have
    // raised it.
    d->hubDidReceiveAccount(account(false));
    EXPECT_EQ(selected(), "account");
    EXPECT_FALSE(c->window->isVisible());
    EXPECT_FALSE(d->panel->isVisible());

    // "Show Transcript" while signed out opens the Account tab instead.
    d->controlDidRequestShowTranscript();
    EXPECT_TRUE(c->window->isVisible());
    EXPECT_FALSE(d->panel->isVisible());
    d->hubDidReceiveAccount(account(true));
    // Signing in has brought the panel forward by itself. Hiding it makes the last check depend on
    // the request alone.
    d->panel->hide();
    d->controlDidRequestShowTranscript();
    EXPECT_TRUE(d->panel->isVisible());
}

TEST_F(AppWithControl, HubStatesAndMessagesReachTheWindow)
{
    TestHub hub;
    AppDelegateAccess::handle(*d, HubProcess::State::starting());
    EXPECT_EQ(c->statusLabel->text(), QString::fromUtf8("Starting local server\u2026"));

    HubProcess::Info info;
    // The real port of the TestHub, so a connection made on the running state finds a listener.
    info.localPort = hub.port();
    info.pairCode = "771204";
    info.recorderURL = "https://10.0.0.5:8425/recorder";
    info.viewerURL = "https://10.0.0.5:8425/viewer";
    AppDelegateAccess::handle(*d, HubProcess::State::running(info));
    EXPECT_EQ(c->statusLabel->text(), QString::fromUtf8("Server running \u2014 waiting for your phone"));
    EXPECT_EQ(c->codeLabel->text(), "771204");

    // The same status line follows the hub's wording: "Listening" means that a phone is connected,
    // and "Recorder disconnected" takes the line back to waiting.
    d->hubDidReceiveStatus("Listening");
    EXPECT_EQ(c->statusLabel->text(), QString::fromUtf8("Phone connected \u2014 transcribing"));
    d->hubDidReceiveStatus("Recorder disconnected");
    EXPECT_EQ(c->statusLabel->text(), QString::fromUtf8("Server running \u2014 waiting for your phone"));

    d->hubDidReceiveMode("accurate");
    EXPECT_EQ(c->modeControl->selectedSegment(), 1);
    // The available list names only "apple", so segment 1 is selected and segment 0, the whisper
    // one, is greyed.
    d->hubDidReceiveEngine("apple", {"apple"}, false);
    EXPECT_EQ(c->engineControl->selectedSegment(), 1);
    EXPECT_FALSE(c->engineControl->isEnabledForSegment(0));

    AppDelegateAccess::handle(*d, HubProcess::State::stopped());
    EXPECT_EQ(c->statusLabel->text(), "Server stopped \u2014 Restart Server in Settings starts it again");
    EXPECT_EQ(c->codeLabel->text(), "------");

    // The headline is fixed and the given reason goes to the hint line. Nothing earlier in this
    // test showed the window, so its visibility comes from the failure.
    AppDelegateAccess::handle(*d, HubProcess::State::failed("node exited with status 1"));
    EXPECT_EQ(c->statusLabel->text(), "Server not running");
    EXPECT_EQ(c->hintLabel->text(), "node exited with status 1");
    EXPECT_TRUE(c->window->isVisible());
}

TEST_F(AppWithControl, WindowRequestsReachTheHubOrTheOverlay)
{
    TestHub hub;
    AppDelegateAccess::connect(*d, hub.port());
    // The clicks below need an open socket, so the test waits until the hub's side has accepted
    // it.
    ASSERT_TRUE(waitUntil([&] { return hub.sockets.size() == 1; }));
    c->show();

    // The Settings segments, clicked.
    QTest::mouseClick(c->modeControl->segmentButton(1), Qt::LeftButton);
    QTest::mouseClick(c->engineControl->segmentButton(1), Qt::LeftButton);
    ASSERT_TRUE(waitUntil([&] { return hub.received.size() == 2; }));
    // Compares parsed objects, so key order does not matter but a missing or extra key fails. The
    // frames are expected in the order of the clicks.
    EXPECT_EQ(QJsonDocument::fromJson(hub.received[0].toUtf8()).object(),
              (QJsonObject{{"type", "set-mode"}, {"mode", "accurate"}}));
    EXPECT_EQ(QJsonDocument::fromJson(hub.received[1].toUtf8()).object(),
              (QJsonObject{{"type", "set-engine"}, {"engine", "apple"}}));
    // The app's own state waits for the hub.
    EXPECT_EQ(d->currentMode, "fast");
    EXPECT_EQ(d->currentEngine, "whisper");

    // App mode only while signed in.
    d->controlDidRequestAppMode("autoai");
    // A frame that must not come gives no condition to wait for, so the event loop gets some time
    // in which a stray one could arrive.
    spin(100);
    EXPECT_EQ(hub.received.size(), 2);
    EXPECT_EQ(selected(), "account");
    d->hubDidReceiveAccount(account(true));
    d->controlDidRequestAppMode("autoai");
    // The same request as before the sign-in now makes the third frame, so the refused one was
    // dropped and not queued.
    ASSERT_TRUE(waitUntil([&] { return hub.received.size() == 3; }));
    EXPECT_EQ(QJsonDocument::fromJson(hub.received[2].toUtf8()).object(),
              (QJsonObject{{"type", "set-app-mode"}, {"appMode", "autoai"}}));

    // The overlay switches, from the window's buttons.
    QTest::mouseClick(c->clickThroughButton, Qt::LeftButton);
    EXPECT_TRUE(d->clickThrough);
    EXPECT_EQ(c->clickThroughButton->text(), "Turn Off Click-through");
    QTest::mouseClick(c->clickThroughButton, Qt::LeftButton);
    EXPECT_FALSE(d->clickThrough);
    EXPECT_EQ(c->clickThroughButton->text(), "Turn On Click-through");
    // The starting value is read and not assumed. The test checks that one click flips it and that
    // the title names the opposite action.
    const bool visible = d->showInScreenShare;
    QTest::mouseClick(c->screenShareButton, Qt::LeftButton);
    EXPECT_NE(d->showInScreenShare, visible);
    EXPECT_EQ(c->screenShareButton->text(), d->showInScreenShare ? "Hide Transcript from Screen Share"
                                                                 : "Show Transcript in Screen Share");

    // Restart without a hub process: the window says so, nothing else.
    QTest::mouseClick(c->restartButton, Qt::LeftButton);
    EXPECT_EQ(c->statusLabel->text(), QString::fromUtf8("Restarting local server\u2026"));

    // The account page before the hub announced it.
    d->accountURL.reset();
    // With no account URL set, the request is answered in the overlay's status label, not in the
    // control window's.
    d->controlDidRequestAccount();
    EXPECT_EQ(d->statusLabel->text(), "Account opens once the server is running");
    EXPECT_EQ(sentTypes(hub), (QStringList{"set-mode", "set-engine", "set-app-mode"}));
}

// The second argument of a report picks the dot's colour, blue for true and orange for false.
// Outside "autoai" the report leaves the overlay's status text as it was.
TEST_F(AppWithControl, CaptureReportsShowOnlyInAutoAI)
{
    const QString before = d->statusLabel->text();
    d->loopbackDidReport("Capturing system audio", true);
    EXPECT_EQ(d->statusLabel->text(), before);

    d->currentAppMode = "autoai";
    d->loopbackDidReport("Capturing system audio", true);
    EXPECT_EQ(d->statusLabel->text(), "Capturing system audio");
    EXPECT_EQ(d->dot->property("fillColor").value<QColor>(), SystemColors::blue());
    d->loopbackDidReport("No sound server", false);
    EXPECT_EQ(d->statusLabel->text(), "No sound server");
    EXPECT_EQ(d->dot->property("fillColor").value<QColor>(), SystemColors::orange());
}

} // namespace

// The fixture builds widgets, so the QApplication has to exist before the tests run. It also takes
// Qt's own options out of argv before GoogleTest reads the rest.
int main(int argc, char** argv)
{
    QApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
