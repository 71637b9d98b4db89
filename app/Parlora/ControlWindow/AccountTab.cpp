// The Account tab: sign-in, sign-up, password reset and code forms, the
// signed-in box and the account requests.
#include "ControlWindowController.h"

#include "SystemColors.h"
#include "TextFormatting.h"
#include "ViewBuilders.h"

#include <QApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QTextBoundaryFinder>
#include <QThread>
#include <QVBoxLayout>

namespace {

constexpr int kFieldWidth = 300;
constexpr int kNoteWidth = 472;
const QString kExampleEmail = QStringLiteral("you@example.com");
const QString kExamplePhone = QStringLiteral("98765 43210");
const QString kAccountPage = QStringLiteral("parlora.app/account");

// Passes when no application object exists yet. Q_ASSERT is compiled out of release builds, so
// this catches mistakes during development and protects nothing at run time.
void assertMainThread()
{
    Q_ASSERT(!qApp || QThread::currentThread() == qApp->thread());
}

// User-perceived characters.
int characterCount(const QString& text)
{
    // The finder starts at 0 and returns each following boundary, then -1 at the end, so the
    // number of steps is the number of characters. "Jo" stops at 1 and 2 and counts 2; an e
    // followed by a combining accent counts 1, where size() would say 2. Empty text counts 0.
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, text);
    int count = 0;
    while (finder.toNextBoundary() > 0)
        ++count;
    return count;
}

// The decimal digits of the text, of any script, as ASCII digits: the hub
// reads only those.
QString digitsOf(const QString& text)
{
    // Spaces, plus signs and hyphens fall away: "98765 43210" gives 10 digits and "123 456" gives
    // "123456". Arabic-Indic digits come out as 0 to 9.
    QString digits;
    for (const QChar c : text) {
        if (c.isDigit() && c.digitValue() >= 0)
            digits.append(QChar(u'0' + c.digitValue()));
    }
    return digits;
}

QString trimmed(const QLineEdit* field)
{
    return field->text().trimmed();
}

void setMessage(QLabel* label, const QString& text, const QColor& color)
{
    label->setText(text);
    LabelColors::setTextColor(label, color);
}

// Makes a column without a parent; it gets one when add() puts it into another holder. A box made
// with `shown` false is hidden explicitly, so it stays hidden when the pane around it appears,
// until someone shows it.
QWidget* box(int spacing, bool shown)
{
    auto* holder = new QWidget;
    auto* layout = new QVBoxLayout(holder);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(spacing);
    layout->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    if (!shown)
        holder->hide();
    return holder;
}

// The holder must come from box(): the cast is unchecked and relies on the box layout set there.
// Adding the view also hands its ownership to the holder. The left alignment lets a view keep its
// own width instead of being stretched.
void add(QWidget* holder, QWidget* view)
{
    static_cast<QBoxLayout*>(holder->layout())->addWidget(view, 0, Qt::AlignLeft);
}

QLineEdit* field(const QString& placeholder, Qt::InputMethodHints hints, bool secure, int width = kFieldWidth)
{
    auto* edit = new QLineEdit;
    edit->setPlaceholderText(placeholder);
    edit->setInputMethodHints(hints);
    if (secure)
        edit->setEchoMode(QLineEdit::Password);
    edit->setFixedWidth(width);
    return edit;
}

// One rule for both places that enable the meeting button, paintAccountTab() and the answer
// handler in account(), so that they can't disagree. An end time means that a meeting is already
// running.
bool meetingAllowed(const AccountState& state)
{
    return state.valid && !state.meetingEndsAt && state.canStartMeeting;
}

