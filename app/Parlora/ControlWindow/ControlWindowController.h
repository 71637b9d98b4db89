#pragma once

#include "AIState.h"
#include "AccountState.h"
#include "ContextStore.h"
#include "HubProcess.h"

#include <QColor>
#include <QFont>
#include <QImage>
#include <QJsonObject>
#include <QList>
#include <QPixmap>
#include <QString>
#include <QStringList>
#include <QVariant>

#include <array>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <utility>

class QAbstractScrollArea;
class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QPushButton;
class QWidget;

class ControlWindow;
class SegmentedControl;
class TabView;

// Everything the control window asks of the app. Implemented by AppDelegate.
class ControlWindowDelegate {
public:
    // Called once, on the main thread, with the reply object (or none) and an
    // error text (or none).
    using AccountCompletion =
        std::function<void(const std::optional<QJsonObject>& answer, const std::optional<QString>& error)>;

    virtual ~ControlWindowDelegate() = default;
    virtual void controlDidRequestShowTranscript() = 0;
    virtual void controlDidRequestClickThrough() = 0;
    virtual void controlDidRequestScreenShare() = 0;
    virtual void controlDidRequestSavedTranscripts() = 0;
    virtual void controlDidRequestRestartServer() = 0;
    virtual void controlDidRequestQuit() = 0;
    virtual void controlDidRequestMode(const QString& mode) = 0;
    virtual void controlDidRequestEngine(const QString& engine) = 0;
    virtual void controlDidRequestAppMode(const QString& appMode) = 0;
    virtual void controlDidRequestAccount() = 0;
    virtual void controlDidRequestAccountAction(const QString& action, const QJsonObject& body,
                                                AccountCompletion completion) = 0;
};

// Enforces the sign-in lock on the tab view: while locked only the "account"
// tab may be selected.
class TabGate {
public:
    bool locked = false;
    std::function<void()> onRefused;

    bool shouldSelect(const QVariant& identifier);
};

// The app's main window: header, server status row and five tabs.
class ControlWindowController {
public:
    enum class AccountMode { signIn, signUp, forgot, code };

    // One entry of the price list.
    struct Plan {
        QString id;
        QString name;
        double price = 0;
        QString period;
        QStringList features;
        bool highlight = false;
        QString bestFor;
        std::optional<QString> alternateOf;
        bool operator==(const Plan&) const = default;
    };

    // A controller action: a method without arguments.
    using Action = void (ControlWindowController::*)();

    ControlWindowController();
    ~ControlWindowController();
    ControlWindowController(const ControlWindowController&) = delete;
    ControlWindowController& operator=(const ControlWindowController&) = delete;

    // Fields, in this order. Views are owned by `window`.
    ControlWindowDelegate* delegate = nullptr; // not owned; the owner outlives it or clears it
    ControlWindow* window = nullptr;
    QLabel* qrImageView = nullptr;
    QLabel* codeLabel = nullptr;
    QLabel* statusLabel = nullptr;
    QWidget* statusDot = nullptr;
    QLabel* hintLabel = nullptr;
    QString recorderURL;
    QString viewerURL;
    QLabel* urlLabel = nullptr;
    QPushButton* copyButton = nullptr;
    QLabel* scanLabel = nullptr; // Phone tab: "Scan with your phone's camera", or that no network was found
    SegmentedControl* modeControl = nullptr;
    SegmentedControl* engineControl = nullptr;
    QPushButton* restartButton = nullptr;
    QPushButton* clickThroughButton = nullptr;
    QPushButton* screenShareButton = nullptr;
    SegmentedControl* appModeControl = nullptr;
    QLabel* aiStatusLabel = nullptr;
    // The Auto AI line shows the account's line (or the first sign-in hint),
    // not a message given to setAIStatus.
    bool aiLineFromAccount = true;
    std::optional<AIState> aiState;
    QLabel* accountSummary = nullptr;
    std::optional<AccountState> accountState;
    AccountMode accountMode = AccountMode::signIn;
    // The logout answer came while the signed-in box still showed: the hub's
    // signed-out report that follows keeps "You are signed out." on screen.
    bool signOutAnswered = false;
    QString codePurpose = QStringLiteral("signup");
    QWidget* signInBox = nullptr;
    QWidget* signUpBox = nullptr;
    QWidget* forgotBox = nullptr;
    QWidget* codeBox = nullptr;
    QWidget* signedInBox = nullptr;
    QLineEdit* loginEmail = nullptr;
    QLineEdit* loginPassword = nullptr;
    QLineEdit* signupName = nullptr;
    QLineEdit* signupEmail = nullptr;
    QLineEdit* signupPhone = nullptr;
    QLineEdit* signupPassword = nullptr;
    QLineEdit* forgotEmail = nullptr;
    QLineEdit* codeField = nullptr;
    QLineEdit* newPassword = nullptr;
    QWidget* newPasswordRow = nullptr;
    QLabel* codeSentLabel = nullptr;
    QLabel* accountMessage = nullptr;
    QLabel* whoLabel = nullptr;
    QLabel* planLine = nullptr;
    QLabel* creditsLine = nullptr;
    QPushButton* meetingButton = nullptr;
    QPushButton* loginButton = nullptr;
    QPushButton* signupButton = nullptr;
    QPushButton* forgotButton = nullptr;
    QPushButton* verifyButton = nullptr;
    QString pendingEmail;
    TabView* tabView = nullptr;
    QPlainTextEdit* contextView = nullptr;
    QPlainTextEdit* styleView = nullptr;
    QLabel* resumeLabel = nullptr;
    QLabel* savedLabel = nullptr;
    QLabel* planBadge = nullptr;
    QPushButton* signInButton = nullptr;
    TabGate tabGate;

