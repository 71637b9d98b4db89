// The Account tab and the Auto AI status line, driven through their real
// widgets; the delegate records each account request and answers it when the
// test says so.
#include "ControlWindowController.h"
#include "SystemColors.h"
#include "ViewBuilders.h"
#include "control_delegate.h"

#include <QApplication>
#include <QFontInfo>
#include <QJsonDocument>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QTest>
#include <QTimer>

#include <gtest/gtest.h>

#include <memory>

namespace {

// One account request, held until the test answers it. The completion takes the service's answer
// and an error text; no error text means success, whether or not there is an answer object.
struct Request {
    QString action;
    QJsonObject body;
    ControlWindowDelegate::AccountCompletion completion;
};

// Nothing is answered on its own, so the window stays in its waiting state until a test calls the
// stored completion. That lets tests look at progress texts and disabled buttons, and choose
// whether an answer or an account report comes first.
class RecordingDelegate : public IgnoringControlDelegate {
public:
    QList<Request> requests;
    // Counts requests to open the Account page, which Layout checks through the button beside the
    // AI status line.
    int accountPages = 0;

    void controlDidRequestAccount() override { ++accountPages; }
    void controlDidRequestAccountAction(const QString& action, const QJsonObject& body,
                                        AccountCompletion completion) override
    {
        requests.append({action, body, std::move(completion)});
    }
};

// QJsonObject keeps its keys sorted, so expected bodies list them alphabetically whatever order
// the window inserted them in: code, email, password.
QString bodyText(const QJsonObject& body)
{
    return QString::fromUtf8(QJsonDocument(body).toJson(QJsonDocument::Compact));
}

// Unlike a checked parse, malformed JSON is not reported here: it turns into an empty object and
// so into a signed-out account.
AccountState accountFrom(const char* json)
{
    return *AccountState::fromJSON(QJsonDocument::fromJson(json).object());
}

// What an alert showed, and the button the test pressed in it.
struct AlertSeen {
    // These members stay empty if no alert was open when the timer fired, so the checks on the
    // wording then fail.
    QString text;
    QString informative;
    QStringList buttons;
};

// Each test gets a new window, locked as before a sign-in, and drives it with mouse and key
// events. Account reports are passed in with setAccount, as the hub's would be, and requests come
// out in the delegate.
class AccountTab : public ::testing::Test {
protected:
    void SetUp() override
    {
        control = std::make_unique<ControlWindowController>();
        control->delegate = &delegate;
        control->show();
        control->setLocked(true);
    }

    // Finds a button by its title, passing over those on forms that are hidden at the moment.
    // Visibility is judged relative to the root, so the root itself need not be on screen. The
    // `within` argument narrows the search to one box. A miss records a failure and returns null.
    QPushButton* button(const QString& title, QWidget* within = nullptr)
    {
        QWidget* root = within ? within : static_cast<QWidget*>(control->window);
        for (QPushButton* b : root->findChildren<QPushButton*>()) {
            if (b->text() == title && b->isVisibleTo(root))
                return b;
        }
        ADD_FAILURE() << "no visible button " << title.toStdString();
        return nullptr;
    }

    void click(const QString& title, QWidget* within = nullptr)
    {
        // A missing button has already been recorded as a failure, so the click is just skipped
        // and the test goes on to its own checks.
        if (QPushButton* b = button(title, within))
            QTest::mouseClick(b, Qt::LeftButton);
    }

    void type(QLineEdit* field, const QString& text)
    {
        // Typing adds to what is there, and the tables below fill the same fields again and again,
        // so the old text goes first.
        field->clear();
        QTest::keyClicks(field, text);
    }

    // Answers the next alert with the button titled `press`.
    std::shared_ptr<AlertSeen> answerAlert(const QString& press)
    {
        // Shared by the caller and the timer's callback, because the caller reads it after the
        // alert has closed.
        auto seen = std::make_shared<AlertSeen>();
        // Must be set up before the click that opens the alert: that click does not return while
        // the alert is up. The zero timer fires inside the alert's own event loop, when the box is
        // the active modal widget.
        QTimer::singleShot(0, [seen, press] {
            auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
            if (!box)
                return;
            seen->text = box->text();
            seen->informative = box->informativeText();
            // The loop goes on after the click so that every title is recorded. The alert's event
            // loop cannot end before this callback returns, so the box is still there.
            for (QAbstractButton* b : box->buttons()) {
                seen->buttons << b->text();
                if (b->text() == press)
                    b->click();
            }
        });
        return seen;
    }