// Shows the alert; true when the user chose the first button.
bool confirm(QWidget* parent, const QString& message, const QString& informative, const QString& action)
{
    // exec() runs an event loop of its own, so hub reports can arrive and setAccount() can replace
    // the account state while the alert is open. Callers must not rely on state they looked at
    // before the call. Return chooses the action; Escape or closing the alert counts as Cancel and
    // gives false.
    QMessageBox alert(parent);
    alert.setWindowTitle(QStringLiteral("Parlora"));
    alert.setIcon(QMessageBox::Warning);
    alert.setText(message);
    alert.setInformativeText(informative);
    QPushButton* first = alert.addButton(action, QMessageBox::AcceptRole);
    alert.addButton(QStringLiteral("Cancel"), QMessageBox::RejectRole);
    alert.setDefaultButton(first);
    alert.exec();
    return alert.clickedButton() == first;
}

} // namespace

QWidget* ControlWindowController::buildAccountPane()
{
    const auto title = [](const QString& text) { return textLabel(text, 15, QFont::DemiBold); };
    // The caption and its field share one holder, so hiding the holder hides both. The new
    // password row depends on this.
    const auto labelled = [](const QString& caption, QWidget* view) {
        auto* holder = box(3, true);
        QLabel* label = textLabel(caption, 11);
        LabelColors::setTextColor(label, LabelColors::secondary(label));
        add(holder, label);
        add(holder, view);
        return holder;
    };
    // The action is a pointer to a method of this controller without arguments. The button is the
    // context of its own connection, so the connection ends with the button.
    const auto button = [this](const QString& text, Action action) {
        auto* b = new QPushButton(text);
        b->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
        QObject::connect(b, &QPushButton::clicked, b, [this, action] { (this->*action)(); });
        return b;
    };
    const auto link = [this](const QString& text, Action action) {
        auto* b = new QPushButton(text);
        b->setFlat(true);
        b->setCursor(Qt::PointingHandCursor);
        b->setFont(systemFont(12, QFont::Normal));
        b->setStyleSheet(QStringLiteral("QPushButton { border: none; padding: 0px; color: %1; }")
                             .arg(brand().name()));
        b->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
        QObject::connect(b, &QPushButton::clicked, b, [this, action] { (this->*action)(); });
        return b;
    };
    const auto note = [this](const QString& text) {
        QLabel* label = wrapping(text, kNoteWidth);
        label->setFont(systemFont(11.5, QFont::Normal));
        LabelColors::setTextColor(label, LabelColors::secondary(label));
        return label;
    };
    // Return in a form's last field does the same as the form's button, so both ways pass the same
    // checks.
    const auto onReturn = [this](QLineEdit* edit, Action action) {
        QObject::connect(edit, &QLineEdit::returnPressed, edit, [this, action] { (this->*action)(); });
    };
    // Asks input methods not to show, remember or suggest what is typed. The masking on screen
    // comes separately, from the echo mode that field() sets.
    const Qt::InputMethodHints secret = Qt::ImhHiddenText | Qt::ImhSensitiveData | Qt::ImhNoPredictiveText;

    // Sign in.
    signInBox = box(10, true);
    loginEmail = field(kExampleEmail, Qt::ImhEmailCharactersOnly | Qt::ImhNoAutoUppercase, false);
    loginPassword = field(QStringLiteral("Password"), secret, true);
    onReturn(loginPassword, &ControlWindowController::signInWithPassword);
    loginButton = button(QStringLiteral("Sign in"), &ControlWindowController::signInWithPassword);
    add(signInBox, title(QStringLiteral("Sign in to Parlora")));
    add(signInBox, labelled(QStringLiteral("Email"), loginEmail));
    add(signInBox, labelled(QStringLiteral("Password"), loginPassword));
    add(signInBox, row(12, {loginButton, link(QStringLiteral("Forgot password?"), &ControlWindowController::showForgot)}));
    add(signInBox, row(4, {textLabel(QStringLiteral("New to Parlora?"), 12),
                           link(QStringLiteral("Create an account"), &ControlWindowController::showSignUp)}));

    // Create an account.
    signUpBox = box(9, false);
    signupName = field(QStringLiteral("Your full name"), Qt::ImhNone, false);
    signupEmail = field(kExampleEmail, Qt::ImhEmailCharactersOnly | Qt::ImhNoAutoUppercase, false);
    signupPhone = field(kExamplePhone, Qt::ImhDialableCharactersOnly, false, 200);
    signupPassword = field(QStringLiteral("At least 8 characters"), secret, true);
    onReturn(signupPassword, &ControlWindowController::createAccount);
    signupButton = button(QStringLiteral("Create account"), &ControlWindowController::createAccount);
    add(signUpBox, title(QStringLiteral("Create your Parlora account")));
    add(signUpBox, note(QStringLiteral("Free to start: 30 minutes of transcription every week and a 10-minute AI "
                                       "trial. We email a code to confirm your address.")));
    add(signUpBox, labelled(QStringLiteral("Name"), signupName));
    add(signUpBox, labelled(QStringLiteral("Email"), signupEmail));
    add(signUpBox, labelled(QStringLiteral("Mobile number"), signupPhone));
    add(signUpBox, labelled(QStringLiteral("Password"), signupPassword));
    add(signUpBox, signupButton);
    add(signUpBox, row(4, {textLabel(QStringLiteral("Already have an account?"), 12),
                           link(QStringLiteral("Sign in"), &ControlWindowController::showSignInForm)}));

    // Reset the password.
    forgotBox = box(10, false);
    forgotEmail = field(kExampleEmail, Qt::ImhEmailCharactersOnly | Qt::ImhNoAutoUppercase, false);
    onReturn(forgotEmail, &ControlWindowController::sendResetCode);
    forgotButton = button(QStringLiteral("Email me a code"), &ControlWindowController::sendResetCode);
    add(forgotBox, title(QStringLiteral("Reset your password")));
    add(forgotBox, note(QStringLiteral("We'll email you a code to choose a new password.")));
    add(forgotBox, labelled(QStringLiteral("Email"), forgotEmail));
    add(forgotBox, forgotButton);
    add(forgotBox, link(QStringLiteral("Back to sign in"), &ControlWindowController::showSignInForm));

    // Confirm a code.
    codeBox = box(10, false);
    codeSentLabel = textLabel(QStringLiteral("Enter the code we sent"), 12);
    codeSentLabel->setWordWrap(true);
    codeSentLabel->setFixedWidth(kNoteWidth);
    // The digits hint only picks a keyboard and blocks no other characters. confirmCode()
    // therefore takes the digits out itself, and a code pasted as "123 456" works.
    codeField = field(QStringLiteral("6-digit code"), Qt::ImhDigitsOnly | Qt::ImhNoPredictiveText, false, 140);
    // Digits of one width, so the code reads in even columns.
    codeField->setFont(monospacedSystemFont(15, QFont::Medium));
    onReturn(codeField, &ControlWindowController::confirmCode);
    newPassword = field(QStringLiteral("At least 8 characters"), secret, true);
    onReturn(newPassword, &ControlWindowController::confirmCode);
    // The row is kept as a member because showAccountMode() shows it only for a password reset;
    // when confirming a new account it stays hidden.
    newPasswordRow = labelled(QStringLiteral("New password"), newPassword);
    verifyButton = button(QStringLiteral("Confirm"), &ControlWindowController::confirmCode);
    add(codeBox, codeSentLabel);
    add(codeBox, codeField);
    add(codeBox, newPasswordRow);
    add(codeBox, verifyButton);
    add(codeBox, row(6, {smallButton(QStringLiteral("Start over"), &ControlWindowController::showSignInForm),
                         smallButton(QStringLiteral("Send again"), &ControlWindowController::sendAgain)}));
    add(codeBox, note(QStringLiteral("The code works for 10 minutes. Check your spam folder if it hasn't arrived.")));

    // Signed in.
    signedInBox = box(8, false);
    whoLabel = textLabel(QString(), 11.5);
    LabelColors::setTextColor(whoLabel, LabelColors::secondary(whoLabel));
    planLine = new QLabel;
    planLine->setFont(systemFont(15, QFont::DemiBold));
    creditsLine = textLabel(QString(), 12);
    meetingButton = button(QStringLiteral("Start AI meeting"), &ControlWindowController::startMeeting);
    add(signedInBox, whoLabel);
    add(signedInBox, planLine);
    add(signedInBox, creditsLine);
    add(signedInBox, row(8, {meetingButton,
                             button(QStringLiteral("Buy a plan\u2026"), &ControlWindowController::openAccount),
                             button(QStringLiteral("Sign out"), &ControlWindowController::signOut)}));
    add(signedInBox, wrapping(QStringLiteral("To change your name, email or password, go to ") + kAccountPage +
                                  QStringLiteral("."),
                              kNoteWidth));

    // One line below all the boxes serves every form and the signed-in box. It shows error texts
    // handed in from outside and is therefore fixed to plain text: a "<" in them appears as typed
    // and is not read as markup.
    accountMessage = new QLabel;
    accountMessage->setWordWrap(true);
    accountMessage->setFixedWidth(kNoteWidth);
    accountMessage->setFont(systemFont(11.5, QFont::Normal));
    accountMessage->setTextFormat(Qt::PlainText);
    LabelColors::setTextColor(accountMessage, LabelColors::secondary(accountMessage));

    // All five boxes sit in the same column, and only their visibility decides which one is seen.
    // showAccountMode() switches among the four forms, while paintAccountTab() switches between
    // the forms and the signed-in box.
    auto* pane = box(12, true);
    for (QWidget* view : {signInBox, signUpBox, forgotBox, codeBox, signedInBox})
        add(pane, view);
    add(pane, accountMessage);
    return pane;
}

