/*
 * Runs the app's life from launch to exit around the hub process. Launch builds the windows and
 * the hub object, loads the API keys in the background and only then starts the hub, whose state
 * reports are brought to handleHubState on the delegate's thread. There, running sets the port and
 * opens a viewer connection, while stopped and failed take both away and release the audio
 * capture. The shutdown paths overlap, so each step tests for its object first and may run more
 * than once.
 */
#include "AppDelegate.h"

#include "APIKeyStore.h"
#include "AppBundle.h"
#include "AppUpdate.h"
#include "GhostPanel.h"
#include "Background.h"
#include "LoopbackCapture.h"
#include "ProcessActivity.h"
#include "Reinstall.h"
#include "ReadAloud.h"
#include "SystemColors.h"
#include "Welcome.h"

#include <QAction>
#include <QApplication>
#include <QMenu>
#include <QPointer>
#include <QSystemTrayIcon>
#include <QTextBoundaryFinder>
#include <QThread>
#include <QTimer>

#include <cstdio>
#include <unistd.h>

namespace {

constexpr int kSupportMessageLength = 160;

// The first `count` user-perceived characters of `text`.
QString firstCharacters(const QString& text, int count)
{
    // Counts graphemes, so an emoji or accented letter made of several code units is never cut in
    // half. When the text ends before `count` is reached, the finder returns -1 and the whole text
    // is returned.
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, text);
    qsizetype end = 0;
    for (int i = 0; i < count; ++i) {
        const qsizetype next = finder.toNextBoundary();
        if (next < 0)
            return text;
        end = next;
    }
    return text.left(end);
}

// --- the control window -------------------------------------------------------

void controlSetLocked(ControlWindowController* c, bool locked) { if (c) c->setLocked(locked); }
void controlSnapshot(ControlWindowController* c, const QString& folder) { if (c) c->snapshot(folder); }
void controlSetAIStatus(ControlWindowController* c, bool hasKey) { if (c) c->setAIStatus(hasKey, std::nullopt); }
void controlShow(ControlWindowController* c) { if (c) c->show(); }
void controlSetWaiting(ControlWindowController* c, const QString& text) { if (c) c->setWaiting(text); }
void controlSetRunning(ControlWindowController* c, const HubProcess::Info& info) { if (c) c->setRunning(info); }
void controlSetFailed(ControlWindowController* c, const QString& message) { if (c) c->setFailed(message); }

// --- the capture -------------------------------------------------------------

void exitNow()
{
    // _exit skips the C library's own flushing, so buffered output would be lost without these two
    // calls.
    std::fflush(stdout);
    std::fflush(stderr);
    ::_exit(0);
}

} // namespace

AppDelegate::AppDelegate(const Config& config) : config(config), fontSize(config.fontSize)
{
    appUpdate = std::make_shared<AppUpdate>();
    // The updater is shared and may outlive the delegate, so its callback holds a weak pointer and
    // does nothing once the delegate is gone.
    QPointer<AppDelegate> weak(this);
    appUpdate->onTooLarge = [weak] {
        if (weak)
            weak->showUpdateFailure();
    };
    // Every exit through QCoreApplication::quit gets its clean-up from this connection;
    // shutdownNow, which ends in _exit, does not.
    QObject::connect(qApp, &QCoreApplication::aboutToQuit, this,
                     &AppDelegate::applicationWillTerminate);
    readAloud = std::make_shared<ReadAloud>();
}

AppDelegate::~AppDelegate()
{
    // The control window is shared too, so its back pointer is cleared before this object goes
    // away.
    if (control)
        control->delegate = nullptr;
    stopLoopback();
}

void AppDelegate::applicationDidFinishLaunching()
{
    beginLiveActivity();
    buildWindow();
    buildMenuBar();
    buildEditMenu();

    if (config.selfTest) {
        runSelfTest();
        QCoreApplication::quit();
        return;
    }

    // Must come before the snapshot, which is taken of this window; without one the request would
    // silently do nothing.
    makeControlWindow();
    if (snapshotControlIfAsked()) {
        QCoreApplication::quit();
        return;
    }
    // An update whose installer could not put it in place is told once.
    if (const auto installed = AppBundle::bundleDir(); installed && AppUpdate::recover(*installed))
        QTimer::singleShot(0, this, &AppDelegate::showUpdateFailure);
    checkReinstall();
    // finishLaunching uses hub without a null test, so it has to exist before the keys are loaded.
    makeHub();
    // The secret store may keep us waiting (a locked keyring's prompt): the
    // start-up goes on once the keys are known, and until then the event
    // loop runs, so that signals and Quit are answered at once.
    loadAPIKeys([this] { finishLaunching(); });
}

void AppDelegate::finishLaunching()
{
    // The keys are handed over before superviseHub calls start().
    hub->apiKeys = apiKeys;
    setControlAIStatus();

    superviseHub();

    showControlWindow();
    render();
    // hubPort is read when the timer fires, and may still be empty if the hub is not running by
    // then.
    QTimer::singleShot(600, this, &AppDelegate::showWelcomeIfFirstRun);
}

void AppDelegate::superviseHub()
{
    QPointer<AppDelegate> weak(this);
    hub->onState = [weak](const HubProcess::State& state) {
        if (!weak)
            return;
        // Reports may come from another thread. Those are queued to the delegate's thread with
        // their own copy of the state, and the pointer is tested again on arrival because the
        // delegate may have gone meanwhile.
        if (QThread::currentThread() == weak->thread()) {
            weak->handleHubState(state);
            return;
        }
        QMetaObject::invokeMethod(
            weak, [weak, state] { if (weak) weak->handleHubState(state); },
            Qt::QueuedConnection);
    };
    hub->start();
}

