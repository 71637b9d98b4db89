// The whole app with its real hub under a private X server: an account is
// created and confirmed with the code from the hub's outbox, signed out and
// signed in again, all through the control window's widgets. Run from inside
// a copy of the app folder (window_e2e.sh), so that the app finds its hub.
#include "AppDelegate.h"
#include "app_test_main.h"
#include "ControlWindowController.h"
#include "GhostPanel.h"
#include "Resources.h"
#include "SystemColors.h"
#include "ViewBuilders.h"

#include <QAbstractButton>
#include <QApplication>
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QSettings>
#include <QPushButton>
#include <QRegularExpression>
#include <QTest>
#include <QTimer>

#include <gtest/gtest.h>

namespace {

constexpr int kGuardMs = 60000;  // a bound against hangs, not a speed target

AppDelegate* app = nullptr;

ControlWindowController& control() { return *app->control; }

QPushButton* visibleButton(const QString& title)
{
    QWidget* root = control().window;
    for (QPushButton* b : root->findChildren<QPushButton*>()) {
        if (b->text() == title && b->isVisible())
            return b;
    }
    return nullptr;
}

::testing::AssertionResult click(const QString& title)
{
    QPushButton* b = visibleButton(title);
    if (!b)
        return ::testing::AssertionFailure() << "no visible button " << title.toStdString();
    QTest::mouseClick(b, Qt::LeftButton);
    return ::testing::AssertionSuccess();
}

void type(QLineEdit* field, const QString& text)
{
    field->setFocus();
    field->selectAll();
    QTest::keyClick(field, Qt::Key_Delete);
    QTest::keyClicks(field, text);
}

// Presses `press` in the next alert.
void answerAlert(const QString& press)
{
    QTimer::singleShot(0, [press] {
        if (auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget())) {
            for (QAbstractButton* b : box->buttons()) {
                if (b->text() == press)
                    b->click();
            }
        }
    });
}

bool locked() { return control().tabGate.locked; }
bool overlayShown() { return app->panel && app->panel->isVisible(); }
QString message() { return control().accountMessage->text(); }

// The code in the newest mail file of the outbox, or "".
QString codeFromOutbox(const QString& to)
{
    const QDir outbox(Resources::supportDir() + QStringLiteral("/outbox"));
    const QStringList files = outbox.entryList({QStringLiteral("*.txt")}, QDir::Files, QDir::Time);
    for (const QString& name : files) {
        QFile f(outbox.filePath(name));
        if (!f.open(QIODevice::ReadOnly))
            continue;
        const QString mail = QString::fromUtf8(f.readAll());
        if (!mail.contains(QStringLiteral("To: ") + to))
            continue;
        const auto m = QRegularExpression(QStringLiteral("code is (\\d{6})")).match(mail);
        if (m.hasMatch())
            return m.captured(1);
    }
    return {};
}

const QString kEmail = QStringLiteral("carol@example.com");
const QString kPassword = QStringLiteral("a long password");