// Passes one account report on to every part of the window that shows it. Each widget is tested
// first, so a report may arrive before its tab has been built. The state is stored as well, since
// startMeeting(), showAccountTab() and the answer handler in account() read it later.
void ControlWindowController::setAccount(const AccountState& state)
{
    assertMainThread();
    // 1: the header badge.
    QString badge;
    // A valid account shows its plan, or "Free" when it has no plan name. "Offline" needs an
    // account that is signed in but not valid; everything else reads "Signed out".
    if (state.valid)
        badge = state.planName.value_or(QStringLiteral("Free"));
    else if (state.signedIn && state.offline)
        badge = QStringLiteral("Offline");
    else
        badge = QStringLiteral("Signed out");
    if (planBadge)
        planBadge->setText(QStringLiteral("  ") + badge + QStringLiteral("  "));
    // 2: the header's sign-in button.
    if (signInButton)
        signInButton->setVisible(!state.signedIn);
    // 3: the tab.
    accountState = state;
    paintAccountTab(state);
    // 4: the Plans tab.
    if (accountSummary)
        accountSummary->setText(state.summary());
    // 5: the Auto AI line, while no AI catalog has arrived, and afterwards
    // while it shows an account line: the hub sends its catalog before the
    // sign-in, and a stale sign-in hint would stay.
    if (aiStatusLabel && (!(aiState && !aiState->catalog.isEmpty()) || aiLineFromAccount)) {
        // Once set, the flag keeps later account reports coming through even when a catalog has
        // arrived, as long as the line still shows account text.
        aiLineFromAccount = true;
        aiStatusLabel->setText(state.aiLine());
        // The line is in the quiet secondary colour only while a valid account has a meeting
        // running; in every other state it is orange.
        const bool running = state.valid && state.meetingEndsAt.has_value();
        LabelColors::setTextColor(aiStatusLabel,
                                  running ? LabelColors::secondary(aiStatusLabel) : SystemColors::orange());
        aiStatusLabel->update();
    }
}

