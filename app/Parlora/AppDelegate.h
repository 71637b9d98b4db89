#pragma once

#include "AIState.h"
#include "AccountState.h"
#include "Config.h"
#include "ControlWindowController.h"
#include "HubConnection.h"
#include "HubProcess.h"
#include "Transcript.h"

#include <QColor>
#include <QList>
#include <QMap>
#include <QObject>
#include <QPoint>
#include <QString>
#include <QStringList>
#include <QUrl>

#include <functional>
#include <memory>
#include <optional>

class QAction;
class QLabel;
class QMenuBar;
class QPushButton;
class QSlider;
class QSystemTrayIcon;
class QTextEdit;
class QTimer;
class QWidget;

class AppUpdate;
class ControlWindowController;
class GhostPanel;
class LoopbackCapture;
class ProcessActivity;
class ReadAloud;
class ReaderScrollView;

// The one application delegate: owns every long-lived object of the app,
// runs start-up and shutdown, and receives the viewer connection's events.
class AppDelegate : public QObject, public HubDelegate, public ControlWindowDelegate {
    Q_OBJECT

public:
    explicit AppDelegate(const Config& config);
    // Has to be defined where ProcessActivity is a complete type, because a unique_ptr to that
    // forward-declared class is destroyed with this object.
    ~AppDelegate() override;

    // Fields, in this order.
    const Config config;
    Transcript transcript;
    std::unique_ptr<HubConnection> connection;
    std::unique_ptr<HubProcess> hub;
    std::shared_ptr<ControlWindowController> control;
    GhostPanel* panel = nullptr;
    QTextEdit* textView = nullptr;
    ReaderScrollView* scrollView = nullptr;
    QWidget* liveStrip = nullptr;
    QLabel* livePeek = nullptr;
    QLabel* statusLabel = nullptr;
    QWidget* dot = nullptr;
    QWidget* headerView = nullptr;
    QPushButton* modeButton = nullptr;
    QPushButton* engineButton = nullptr;
    QPushButton* appModeButton = nullptr;
    QWidget* backgroundView = nullptr;
    QSystemTrayIcon* statusItem = nullptr;
    QAction* clickThroughMenuItem = nullptr;
    bool clickThrough = false;
    bool showInScreenShare = false;
    QAction* screenShareMenuItem = nullptr;
    QTimer* clickThroughTimer = nullptr;
    double fontSize;
    QString currentMode = QStringLiteral("fast");
    QString currentEngine = QStringLiteral("whisper");
    QStringList availableEngines;
    bool engineOnCPU = false;
    QString currentAppMode = QStringLiteral("transcribe");
    std::shared_ptr<LoopbackCapture> loopback;
    std::optional<int> hubPort;
    QMap<QString, QString> apiKeys;
    std::optional<AIState> aiState;
    std::optional<QString> accountURL;
    std::optional<AccountState> accountState;
    bool promptedSignIn = false;
    // The overlay has its first place: a saved frame, or one clear of the
    // control window when it first showed.
    bool overlayPlaced = false;
    // Said once a run: the background cannot fade on this desktop.
    bool toldBackgroundSolid = false;
    QList<int> entryLengths;
    int liveStart = 0;
    // What the text storage shows, entry by entry, and the transcript's
    // append count it was made at.
    QList<TranscriptEntry> renderedEntries;
    quint64 renderedAppendCount = 0;
    // While the connection delivers a run of calls, renders are noted here
    // and made once at its end.
    bool holdingRenders = false;
    struct PendingRender {
        bool full = false;
        bool entries = false;
        bool live = false;
    } pendingRender;
    std::shared_ptr<ReadAloud> readAloud;
    QPushButton* readAloudButton = nullptr;
    QSlider* readAloudVolume = nullptr;
    std::optional<qint64> lastReadAnswer;
    double backgroundOpacity = 0.6;
    bool following = true;
    bool pinning = false;
    bool cleanupPending = false;
    bool readerHeadingDown = false;
    QTimer* settleWork = nullptr;
    std::unique_ptr<ProcessActivity> liveActivity;
    QString hubStatusForSupport = QStringLiteral("starting");
    std::shared_ptr<AppUpdate> appUpdate;
    bool updateRelaunching = false;
    QAction* updateMenuItem = nullptr;

    // Application lifecycle.
    void applicationDidFinishLaunching();
    // Runs on aboutToQuit, and may follow a quitApp that has already stopped the hub, so its steps
    // must bear repeating.
    void applicationWillTerminate();
    bool applicationShouldHandleReopen(bool hasVisibleWindows);
    // Ends the process through a timer and _exit, so no destructor runs; quitApp is the orderly
    // way out.
    void shutdownNow();
    void quitApp();

    // The hub state in words for the support mail.
    static QString supportStatus(const HubProcess::State& state);

    // overlay
    void buildWindow();
    void render();
    void renderLive();
    void renderAppended();
    void renderRevised(int index);
    // The renders noted while holding, as few as bring the storage in step.
    void flushRenders();
    // The steps of the renders, without moving or redrawing the view: the
    // pieces of the newest `count` entries in place of the live text (and
    // the entries the cap dropped taken out), one entry's piece, the live
    // text.
    void appendPieces(int count);
    void replacePiece(int index);
    void replaceLive();
    void toggleClickThrough();
    void toggleScreenShare();
    void biggerFont();
    void smallerFont();
    void clearTranscript();
    void updateClickThroughArea(const QPoint& pointer);
    void setStatusLine(const QString& text, const std::optional<QColor>& dotColor);
    double liveScrollOffset();
    void kickScroll();
    void scheduleSettle();
    void settleAfterScrolling();
    void resumeIfAtBottom();
    void jumpToLive();
    void updatePeek();
    // Sets `following`, shows or hides the live strip, refreshes its text.
    void setFollowing(bool value);
    // The menu-bar item's one-character title.
    void setStatusItemTitle(const QString& title);
    QPushButton* makeButton(const QString& title, void (AppDelegate::*action)(),
                            const QString& tooltip);
    void applyBottomInset();
    void applyBackgroundOpacity();
    // end overlay

