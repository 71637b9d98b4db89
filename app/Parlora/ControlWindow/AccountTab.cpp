// The Account tab: sign-in, sign-up, password reset and code forms, the
// signed-in box and the account requests.
#include "ControlWindowController.h"
#include "ViewBuilders.h"

#include <QWidget>

QWidget* ControlWindowController::buildAccountPane()
{
    return new QWidget;
}

void ControlWindowController::setAccount(const AccountState& state)
{
    accountState = state;
}

void ControlWindowController::showAccountTab()
{
    selectTab(QStringLiteral("account"));
}

void ControlWindowController::showAccountMode(AccountMode mode)
{
    accountMode = mode;
}

void ControlWindowController::account(const QString&, const QJsonObject&, QPushButton*,
                                      std::function<void(const QJsonObject&)>)
{
}

void ControlWindowController::showSignInForm() {}
void ControlWindowController::showSignUp() {}
void ControlWindowController::showForgot() {}
void ControlWindowController::signInWithPassword() {}
void ControlWindowController::createAccount() {}
void ControlWindowController::sendResetCode() {}
void ControlWindowController::sendAgain() {}
void ControlWindowController::confirmCode() {}
void ControlWindowController::signOut() {}
void ControlWindowController::startMeeting() {}