void ControlWindowController::paintAccountTab(const AccountState& state)
{
    // The boxes exist only after buildAccountPane(), so an earlier report leaves nothing to paint.
    if (!signedInBox)
        return;
    if (state.signedIn) {
        // The forms are hidden without touching `accountMode`. Their fields keep what was typed;
        // clearing passwords and codes is left to handleSignIn().
        for (QWidget* form : {signInBox, signUpBox, forgotBox, codeBox})
            form->hide();
        signedInBox->show();
        QStringList who;
        if (state.name)
            who << *state.name;
        if (state.email)
            who << (state.name ? QStringLiteral("(") + *state.email + QStringLiteral(")") : *state.email);
        whoLabel->setText(who.isEmpty() ? QStringLiteral("Signed in")
                                        : QStringLiteral("Signed in as ") + who.join(QLatin1Char(' ')));
        planLine->setText(state.summary());
        creditsLine->setText(state.creditsLine());
        const bool running = state.meetingEndsAt.has_value();
        // Enabled state and caption are separate: the button is also disabled when no meeting runs
        // but the account may not start one, and it then still reads "Start AI meeting".
        meetingButton->setEnabled(meetingAllowed(state));
        meetingButton->setText(running ? QStringLiteral("AI meeting running") : QStringLiteral("Start AI meeting"));
        return;
    }
    // isVisibleTo() tells whether the box itself is switched on, even when another tab is in front
    // or the window is hidden, where isVisible() would be false. The block therefore runs once, on
    // the change from signed in to signed out. Repeated signed-out reports don't enter it, so they
    // neither change the form in use nor clear its message.
    if (signedInBox->isVisibleTo(signedInBox->parentWidget())) {
        signedInBox->hide();
        showAccountMode(AccountMode::signIn);
        // The message has to come after showAccountMode(), which empties the line. It is written
        // again only when the answer to the user's own sign-out came before this report; a session
        // that ended in another way gets no such message.
        if (signOutAnswered)
            setMessage(accountMessage, QStringLiteral("You are signed out."), LabelColors::secondary(accountMessage));
    }
    // Reset at every signed-out report, so that the flag can't carry over to the end of a later
    // session.
    signOutAnswered = false;
}