    QString message() const { return control->accountMessage->text(); }
    // Reads the palette entry a QLabel draws its text with, which tells red errors from progress
    // texts in the secondary colour.
    QColor messageColor() const
    {
        return control->accountMessage->palette().color(QPalette::WindowText);
    }
    // isHidden() looks at the widget's own state, not at its ancestors, so a box counts as shown
    // even when the window or its tab is not visible.
    bool shown(QWidget* w) const { return !w->isHidden(); }

    // Declared before the window, which holds a plain pointer to it: members are destroyed in
    // reverse order, so the delegate outlives the window.
    RecordingDelegate delegate;
    std::unique_ptr<ControlWindowController> control;
};

// The state of a locked window before any account report. A sign-up is the default purpose of a
// code, and the AI line already carries the sign-in hint in orange.
TEST_F(AccountTab, StartsOnTheSignInForm)
{
    EXPECT_TRUE(shown(control->signInBox));
    for (QWidget* w : {control->signUpBox, control->forgotBox, control->codeBox, control->signedInBox})
        EXPECT_FALSE(shown(w));
    EXPECT_EQ(control->accountMode, ControlWindowController::AccountMode::signIn);
    EXPECT_EQ(control->codePurpose, "signup");
    EXPECT_EQ(control->tabView->selectedIdentifier().toString(), "account");
    EXPECT_EQ(control->aiStatusLabel->text(), "Sign in to use Auto AI");
    EXPECT_EQ(control->aiStatusLabel->palette().color(QPalette::WindowText), SystemColors::orange());
}

// Drives the three forms through their buttons. A bad value must give a red message and no
// request; good values must give exactly one request with the expected body.
TEST_F(AccountTab, ChecksComeFirstAndTheFirstFailureWins)
{
    struct Case {
        QString form;   // "signIn", "signUp", "forgot"
        QStringList values;
        QString expected;  // a message, or the request's compact JSON after "=> "
    };
    const QString longPw = QStringLiteral("pass word");
    // Fields are checked from top to bottom: the second sign-up row has both a bad address and a
    // short password, and the address is reported. Names, addresses and numbers are trimmed,
    // passwords are not: "  8 chars" passes with nine characters, though trimmed it would have
    // seven. A one-letter name and a number with seven digits are refused.
    const QList<Case> cases = {
        {"signIn", {"alice.example.com", ""}, "Enter your email address."},
        {"signIn", {"  alice@example.com  ", ""}, "Enter your password."},
        {"signIn", {"  alice@example.com\t", "   "},
         R"(=> login {"email":"alice@example.com","password":"   "})"},
        {"signUp", {" A ", "a@b.c", "0123456789", longPw}, "Enter your name."},
        {"signUp", {"Al", "ab.c", "0123456789", "x"}, "Enter your email address."},
        {"signUp", {"Al", "a@b.c", "+46 701 23", longPw}, "Enter your mobile number."},
        {"signUp", {"Al", "a@b.c", " +46 70 123 45 67 ", "seven77"},
         "Use at least 8 characters for your password."},
        {"signUp", {" Al Bo ", " a@b.c ", " +46 70 123 45 67 ", "  8 chars"},
         R"(=> signup {"email":"a@b.c","name":"Al Bo","password":"  8 chars","phone":"+46 70 123 45 67"})"},
        {"forgot", {"nobody"}, "Enter your email address."},
        {"forgot", {" r@x.y "}, R"(=> reset-start {"email":"r@x.y"})"},
    };
    for (const Case& c : cases) {
        // Each row starts from the sign-in form, because the buttons leading to the other two
        // forms are looked up there.
        control->showSignInForm();
        QList<QLineEdit*> fields;
        QString go;
        if (c.form == "signIn") {
            fields = {control->loginEmail, control->loginPassword};
            go = "Sign in";
        } else if (c.form == "signUp") {
            click("Create an account");
            fields = {control->signupName, control->signupEmail, control->signupPhone, control->signupPassword};
            go = "Create account";
        } else {
            click("Forgot password?");
            fields = {control->forgotEmail};
            go = "Email me a code";
        }
        // The values stand in the same order as the fields of their form.
        for (int i = 0; i < fields.size(); ++i)
            type(fields[i], c.values[i]);
        // Requests pile up over the rows, so each row looks at the growth and not at the total.
        const qsizetype before = delegate.requests.size();
        click(go);
        const QString where = c.form + " " + c.values.join('|');
        if (c.expected.startsWith("=> ")) {
            // Fatal on purpose: the next line takes the last request, which would be wrong or
            // missing if none was sent.
            ASSERT_EQ(delegate.requests.size(), before + 1) << where.toStdString();
            const Request& r = delegate.requests.last();
            EXPECT_EQ("=> " + r.action + " " + bodyText(r.body), c.expected) << where.toStdString();
            EXPECT_EQ(messageColor(), LabelColors::secondary(control->accountMessage));
            // The answer is an error because a success of signup or reset-start would open the
            // code form.
            r.completion(std::nullopt, QStringLiteral("x"));  // settle it
        } else {
            EXPECT_EQ(delegate.requests.size(), before) << where.toStdString();
            EXPECT_EQ(message(), c.expected) << where.toStdString();
            EXPECT_EQ(messageColor(), SystemColors::red()) << where.toStdString();
        }
    }
}

// Follows one failed and one successful sign-in: the button is off while a request is pending, an
// error gives it back and keeps the password, and a success clears the password.
TEST_F(AccountTab, SignInShowsProgressThenTheServiceError)
{
    type(control->loginEmail, "a@b.c");
    type(control->loginPassword, "secret");
    QTest::keyClick(control->loginPassword, Qt::Key_Return);  // Return signs in
    ASSERT_EQ(delegate.requests.size(), 1);
    EXPECT_EQ(message(), "Signing in\u2026");
    EXPECT_FALSE(control->loginButton->isEnabled());
    // The answer carries both an object and an error text; the error text is what decides that the
    // sign-in failed.
    delegate.requests[0].completion(QJsonObject{{"message", "Email or password is incorrect."}},
                                    QStringLiteral("Email or password is incorrect."));
    EXPECT_TRUE(control->loginButton->isEnabled());
    EXPECT_EQ(message(), "Email or password is incorrect.");
    EXPECT_EQ(messageColor(), SystemColors::red());
    EXPECT_EQ(control->loginPassword->text(), "secret");  // left for a retry

    // Nothing is typed again, so this request also shows that the form was left ready for another
    // try.
    click("Sign in");
    ASSERT_EQ(delegate.requests.size(), 2);
    delegate.requests[1].completion(std::nullopt, std::nullopt);
    EXPECT_EQ(control->loginPassword->text(), "");
    EXPECT_EQ(message(), "");
    EXPECT_TRUE(shown(control->signInBox));  // until the hub reports the account
}

// From the create-account form through the emailed code to the end of the sign-up, with refused
// codes and a repeated sending on the way.
TEST_F(AccountTab, SignUpCodeFlow)
{
    click("Create an account");
    type(control->signupName, "Alice");
    type(control->signupEmail, "alice@example.com");
    type(control->signupPhone, "98765 43210");
    type(control->signupPassword, "long enough");
    QTest::keyClick(control->signupPassword, Qt::Key_Return);
    ASSERT_EQ(delegate.requests.size(), 1);
    EXPECT_EQ(message(), "Sending a code to your email\u2026");
    delegate.requests[0].completion(QJsonObject{{"ok", true}}, std::nullopt);

    EXPECT_TRUE(shown(control->codeBox));
    EXPECT_FALSE(shown(control->signUpBox));
    // A new password belongs to a reset only, so its row stays hidden here.
    EXPECT_FALSE(shown(control->newPasswordRow));
    EXPECT_EQ(control->codeSentLabel->text(),
              "We sent a code to alice@example.com. Enter it to finish creating your account.");
    EXPECT_EQ(message(), "Code sent.");

    // One digit too few, one too many, and a letter among the digits.
    const QStringList refused = {"12345", "1234567", "12a45"};
    for (const QString& code : refused) {
        type(control->codeField, code);
        click("Confirm");
        EXPECT_EQ(message(), "Enter the 6-digit code from the email.") << code.toStdString();
    }
    // Still just the sign-up itself: none of the refused codes was sent.
    EXPECT_EQ(delegate.requests.size(), 1);

    // Send again re-checks and re-sends the create-account form.
    control->signupPhone->setText("1234567");
    // The number now has seven digits, so the form's own check stops the sending, although the
    // form is no longer on screen.
    click("Send again");
    EXPECT_EQ(message(), "Enter your mobile number.");
    EXPECT_EQ(delegate.requests.size(), 1);
    control->signupPhone->setText("98765 43210");
    click("Send again");
    ASSERT_EQ(delegate.requests.size(), 2);
    EXPECT_EQ(delegate.requests[1].action, "signup");
    delegate.requests[1].completion(std::nullopt, std::nullopt);

    // Spaces are dropped wherever they stand, so this is sent as 123456.
    type(control->codeField, " 12 34 56 ");
    control->newPassword->setText("short");  // not read for a sign-up code
    QTest::keyClick(control->codeField, Qt::Key_Return);
    ASSERT_EQ(delegate.requests.size(), 3);
    EXPECT_EQ(delegate.requests[2].action, "login-verify");
    // No password in the body: "short" was neither checked nor sent.
    EXPECT_EQ(bodyText(delegate.requests[2].body), R"({"code":"123456","email":"alice@example.com"})");
    EXPECT_EQ(message(), "Checking\u2026");
    EXPECT_FALSE(control->verifyButton->isEnabled());
    delegate.requests[2].completion(std::nullopt, std::nullopt);
    EXPECT_TRUE(control->verifyButton->isEnabled());
    EXPECT_EQ(control->codeField->text(), "");
    EXPECT_EQ(control->signupPassword->text(), "");
    // The mode goes back to signIn while the code box is still displayed, so the two differ here
    // for a while.
    EXPECT_EQ(control->accountMode, ControlWindowController::AccountMode::signIn);
    EXPECT_TRUE(shown(control->codeBox));  // the form on screen stays
}

// The same code form used for a reset: it now also asks for a new password and sends it along with
// the code.
TEST_F(AccountTab, ResetCodeFlow)
{
    type(control->loginEmail, "bob@example.com");
    click("Forgot password?");
    EXPECT_TRUE(shown(control->forgotBox));
    // The address typed on the sign-in form is carried over, so Return can send it without more
    // typing.
    EXPECT_EQ(control->forgotEmail->text(), "bob@example.com");
    QTest::keyClick(control->forgotEmail, Qt::Key_Return);
    ASSERT_EQ(delegate.requests.size(), 1);
    EXPECT_EQ(message(), "Sending\u2026");
    delegate.requests[0].completion(std::nullopt, std::nullopt);
    EXPECT_EQ(control->codePurpose, "reset");
    EXPECT_TRUE(shown(control->newPasswordRow));
    // The wording holds whether or not the address has an account, and so confirms neither.
    EXPECT_EQ(control->codeSentLabel->text(),
              "If bob@example.com has an account, we sent it a code. Enter it and choose a new password.");

    type(control->codeField, "654321");
    // Seven characters, one below the limit; the password tried next has exactly eight and is
    // accepted.
    type(control->newPassword, "seven77");
    click("Confirm");
    EXPECT_EQ(message(), "Use at least 8 characters for your new password.");
    EXPECT_EQ(delegate.requests.size(), 1);
    type(control->newPassword, "eight888");
    click("Confirm");
    ASSERT_EQ(delegate.requests.size(), 2);
    EXPECT_EQ(bodyText(delegate.requests[1].body),
              R"({"code":"654321","email":"bob@example.com","password":"eight888"})");
    // After a refused code the new password stays in its field, so only the code has to be
    // corrected.
    delegate.requests[1].completion(std::nullopt, QStringLiteral("That code is not right."));
    EXPECT_EQ(message(), "That code is not right.");
    EXPECT_EQ(control->newPassword->text(), "eight888");

    // Send again goes to the address the code went to.
    control->forgotEmail->setText("changed@example.com");
    // The field was changed after the first sending, yet the request must still carry the first
    // address. A sign-up differs: there the form is read again.
    click("Send again");
    ASSERT_EQ(delegate.requests.size(), 3);
    EXPECT_EQ(bodyText(delegate.requests[2].body), R"({"email":"bob@example.com"})");
}

// One window takes a series of reports, as it would over a session, so each report must also
// remove what the one before had written.
TEST_F(AccountTab, SignedInBoxAndForms)
{
    struct Case {
        const char* json;
        const char* who;
        const char* badge;
    };
    // The name comes first with the address in brackets, either one stands alone, and with neither
    // the label says just "Signed in". The badge shows the plan only for a valid account and Free
    // when no plan is named; signed in but neither valid nor offline, it reads "Signed out".
    const Case cases[] = {
        {R"({"signedIn":true,"valid":true,"name":"Ann","email":"a@b.c"})", "Signed in as Ann (a@b.c)", "  Free  "},
        {R"({"signedIn":true,"valid":true,"email":"a@b.c","planName":"Pro"})", "Signed in as a@b.c", "  Pro  "},
        {R"({"signedIn":true,"name":"Ann","offline":true})", "Signed in as Ann", "  Offline  "},
        {R"({"signedIn":true})", "Signed in", "  Signed out  "},
    };
    for (const Case& c : cases) {
        control->setAccount(accountFrom(c.json));
        EXPECT_TRUE(shown(control->signedInBox)) << c.json;
        EXPECT_FALSE(shown(control->signInBox)) << c.json;
        EXPECT_EQ(control->whoLabel->text(), c.who) << c.json;
        EXPECT_EQ(control->planBadge->text(), c.badge) << c.json;
        EXPECT_TRUE(control->signInButton->isHidden()) << c.json;
    }

    control->setAccount(accountFrom(R"({"signedIn":true,"valid":true,"transcribe":{"secondsLeft":1800},
        "credits":{"trialAvailable":true},"canStartMeeting":true})"));
    EXPECT_EQ(control->planLine->text(), "Free: 30 min of transcription left");
    EXPECT_EQ(control->creditsLine->text(), "Free 10-minute AI trial available");
    EXPECT_TRUE(control->meetingButton->isEnabled());
    EXPECT_EQ(control->meetingButton->text(), "Start AI meeting");
    EXPECT_EQ(control->aiStatusLabel->text(), "Start an AI meeting from Account when your call begins");
    EXPECT_EQ(control->aiStatusLabel->palette().color(QPalette::WindowText), SystemColors::orange());

    // A running meeting outweighs canStartMeeting: the button is disabled and renamed even though
    // the flag is still true.
    control->setAccount(accountFrom(R"({"signedIn":true,"valid":true,"meeting":{"endsAt":1.8e12},
        "canStartMeeting":true})"));
    EXPECT_FALSE(control->meetingButton->isEnabled());
    EXPECT_EQ(control->meetingButton->text(), "AI meeting running");
    EXPECT_TRUE(control->aiStatusLabel->text().startsWith("AI meeting running until "));
    // Orange marks a line that asks the user to do something; a running meeting is plain
    // information and gets the secondary colour.
    EXPECT_EQ(control->aiStatusLabel->palette().color(QPalette::WindowText),
              LabelColors::secondary(control->aiStatusLabel));

    // Signed out: back to the sign-in form; a second report leaves the form
    // the user has moved to, and what was typed.
    control->setAccount(accountFrom("{}"));
    EXPECT_FALSE(shown(control->signedInBox));
    EXPECT_TRUE(shown(control->signInBox));
    EXPECT_FALSE(control->signInButton->isHidden());
    EXPECT_EQ(control->planBadge->text(), "  Signed out  ");
    // Moves off the sign-in form and types, so that a needless reset by the next report would be
    // noticed.
    click("Create an account");
    type(control->signupName, "Half typed");
    control->setAccount(accountFrom(R"({"signedIn":false})"));
    EXPECT_TRUE(shown(control->signUpBox));
    EXPECT_EQ(control->signupName->text(), "Half typed");
}

// Names, addresses and plan names come from the hub: shown as they are,
// never as markup.
TEST_F(AccountTab, TextFromOutsideIsPlainText)
{
    // Each of the three texts carries tags that QLabel would take for rich text under its default
    // format, which guesses from the content.
    control->setAccount(accountFrom(R"({"signedIn":true,"valid":true,"name":"<b>Ann</b>",
        "email":"<img src=x>@b.c","planName":"<h1>Pro</h1>"})"));
    EXPECT_EQ(control->whoLabel->text(), "Signed in as <b>Ann</b> (<img src=x>@b.c)");
    // Goes through all labels of the window, not only the three filled here, so a label added
    // later is checked as well.
    for (QLabel* label : control->window->findChildren<QLabel*>()) {
        SCOPED_TRACE(label->text().toStdString());
        EXPECT_EQ(label->textFormat(), Qt::PlainText);
    }
    // Drawn as one line of text, not a heading.
    EXPECT_LT(control->planLine->sizeHint().height(), 2 * control->planLine->fontMetrics().height());
}

// A red message does not colour the progress texts that follow it.
TEST_F(AccountTab, ProgressAfterAnErrorIsInTheSecondaryColour)
{
    // A label of its own gives the colour to compare with, untouched by the red that the message
    // label has had.
    QLabel plain;
    const QColor secondary = LabelColors::secondary(&plain);
    // Both fields are empty, so this fails the address check and turns the message red.
    click("Sign in");
    // Fatal, because without a red message first the checks below would prove nothing.
    ASSERT_EQ(messageColor(), SystemColors::red());
    type(control->loginEmail, "a@b.c");
    type(control->loginPassword, "secret");
    click("Sign in");
    EXPECT_EQ(message(), "Signing in\u2026");
    EXPECT_EQ(messageColor(), secondary);
    // A second error makes the message red again before the other form is tried.
    delegate.requests[0].completion(std::nullopt, QStringLiteral("Email or password is incorrect."));
    click("Forgot password?");
    // The address was carried over from the sign-in form, so Return sends the request at once.
    QTest::keyClick(control->forgotEmail, Qt::Key_Return);
    EXPECT_EQ(message(), "Sending\u2026");
    EXPECT_EQ(messageColor(), secondary);
}

// The code field: even digits, digits of any script sent as ASCII, and no
// old code after Start over.
TEST_F(AccountTab, CodeFieldDigitsAndStartOver)
{
    // QFontInfo describes the font that is really used, which can differ from the one asked for.
    EXPECT_TRUE(QFontInfo(control->codeField->font()).fixedPitch());
    click("Forgot password?");
    type(control->forgotEmail, "bob@example.com");
    click("Email me a code");
    ASSERT_EQ(delegate.requests.size(), 1);
    delegate.requests[0].completion(std::nullopt, std::nullopt);
    ASSERT_TRUE(shown(control->codeBox));
    // A reset code is sent together with a new password, so a valid one must be in place before
    // Confirm can send anything.
    type(control->newPassword, "eight888");
    const QList<std::pair<QString, QString>> codes = {
        {QStringLiteral("\uFF11\uFF12\uFF13\uFF14\uFF15\uFF16"), "123456"},  // full-width
        {QStringLiteral("\u0666\u0665\u0664\u0663\u0662\u0661"), "654321"},  // Arabic-Indic
    };
    for (const auto& [typed, sent] : codes) {
        control->codeField->setText(typed);
        click("Confirm");
        ASSERT_FALSE(delegate.requests.isEmpty());
        // The two codes differ, and the first request had no code at all, so an old request left
        // at the end of the list cannot pass for a new one.
        EXPECT_EQ(delegate.requests.last().body.value("code").toString(), sent);
        // An error keeps the code form open for the next code.
        delegate.requests.last().completion(std::nullopt, QStringLiteral("That code is not right."));
    }
    click("Start over");
    EXPECT_TRUE(shown(control->signInBox));
    EXPECT_EQ(control->codeField->text(), "");
    EXPECT_EQ(control->newPassword->text(), "");
}

// Cancel must leave everything as it was; only the confirming button may send the logout.
TEST_F(AccountTab, SignOutAsksFirst)
{
    control->setAccount(accountFrom(R"({"signedIn":true,"valid":true})"));
    // A marker text: if Cancel cleared or replaced the message, the check below would notice.
    control->accountMessage->setText("before");
    auto seen = answerAlert("Cancel");
    // The search is limited to the signed-in box, so a button with the same title elsewhere in the
    // window cannot be taken.
    click("Sign out", control->signedInBox);
    EXPECT_EQ(seen->text, "Sign out of Parlora on this computer?");
    EXPECT_EQ(seen->informative, "Transcription stops until you sign in again.");
    EXPECT_EQ(seen->buttons, (QStringList{"Sign out", "Cancel"}));
    EXPECT_TRUE(delegate.requests.isEmpty());
    EXPECT_EQ(message(), "before");

    answerAlert("Sign out");
    click("Sign out", control->signedInBox);
    ASSERT_EQ(delegate.requests.size(), 1);
    EXPECT_EQ(delegate.requests[0].action, "logout");
    EXPECT_TRUE(delegate.requests[0].body.isEmpty());
    delegate.requests[0].completion(std::nullopt, std::nullopt);
    EXPECT_EQ(message(), "You are signed out.");
}

// The service's answer and the hub's signed-out report come independently, so both orders must end
// in the same message on the sign-in form.
TEST_F(AccountTab, SignedOutMessageStaysWhicheverComesFirstAnswerOrReport)
{
    for (const bool reportFirst : {true, false}) {
        SCOPED_TRACE(reportFirst ? "report first" : "answer first");
        // Both rounds share one window and one delegate; clearing the list lets each round find
        // its request at index 0.
        delegate.requests.clear();
        // Signs in again, which brings back the signed-in box with its Sign out button for the
        // second round.
        control->setAccount(accountFrom(R"({"signedIn":true,"valid":true})"));
        answerAlert("Sign out");
        click("Sign out", control->signedInBox);
        ASSERT_EQ(delegate.requests.size(), 1);
        if (reportFirst)
            control->setAccount(accountFrom(R"({"signedIn":false})"));
        delegate.requests[0].completion(std::nullopt, std::nullopt);
        if (!reportFirst)
            control->setAccount(accountFrom(R"({"signedIn":false})"));
        EXPECT_TRUE(shown(control->signInBox));
        EXPECT_EQ(message(), "You are signed out.");
        // A later signed-out report changes nothing on the form.
        control->setAccount(accountFrom(R"({"signedIn":false})"));
        EXPECT_EQ(message(), "You are signed out.");
    }
}

// The alert names what the meeting will cost. Credits go first: the trial is named only when there
// are neither meetings nor passes, so a trial with one meeting left reads as a credit.
TEST_F(AccountTab, StartMeetingAlertWording)
{
    const QString trial = "This uses your free 10-minute trial. Auto AI answers questions until it ends.";
    const QString credit = "This uses one AI meeting credit. Auto AI answers questions for up to 2 hours.";
    const std::pair<const char*, QString> cases[] = {
        {R"({"trialAvailable":true})", trial},
        {R"({"trialAvailable":true,"meetingsLeft":0,"passes":0})", trial},
        {R"({"trialAvailable":true,"meetingsLeft":1})", credit},
        {R"({"trialAvailable":true,"passes":1})", credit},
        {R"({"meetingsLeft":2})", credit},
    };
    for (const auto& [credits, informative] : cases) {
        // The literal ends right after the "credits" key; the row supplies that key's object and
        // the last brace closes the account.
        const QByteArray json = QByteArray(R"({"signedIn":true,"valid":true,"canStartMeeting":true,"credits":)") +
                                credits + "}";
        control->setAccount(accountFrom(json.constData()));
        auto seen = answerAlert("Cancel");
        click("Start AI meeting");
        EXPECT_EQ(seen->text, "Start an AI meeting now?") << credits;
        EXPECT_EQ(seen->informative, informative) << credits;
        EXPECT_EQ(seen->buttons, (QStringList{"Start meeting", "Cancel"}));
    }
    // Every alert in the loop was cancelled, so nothing may have been sent.
    EXPECT_TRUE(delegate.requests.isEmpty());

    // Starts with the loop's last account, which has two meetings left and no trial.
    answerAlert("Start meeting");
    click("Start AI meeting");
    ASSERT_EQ(delegate.requests.size(), 1);
    EXPECT_EQ(delegate.requests[0].action, "start-meeting");
    EXPECT_EQ(message(), "Starting\u2026");
    // Disabled while the answer is pending, so a second click cannot start another meeting.
    EXPECT_FALSE(control->meetingButton->isEnabled());
    delegate.requests[0].completion(std::nullopt, std::nullopt);
    EXPECT_EQ(message(), "AI meeting started. Switch to Auto AI on the Auto AI tab.");

    // Not valid: nothing happens at all.
    control->setAccount(accountFrom(R"({"signedIn":true,"offline":true})"));
    // Called directly, not through the button, so it is the method's own check that is tested. No
    // answer is prepared: an alert opened here would wait for good.
    control->startMeeting();
    EXPECT_EQ(delegate.requests.size(), 1);
}

// The hub may report the meeting before the start request is answered. The late answer must not
// bring the button back to its state from before the click.
TEST_F(AccountTab, AMeetingReportedBeforeTheAnswerKeepsTheButtonDisabled)
{
    control->setAccount(accountFrom(R"({"signedIn":true,"valid":true,"canStartMeeting":true,
        "credits":{"trialAvailable":true}})"));
    answerAlert("Start meeting");
    click("Start AI meeting");
    ASSERT_EQ(delegate.requests.size(), 1);
    // Arrives while the request is still open and leaves out canStartMeeting, so from here on the
    // account no longer allows a start.
    control->setAccount(accountFrom(R"({"signedIn":true,"valid":true,"meeting":{"endsAt":1.8e12}})"));
    delegate.requests[0].completion(std::nullopt, std::nullopt);
    EXPECT_FALSE(control->meetingButton->isEnabled());
    EXPECT_EQ(control->meetingButton->text(), "AI meeting running");

    // A failed start with the meeting still allowed leaves the button usable.
    control->setAccount(accountFrom(R"({"signedIn":true,"valid":true,"canStartMeeting":true})"));
    answerAlert("Start meeting");
    click("Start AI meeting");
    ASSERT_EQ(delegate.requests.size(), 2);
    delegate.requests[1].completion(std::nullopt, QStringLiteral("No AI meetings left."));
    // The opposite case: the request failed and the last report still allows a meeting, so the
    // button comes back.
    EXPECT_TRUE(control->meetingButton->isEnabled());
    EXPECT_EQ(message(), "No AI meetings left.");
}

// While the window is locked, choosing another tab leads back to the Account tab with a message
// that says why.
TEST_F(AccountTab, LockedTabsShowTheSignInMessage)
{
    control->tabView->setCurrentIndex(control->tabView->indexOf("phone"));
    EXPECT_EQ(control->tabView->selectedIdentifier().toString(), "account");
    EXPECT_EQ(message(), "Sign in or create an account to use Parlora.");
    control->showAccountTab();  // shows the form again, with an empty message
    EXPECT_EQ(message(), "");
    EXPECT_TRUE(shown(control->signInBox));
}

// A service can answer after the window was closed. The test passes if calling the completion does
// no harm; there is nothing left to compare.
TEST_F(AccountTab, ALateAnswerAfterTheWindowIsGone)
{
    type(control->loginEmail, "a@b.c");
    type(control->loginPassword, "pw");
    click("Sign in");
    ASSERT_EQ(delegate.requests.size(), 1);
    // The delegate lives on when the window is destroyed, and so does this copy of the completion.
    auto completion = delegate.requests[0].completion;
    control.reset();
    completion(std::nullopt, QStringLiteral("too late"));  // must not touch the gone window
}

// Several sources write the one status line: capture messages and the account. Whether a catalog
// has been stored decides if an account report may replace a message.
TEST(AutoAIStatus, MessagesAccountLinesAndTheCatalog)
{
    ControlWindowController control;
    QLabel* line = control.aiStatusLabel;
    control.setAIStatus(true, QStringLiteral("Listening to this computer"));
    // Without a text the last message stays, but the colour still follows the first argument and
    // turns orange.
    control.setAIStatus(false, std::nullopt);
    EXPECT_EQ(line->text(), "Listening to this computer");
    EXPECT_EQ(line->palette().color(QPalette::WindowText), SystemColors::orange());

    const AccountState start = accountFrom(R"({"valid":true,"canStartMeeting":true})");
    // No catalog is stored yet, so the account's line replaces the capture message.
    control.setAccount(start);
    EXPECT_EQ(line->text(), "Start an AI meeting from Account when your call begins");

    // A state without a catalog is not stored, and the account still writes the line.
    const auto empty = AIState::fromJSON(QJsonDocument::fromJson(R"({"provider":"claude"})").object());
    control.setAIState(*empty);
    EXPECT_FALSE(control.aiState);
    control.setAccount(accountFrom("{}"));
    EXPECT_EQ(line->text(), "Sign in to use Auto AI");

    const auto withCatalog = AIState::fromJSON(
        QJsonDocument::fromJson(R"({"provider":"claude","catalog":[{"id":"claude"}]})").object());
    control.setAIState(*withCatalog);
    // Fatal, because the next line dereferences the optional.
    ASSERT_TRUE(control.aiState);
    EXPECT_EQ(*control.aiState, *withCatalog);
    control.setAIState(*empty);  // the stored state stays
    EXPECT_EQ(*control.aiState, *withCatalog);
    // The catalog came before the sign-in: the account's line replaces the
    // sign-in hint all the same.
    control.setAccount(start);
    // What stood there was the sign-in hint, not a capture message, so it gives way even with the
    // catalog stored.
    EXPECT_EQ(line->text(), "Start an AI meeting from Account when your call begins");
    control.setAIStatus(false, QStringLiteral("Capture stopped"));
    EXPECT_EQ(line->text(), "Capture stopped");
    // A message stays once the catalog is there.
    control.setAccount(accountFrom(R"({"valid":true,"canStartMeeting":false})"));
    EXPECT_EQ(line->text(), "Capture stopped");
}

// The hub sends its AI catalog before anyone signs in.
TEST(AutoAIStatus, SignedInAfterTheCatalogShowsTheAccountsLine)
{
    // The shortest form of that order: first the catalog, then a signed-out report, then a
    // signed-in one, with no capture message in between.
    ControlWindowController control;
    const auto withCatalog = AIState::fromJSON(
        QJsonDocument::fromJson(R"({"provider":"claude","catalog":[{"id":"claude"}]})").object());
    control.setAIState(*withCatalog);
    control.setAccount(accountFrom("{}"));
    EXPECT_EQ(control.aiStatusLabel->text(), "Sign in to use Auto AI");
    control.setAccount(accountFrom(R"({"signedIn":true,"valid":true,"canStartMeeting":true})"));
    EXPECT_EQ(control.aiStatusLabel->text(), "Start an AI meeting from Account when your call begins");
}

// Checks the fixed parts of the tab. The window is never shown here, so the button is clicked
// through its own method and not with a mouse event.
TEST(AutoAITab, Layout)
{
    RecordingDelegate delegate;
    ControlWindowController control;
    control.delegate = &delegate;
    EXPECT_EQ(control.appModeControl->segmentCount(), 2);
    EXPECT_EQ(control.appModeControl->labelForSegment(0), "Transcription");
    EXPECT_EQ(control.appModeControl->labelForSegment(1), "Auto AI");
    EXPECT_EQ(control.appModeControl->selectedSegment(), 0);
    EXPECT_EQ(control.appModeControl->toolTip(),
              "Transcription: the phone's microphone. Auto AI: this computer's meeting audio, with AWS answers.");
    EXPECT_LE(control.aiStatusLabel->maximumWidth(), 360);
    // The button is found through the row it shares with the status line, by its title.
    QWidget* row = control.aiStatusLabel->parentWidget();
    QPushButton* account = nullptr;
    for (QPushButton* b : row->findChildren<QPushButton*>())
        if (b->text() == "Account\u2026")
            account = b;
    // Fatal, since the pointer is still null if no button has that title.
    ASSERT_NE(account, nullptr);
    account->click();
    EXPECT_EQ(delegate.accountPages, 1);
}

} // namespace

// The tests need a main of their own, because Qt allows no widget to be created before the
// QApplication.
int main(int argc, char** argv)
{
    QApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    // The application object lives until the last test is done, and the result becomes the exit
    // code.
    return RUN_ALL_TESTS();
}