void AppDelegate::applicationWillTerminate()
{
    // Runs on aboutToQuit, so after quitApp the connection and the hub are stopped here a second
    // time.
    if (!updateRelaunching)
        appUpdate->installOnExit(false);
    stopLoopback();
    if (connection)
        connection->disconnect();
    if (hub)
        hub->stop();
}

bool AppDelegate::applicationShouldHandleReopen(bool /*hasVisibleWindows*/)
{
    if (control) {
        controlShow(control.get());
    } else if (panel) {
        // No control window to show: the overlay comes forward instead.
        showOverlay();
    }
    return true;
}

void AppDelegate::shutdownNow()
{
    if (connection)
        connection->disconnect();
    if (hub)
        hub->stop();
    // Leaves by _exit after 400 ms instead of quit(), so neither aboutToQuit nor destructors run.
    // The delay needs a running event loop.
    QTimer::singleShot(400, qApp, &exitNow);
}

void AppDelegate::quitApp()
{
    if (connection)
        connection->disconnect();
    if (hub)
        hub->stop();
    QCoreApplication::quit();
}

QString AppDelegate::supportStatus(const HubProcess::State& state)
{
    using Kind = HubProcess::State::Kind;
    switch (state.kind) {
    case Kind::starting:
        return QStringLiteral("starting");
    case Kind::running:
        return QStringLiteral("running");
    case Kind::stopped:
        return QStringLiteral("stopped");
    case Kind::failed:
        // The limit covers the message alone, not the "failed: " in front of it.
        return QStringLiteral("failed: ") + firstCharacters(state.message, kSupportMessageLength);
    }
    return {};
}

void AppDelegate::handleHubState(const HubProcess::State& state)
{
    using Kind = HubProcess::State::Kind;
    hubStatusForSupport = supportStatus(state);
    switch (state.kind) {
    case Kind::starting:
        controlSetWaiting(control.get(), QStringLiteral("Starting local server\u2026"));
        break;
    case Kind::running:
        accountURL = state.info.accountURL;
        controlSetRunning(control.get(), state.info);
        // startLoopback refuses to work without this port, and the stopped and failed cases clear
        // it again.
        hubPort = state.info.localPort;
        connectToHub(state.info.localPort);
        break;
    case Kind::stopped:
        controlSetWaiting(control.get(),
                          QStringLiteral("Server stopped \u2014 Restart Server in Settings starts it again"));
        // The capture was made for the port that is now going away, so it is released before the
        // port is cleared.
        stopLoopback();
        hubPort.reset();
        if (connection) {
            connection->disconnect();
            connection.reset();
        }
        break;
    case Kind::failed:
        controlSetFailed(control.get(), state.message);
        stopLoopback();
        hubPort.reset();
        if (connection) {
            connection->disconnect();
            connection.reset();
        }
        setStatusLine(QStringLiteral("Server not running"), SystemColors::red());
        break;
    }
}

void AppDelegate::setControlWaiting(const QString& text)
{
    controlSetWaiting(control.get(), text);
}

void AppDelegate::connectToHub(int port)
{
    // A repeated running state replaces the connection; the old one is disconnected first. The
    // delegate is set before connect() so that no early event is missed.
    if (connection)
        connection->disconnect();
    connection = std::make_unique<HubConnection>(port);
    connection->setDelegate(this);
    connection->connect();
}

void AppDelegate::beginLiveActivity()
{
    // Kept in a member so that the activity lasts as long as the delegate holds it.
    liveActivity = ProcessActivity::begin(QStringLiteral("Showing a live transcript"));
}

void AppDelegate::makeControlWindow()
{
    control = std::make_shared<ControlWindowController>();
    control->delegate = this;
    controlSetLocked(control.get(), true);
}

bool AppDelegate::snapshotControlIfAsked()
{
    const auto folder =
        Config::valueAfter(Config::processArguments(), QStringLiteral("--snapshot-control"));
    if (!folder)
        return false;
    controlSnapshot(control.get(), *folder);
    return true;
}

void AppDelegate::checkReinstall()
{
    Reinstall::check();
}

void AppDelegate::makeHub()
{
    hub = std::make_unique<HubProcess>(config.mode, config.locale, config.verbose);
}

void AppDelegate::loadAPIKeys(std::function<void()> then)
{
    using Keys = QMap<QString, QString>;
    // The first function runs off the main thread and touches no member; the second is back on it
    // and may change apiKeys. A provider without a key gets no entry at all.
    Background::run<Keys>(
        this,
        [] {
            Keys keys;
            for (const QString& provider : HubProcess::keyEnv().keys()) {
                if (const auto key = APIKeyStore::loadAtLaunch(provider))
                    keys.insert(provider, *key);
            }
            return keys;
        },
        [this, then = std::move(then)](Keys keys) {
            apiKeys.insert(keys);
            then();
        });
}

void AppDelegate::setControlAIStatus()
{
    // What the control window is told is whether a valid account has a meeting running; the stored
    // API keys play no part. Before the first account report this is false.
    const bool meetingRunning =
        accountState && accountState->valid && accountState->meetingEndsAt.has_value();
    controlSetAIStatus(control.get(), meetingRunning);
}

void AppDelegate::showControlWindow()
{
    controlShow(control.get());
}

void AppDelegate::showWelcomeIfFirstRun()
{
    Welcome::showIfFirstRun(hubPort);
}

// Does nothing when no capture is held, so the destructor, applicationWillTerminate and
// handleHubState can each call it without asking first.
void AppDelegate::stopLoopback()
{
    // Never waits on the capture's queue, which may be stuck on the sound server.
    if (loopback)
        LoopbackCapture::release(std::move(loopback));
}