void ControlWindowController::showAccountTab()
{
    assertMainThread();
    selectTab(QStringLiteral("account"));
    // For a signed-in account no form may be opened, as it would appear together with the
    // signed-in box.
    if (!accountState || !accountState->signedIn)
        showAccountMode(accountMode);
}

// Shows exactly one form, empties the message line and puts the cursor into the form's first
// field. A caller that wants a message must set it after this call. Before the pane is built only
// the mode is remembered.
void ControlWindowController::showAccountMode(AccountMode mode)
{
    assertMainThread();
    accountMode = mode;
    if (!signInBox)
        return;
    signInBox->setVisible(mode == AccountMode::signIn);
    signUpBox->setVisible(mode == AccountMode::signUp);
    forgotBox->setVisible(mode == AccountMode::forgot);
    codeBox->setVisible(mode == AccountMode::code);
    // Follows the purpose of the code and not the mode, so codeSent() must set `codePurpose`
    // before it switches here. In the other modes the setting has no visible effect, because the
    // row lies inside the hidden code box.
    newPasswordRow->setVisible(codePurpose == QLatin1String("reset"));
    setMessage(accountMessage, QString(), LabelColors::secondary(accountMessage));
    QLineEdit* first = nullptr;
    // Every mode needs a case here: `first` is used without a test, so a new mode without its
    // field would lead to a null pointer.
    switch (mode) {
    case AccountMode::signIn: first = loginEmail; break;
    case AccountMode::signUp: first = signupName; break;
    case AccountMode::forgot: first = forgotEmail; break;
    case AccountMode::code: first = codeField; break;
    }
    first->setFocus(Qt::OtherFocusReason);
}