    // Shared by all tabs.
    static QColor brand();
    static QColor brandEnd();
    static QPixmap brandMark(int side);
    static std::optional<QImage> qrCode(const QString& text, int side);
    static const std::array<QString, 2>& modes();     // "fast", "accurate"
    static const std::array<QString, 2>& engines();   // "whisper", "apple"
    static const std::array<QString, 2>& appModes();  // "transcribe", "autoai"

    // Called by the app, on the main thread.
    void show();
    void setLocked(bool locked);
    void snapshot(const QString& folder);
    void setWaiting(const QString& text);
    void setRunning(const HubProcess::Info& info);
    void setFailed(const QString& message);
    void setRecorderConnected(bool connected);
    void setEngine(const QString& engine, const std::optional<QStringList>& available);
    void setMode(const QString& mode);
    void setAppMode(const QString& appMode);
    void setClickThrough(bool on);
    void setScreenShare(bool visible);
    void setAIState(const AIState& state);
    void setAIStatus(bool hasKey, const std::optional<QString>& message);
    void setAccount(const AccountState& state);
    void showAccountTab();
    void showAccountMode(AccountMode mode);

    // View builders used by every tab.
    QPushButton* smallButton(const QString& title, Action action);
    QLabel* wrapping(const QString& text, int width);
    // One line of text in the system font, as wide as the text needs.
    static QLabel* textLabel(const QString& text, qreal points, QFont::Weight weight = QFont::Normal);
    std::pair<QAbstractScrollArea*, QPlainTextEdit*> textArea(int height);
    // The views side by side, vertically centred, then a stretch.
    static QWidget* row(int spacing, std::initializer_list<QWidget*> views);
    // Adds a tab with this identifier and label holding the pane.
    void tab(const QString& identifier, const QString& label, QWidget* pane);

    // Phone tab.
    void copy(const QString& text, QPushButton* button);
    void copyRecorder();
    void copyViewer();

    // Settings tab actions.
    void modeChanged();
    void engineChanged();
    void showTranscript();
    void openSaved();
    void clickThroughChanged();
    void screenShareChanged();
    void restartServer();
    void quit();

    // Auto AI tab actions.
    void appModeChanged();
    void openAccount();

    // Meeting context, answer style and resume files.
    void loadContextFiles();
    bool saveContext();
    void saveContextPressed();
    void uploadResume();
    // Shows how a resume upload ended.
    void resumeUploaded(const ContextStore::Upload& upload);
    void removeResume();
    void refreshResumeLabel();

    // Account tab actions.
    void showSignInForm();
    void showSignUp();
    void showForgot();
    void signInWithPassword();
    void createAccount();
    void sendResetCode();
    void sendAgain();
    void confirmCode();
    void signOut();
    void startMeeting();

    // Price list.
    static std::pair<QList<Plan>, double> loadPlans();
    static QString rupees(double amount, bool paise);
    QWidget* planCard(const Plan& plan, const std::optional<Plan>& alternate, double rate, int width);

private:
    void build();
    QWidget* buildPhonePane();
    QWidget* buildAIPane();
    QWidget* buildPlansPane();
    QWidget* buildAccountPane();
    QWidget* buildSettingsPane();

    // Selects the tab with this identifier; `throughGate` false goes past the
    // lock (used for the snapshot).
    void selectTab(const QString& identifier, bool throughGate = true);
    void capture(const QString& path);
    void setStatus(const QString& text, const QColor& dot);
    void clearPairing();

    // Sends an account request; re-enables `busy` when it ends and shows an
    // error in `accountMessage`, otherwise calls `done` with the answer.
    void account(const QString& action, const QJsonObject& body, QPushButton* busy,
                 std::function<void(const QJsonObject&)> done);

    // Account tab: paints a reported account; moves the forms after a
    // successful sign-in or code request.
    void paintAccountTab(const AccountState& state);
    void handleSignIn(const QJsonObject& answer);
    void codeSent(const QString& email, const QString& purpose);

    // Lets queued work check that the controller still exists.
    std::shared_ptr<bool> alive = std::make_shared<bool>(true);
};