TEST(AccountWindow, SignUpConfirmSignOutAndSignIn)
{
    // The first report of a signed-out account: locked on the sign-in form.
    ASSERT_TRUE(QTest::qWaitFor([] { return app->accountState.has_value(); }, kGuardMs));
    EXPECT_FALSE(app->accountState->signedIn);
    EXPECT_TRUE(locked());
    EXPECT_TRUE(control().window->isVisible());
    EXPECT_EQ(control().tabView->selectedIdentifier().toString(), "account");
    EXPECT_FALSE(overlayShown());

    // Create the account; the hub writes the code to its outbox.
    ASSERT_TRUE(click("Create an account"));
    type(control().signupName, "Carol Example");
    type(control().signupEmail, "  " + kEmail);
    type(control().signupPhone, "+91 98765 43210");
    type(control().signupPassword, kPassword);
    ASSERT_TRUE(click("Create account"));
    ASSERT_TRUE(QTest::qWaitFor([] { return message() == "Code sent."; }, kGuardMs)) << message().toStdString();
    EXPECT_TRUE(control().codeBox->isVisible());
    EXPECT_EQ(control().codeSentLabel->text(),
              "We sent a code to " + kEmail + ". Enter it to finish creating your account.");
    const QString code = codeFromOutbox(kEmail);
    ASSERT_EQ(code.size(), 6);

    // A wrong code shows the hub's message; the right one signs in.
    const QString wrong = QString::number((code.toInt() + 1) % 1000000).rightJustified(6, '0');
    type(control().codeField, wrong);
    ASSERT_TRUE(click("Confirm"));
    ASSERT_TRUE(QTest::qWaitFor([] { return message() != QStringLiteral("Checking\u2026"); }, kGuardMs));
    EXPECT_EQ(message(), "That code is not right. Check the email and try again.");
    EXPECT_EQ(control().accountMessage->palette().color(QPalette::WindowText), SystemColors::red());
    EXPECT_TRUE(locked());

    type(control().codeField, code.left(3) + " " + code.mid(3));
    ASSERT_TRUE(click("Confirm"));
    ASSERT_TRUE(QTest::qWaitFor([] { return !locked(); }, kGuardMs)) << message().toStdString();
    EXPECT_TRUE(app->accountState->signedIn);
    EXPECT_EQ(control().tabView->selectedIdentifier().toString(), "phone");
    ASSERT_TRUE(QTest::qWaitFor(overlayShown, kGuardMs));
    EXPECT_FALSE(control().signedInBox->isHidden());
    EXPECT_EQ(control().whoLabel->text(), "Signed in as Carol Example (" + kEmail + ")");
    EXPECT_EQ(control().planBadge->text(), "  Local  ");
    EXPECT_TRUE(control().signInButton->isHidden());

    // Sign out: locked again, overlay gone.
    control().showAccountTab();
    answerAlert("Sign out");
    ASSERT_TRUE(click("Sign out"));
    ASSERT_TRUE(QTest::qWaitFor([] { return locked(); }, kGuardMs));
    EXPECT_FALSE(app->accountState->signedIn);
    ASSERT_TRUE(QTest::qWaitFor([] { return !overlayShown(); }, kGuardMs));
    EXPECT_TRUE(control().signInBox->isVisible());
    // The hub's report and the request's answer may come in either order.
    EXPECT_TRUE(QTest::qWaitFor([] { return message() == "You are signed out."; }, kGuardMs))
        << message().toStdString();
    EXPECT_EQ(control().tabView->selectedIdentifier().toString(), "account");

    // A wrong password shows the hub's message and changes nothing.
    type(control().loginEmail, kEmail);
    type(control().loginPassword, "not the password");
    ASSERT_TRUE(click("Sign in"));
    ASSERT_TRUE(QTest::qWaitFor([] { return message() != QStringLiteral("Signing in\u2026"); }, kGuardMs));
    EXPECT_EQ(message(), "Email or password is incorrect.");
    EXPECT_EQ(control().accountMessage->palette().color(QPalette::WindowText), SystemColors::red());
    EXPECT_TRUE(control().loginButton->isEnabled());
    EXPECT_TRUE(locked());

    type(control().loginPassword, kPassword);
    QTest::keyClick(control().loginPassword, Qt::Key_Return);
    ASSERT_TRUE(QTest::qWaitFor([] { return !locked(); }, kGuardMs)) << message().toStdString();
    ASSERT_TRUE(QTest::qWaitFor(overlayShown, kGuardMs));
    EXPECT_TRUE(QTest::qWaitFor([] { return control().loginPassword->text().isEmpty(); }, kGuardMs));

    // The free trial starts an AI meeting; the hub's next report shows it.
    control().showAccountTab();
    ASSERT_TRUE(QTest::qWaitFor([] { return control().meetingButton->isEnabled(); }, kGuardMs));
    answerAlert("Start meeting");
    ASSERT_TRUE(click("Start AI meeting"));
    ASSERT_TRUE(QTest::qWaitFor([] { return control().meetingButton->text() == "AI meeting running"; }, kGuardMs));
    EXPECT_FALSE(control().meetingButton->isEnabled());
    EXPECT_EQ(message(), "AI meeting started. Switch to Auto AI on the Auto AI tab.");
    EXPECT_TRUE(control().creditsLine->text().startsWith("AI meeting running until "));
}

} // namespace

int main(int argc, char** argv)
{
    return runAppTests(argc, argv, app);
}