// Sends one request to the delegate and brings its answer back to the form. `busy` is the button
// to disable meanwhile and may be null, as for signing out. On an error the text goes to the
// message line in red and `done` is not called, so `done` handles success only.
void ControlWindowController::account(const QString& action, const QJsonObject& body, QPushButton* busy,
                                      std::function<void(const QJsonObject&)> done)
{
    if (busy)
        busy->setEnabled(false);
    if (!delegate)
        return;
    // The answer can come after the window is gone. The weak pointer tells whether this controller
    // still exists, and the QPointer turns null when the button is deleted.
    std::weak_ptr<bool> weak = alive;
    QPointer<QPushButton> button(busy);
    delegate->controlDidRequestAccountAction(
        action, body,
        [this, weak, button, done = std::move(done)](const std::optional<QJsonObject>& answer,
                                                     const std::optional<QString>& error) {
            assertMainThread();
            // The button is reached through its own guard and needs nothing of the controller, so
            // it can come before the test for the controller. Every line below that test uses
            // members.
            if (button)
                button->setEnabled(true);
            if (weak.expired())
                return;
            // The hub may have reported the account before this answer came:
            // the meeting button keeps what that report allows.
            if (button && button == meetingButton && accountState && accountState->signedIn)
                meetingButton->setEnabled(meetingAllowed(*accountState));
            if (error) {
                setMessage(accountMessage, *error, SystemColors::red());
                return;
            }
            // A successful answer without a body reaches `done` as an empty object, so handlers
            // needn't tell the two apart.
            done(answer.value_or(QJsonObject()));
        });
}

// --- the forms ----------------------------------------------------------------

void ControlWindowController::showSignInForm()
{
    assertMainThread();
    // Starting over leaves no old code behind.
    codeField->clear();
    newPassword->clear();
    showAccountMode(AccountMode::signIn);
}

void ControlWindowController::showSignUp()
{
    assertMainThread();
    showAccountMode(AccountMode::signUp);
}

void ControlWindowController::showForgot()
{
    assertMainThread();
    // The address from the sign-in form is copied only into an empty field, so one typed here
    // earlier is kept. It is copied as typed; sendResetCode() does the trimming.
    if (forgotEmail->text().isEmpty())
        forgotEmail->setText(loginEmail->text());
    showAccountMode(AccountMode::forgot);
}

// --- the requests -------------------------------------------------------------

void ControlWindowController::signInWithPassword()
{
    assertMainThread();
    const QString email = trimmed(loginEmail);
    // Only the presence of an @ is tested, to catch an empty or plainly wrong field before a
    // request is made.
    if (!email.contains(QLatin1Char('@')))
        return setMessage(accountMessage, QStringLiteral("Enter your email address."), SystemColors::red());
    // The password is taken exactly as typed, unlike the email, because spaces at its ends can be
    // part of it.
    const QString password = loginPassword->text();
    if (password.isEmpty())
        return setMessage(accountMessage, QStringLiteral("Enter your password."), SystemColors::red());
    // The progress text is set before the request, so that it can't overwrite the message of an
    // answer that comes back at once. The other requests keep the same order.
    setMessage(accountMessage, QStringLiteral("Signing in\u2026"), LabelColors::secondary(accountMessage));
    account(QStringLiteral("login"), {{QStringLiteral("email"), email}, {QStringLiteral("password"), password}},
            loginButton, [this](const QJsonObject& answer) { handleSignIn(answer); });
}