    // hub events
    void hubDidConnect() override;
    void hubDidDisconnect() override;
    void hubDidReceiveFinal(const QString& text, qint64 id) override;
    void hubDidReceiveRevise(const QString& text, qint64 id) override;
    void hubDidReceivePartial(const QString& text) override;
    void hubDidReceiveSnippet(const QString& text, const QString& label) override;
    void hubDidReceiveHistory(const QList<HistoryEntry>& entries, const QString& partial,
                              bool recorderOnline) override;
    void hubDidClearSession() override;
    void hubDidReceiveUpdate(const QJsonObject& update) override;
    void hubDidReceiveNotice(const QString& text) override;
    void hubDidReceiveAccount(const AccountState& account) override;
    void hubDidReceiveAppMode(const QString& appMode, const std::optional<AIState>& ai) override;
    void hubDidReceiveAI(qint64 id, const std::optional<QString>& question,
                         const std::optional<QString>& answer, const QString& state) override;
    void hubDidReceiveMode(const QString& mode) override;
    void hubDidReceiveEngine(const QString& engine, const QStringList& available,
                             bool gpu) override;
    void hubDidReceiveStatus(const QString& label) override;
    void hubWillDeliver() override;
    void hubDidDeliver() override;
    // end hub events

    // control requests
    void controlDidRequestShowTranscript() override;
    void controlDidRequestClickThrough() override;
    void controlDidRequestScreenShare() override;
    void controlDidRequestSavedTranscripts() override;
    void controlDidRequestRestartServer() override;
    void controlDidRequestQuit() override;
    void controlDidRequestMode(const QString& mode) override;
    void controlDidRequestEngine(const QString& engine) override;
    void controlDidRequestAppMode(const QString& appMode) override;
    void controlDidRequestAccount() override;
    void controlDidRequestAccountAction(const QString& action, const QJsonObject& body,
                                        AccountCompletion completion) override;
    // The overlay header's actions, reached by name.
    Q_INVOKABLE void toggleMode();
    Q_INVOKABLE void toggleAppMode();
    Q_INVOKABLE void toggleEngine();
    Q_INVOKABLE void toggleReadAloud();
    Q_INVOKABLE void changeReadAloudVolume();
    Q_INVOKABLE void cycleOpacity();
    Q_INVOKABLE void openAccountFromMenu();
    // The opacity that follows `current` in the cycle of background steps.
    static double nextOpacity(double current);
    // A report of the system-audio capture: message and whether all is well.
    void loopbackDidReport(const QString& message, bool ok);
    // The control window brought forward on its Account tab.
    void openControlOnAccountTab();
    // end control requests

    // menu
    void openControlPanel();
    void editPriorityTerms();
    void editVocabulary();
    void editAnswerStyle();
    void openTranscripts();
    void copyTranscript();
    void openCalibration();
    void cleanUpTranscripts();
    void restartServer();
    void checkForUpdates();
    void installUpdateNow();
    // The alert for an update that cannot be installed here.
    void showUpdateFailure();
    void openFAQ();
    void contactSupport();
    void openPrivacy();
    void openTerms();
    void refreshUpdateItem();
    void openVocabularyFile(const QString& name);
    // Opens a file or folder of the support folder; tells the user, with the
    // path, when the desktop cannot open it.
    void openWithDesktop(const QString& path);
    QList<QUrl> savedTranscripts();
    QList<QUrl> calibrationRecordings();
    // The informative text of the clean-up alert.
    static QString cleanUpMessage(qsizetype transcripts, qsizetype recordings);
    // The application's main menu (the Edit menu), once built.
    static QMenuBar* mainMenu();
    void setControlWaiting(const QString& text);
    // end menu

    // self-test
    void runScrollTest();
    // end self-test

    // Menu, control requests and services not built yet; start-up and the
    // hub events call them.
    void buildMenuBar();
    void buildEditMenu();
    void runSelfTest();
    void startLoopback();
    void stopLoopback();
    void finishCleanup();
    void showWindow();
    // The overlay to the front without activating the app; the first time
    // without a saved frame, out of the control window's way.
    void showOverlay();

private:
    friend struct AppDelegateAccess;

    // Must run on this object's thread; superviseHub queues the call when a state comes from
    // another one.
    void handleHubState(const HubProcess::State& state);
    void connectToHub(int port);

    void beginLiveActivity();
    void makeControlWindow();
    // True means the snapshot was requested and the launch should quit instead of going on.
    bool snapshotControlIfAsked();
    void checkReinstall();
    void makeHub();
    // Loads the API keys off the main thread, then calls `then` on it.
    void loadAPIKeys(std::function<void()> then);
    // The second half of the launch, run once the keys are loaded. It hands them to the hub,
    // starts it, and then shows the control window.
    void finishLaunching();
    void setControlAIStatus();
    void showControlWindow();
    void showWelcomeIfFirstRun();
    void superviseHub();
};