// Checks the fields from top to bottom and stops at the first that fails, so the message line
// names one problem at a time. No request is sent until all four pass.
void ControlWindowController::createAccount()
{
    assertMainThread();
    const QString name = trimmed(signupName);
    if (characterCount(name) < 2)
        return setMessage(accountMessage, QStringLiteral("Enter your name."), SystemColors::red());
    const QString email = trimmed(signupEmail);
    if (!email.contains(QLatin1Char('@')))
        return setMessage(accountMessage, QStringLiteral("Enter your email address."), SystemColors::red());
    const QString phone = trimmed(signupPhone);
    // Only digits count towards the minimum: "98765 43210" has 10 and passes, "12345 67" has 7 and
    // is refused. The digits are used for this test alone; the number is sent as typed, without
    // outer spaces.
    if (digitsOf(phone).size() < 8)
        return setMessage(accountMessage, QStringLiteral("Enter your mobile number."), SystemColors::red());
    const QString password = signupPassword->text();
    // Counted in characters as the user sees them, so an accented letter or an emoji counts as
    // one.
    if (characterCount(password) < 8)
        return setMessage(accountMessage, QStringLiteral("Use at least 8 characters for your password."),
                          SystemColors::red());
    setMessage(accountMessage, QStringLiteral("Sending a code to your email\u2026"),
               LabelColors::secondary(accountMessage));
    // The email is captured by value: the code belongs to the address that was sent, whatever the
    // field holds by the time the answer arrives.
    account(QStringLiteral("signup"),
            {{QStringLiteral("name"), name},
             {QStringLiteral("email"), email},
             {QStringLiteral("phone"), phone},
             {QStringLiteral("password"), password}},
            signupButton, [this, email](const QJsonObject&) { codeSent(email, QStringLiteral("signup")); });
}

void ControlWindowController::sendResetCode()
{
    assertMainThread();
    const QString email = trimmed(forgotEmail);
    if (!email.contains(QLatin1Char('@')))
        return setMessage(accountMessage, QStringLiteral("Enter your email address."), SystemColors::red());
    setMessage(accountMessage, QStringLiteral("Sending\u2026"), LabelColors::secondary(accountMessage));
    account(QStringLiteral("reset-start"), {{QStringLiteral("email"), email}}, forgotButton,
            [this, email](const QJsonObject&) { codeSent(email, QStringLiteral("reset")); });
}

// Repeats the request that led to the code form, chosen by `codePurpose`, with all its checks.
// After success codeSent() opens the code form again.
void ControlWindowController::sendAgain()
{
    assertMainThread();
    if (codePurpose == QLatin1String("reset")) {
        // sendResetCode() reads the address from the field, so the address that the first code
        // went to is put back there first.
        forgotEmail->setText(pendingEmail);
        sendResetCode();
    } else {
        // The sign-up fields are only hidden and still hold their values, the password included,
        // because only handleSignIn() clears that one. This is why the password must not be
        // cleared when the first code is sent.
        createAccount();
    }
}

void ControlWindowController::confirmCode()
{
    assertMainThread();
    // "123 456" becomes "123456" and passes; "12345" has five digits and is refused without a
    // request.
    const QString code = digitsOf(codeField->text());
    if (code.size() != 6)
        return setMessage(accountMessage, QStringLiteral("Enter the 6-digit code from the email."),
                          SystemColors::red());
    // Both purposes use the same request. A reset differs only in the new password added to the
    // body, which has to meet the same minimum of 8 characters as at sign-up.
    const bool reset = codePurpose == QLatin1String("reset");
    QJsonObject body{{QStringLiteral("email"), pendingEmail}, {QStringLiteral("code"), code}};
    if (reset) {
        const QString password = newPassword->text();
        if (characterCount(password) < 8)
            return setMessage(accountMessage, QStringLiteral("Use at least 8 characters for your new password."),
                              SystemColors::red());
        body.insert(QStringLiteral("password"), password);
    }
    // After a refusal the code and password fields keep their text, so the user can correct one
    // digit and try again.
    setMessage(accountMessage, QStringLiteral("Checking\u2026"), LabelColors::secondary(accountMessage));
    account(QStringLiteral("login-verify"), body, verifyButton,
            [this](const QJsonObject& answer) { handleSignIn(answer); });
}

void ControlWindowController::signOut()
{
    assertMainThread();
    if (!confirm(window, QStringLiteral("Sign out of Parlora on this computer?"),
                 QStringLiteral("Transcription stops until you sign in again."), QStringLiteral("Sign out")))
        return;
    // The answer only writes the message. The change back to the sign-in form is made by
    // paintAccountTab() when the signed-out account is reported.
    account(QStringLiteral("logout"), {}, nullptr, [this](const QJsonObject&) {
        setMessage(accountMessage, QStringLiteral("You are signed out."), LabelColors::secondary(accountMessage));
        // The answer and the account report can come in either order. If the signed-in box is
        // still on, the report is yet to come and will empty the message line, so the flag asks
        // paintAccountTab() to write the text again. If the box is already off, the text just set
        // stays, and the flag must be false.
        signOutAnswered = signedInBox && signedInBox->isVisibleTo(signedInBox->parentWidget());
    });
}

void ControlWindowController::startMeeting()
{
    assertMainThread();
    if (!accountState || !accountState->valid)
        return;
    // This refers to the stored state, which setAccount() can replace while the alert below is
    // open, so `a` must not be used after confirm().
    const AccountState& a = *accountState;
    // The question is asked only when no meeting is running; with an end time set, the request
    // goes out without one.
    if (!a.meetingEndsAt) {
        // The trial is named only when nothing else could pay for the meeting. With the trial
        // available, no meetings left and 0 passes it is the trial; with 1 meeting left the text
        // speaks of a credit instead. A missing count is taken as 0.
        const bool trial = a.trialAvailable && a.meetingsLeft.value_or(0) == 0 && a.passes == 0;
        const QString informative =
            trial ? QStringLiteral("This uses your free 10-minute trial. Auto AI answers questions until it ends.")
                  : QStringLiteral("This uses one AI meeting credit. Auto AI answers questions for up to 2 hours.");
        if (!confirm(window, QStringLiteral("Start an AI meeting now?"), informative, QStringLiteral("Start meeting")))
            return;
    }
    setMessage(accountMessage, QStringLiteral("Starting\u2026"), LabelColors::secondary(accountMessage));
    // The button is passed as the busy one. When the answer comes, account() enables it and then
    // sets it again by meetingAllowed(), so a meeting already reported as running leaves it
    // disabled.
    account(QStringLiteral("start-meeting"), {}, meetingButton, [this](const QJsonObject&) {
        setMessage(accountMessage, QStringLiteral("AI meeting started. Switch to Auto AI on the Auto AI tab."),
                   LabelColors::secondary(accountMessage));
    });
}

// Runs after a password sign-in and after a confirmed code. The answer's content isn't used: the
// signed-in box appears through setAccount().
void ControlWindowController::handleSignIn(const QJsonObject& /*answer*/)
{
    // Passwords and the code are cleared in all forms, whichever one was used, so that none is
    // left behind for the next sign-out. Names, emails and the phone number stay.
    for (QLineEdit* f : {loginPassword, signupPassword, newPassword, codeField})
        f->clear();
    // The mode is set directly and not through showAccountMode(): that would show the sign-in
    // form, next to the signed-in box if the account report has already arrived.
    accountMode = AccountMode::signIn;
    setMessage(accountMessage, QString(), LabelColors::secondary(accountMessage));
}

// The purpose is "signup" or "reset" and steers three later steps: whether the new password row
// shows, what confirmCode() sends and what sendAgain() repeats. Address and purpose are stored
// before the form is shown, since showAccountMode() already reads the purpose.
void ControlWindowController::codeSent(const QString& email, const QString& purpose)
{
    pendingEmail = email;
    codePurpose = purpose;
    // The text for a reset leaves open whether the address has an account, while the one for a
    // sign-up can say plainly that a code was sent.
    codeSentLabel->setText(purpose == QLatin1String("reset")
                               ? QStringLiteral("If ") + email +
                                     QStringLiteral(" has an account, we sent it a code. Enter it and choose a new password.")
                               : QStringLiteral("We sent a code to ") + email +
                                     QStringLiteral(". Enter it to finish creating your account."));
    showAccountMode(AccountMode::code);
    // Set last, because showAccountMode() has just emptied the line.
    setMessage(accountMessage, QStringLiteral("Code sent."), LabelColors::secondary(accountMessage));
}
