/*
 * Shows a modal welcome message at the first start and opens the FAQ page if the user asks for it.
 * A flag in the user's settings records that it was shown and makes later calls return at once.
 */
#include "Welcome.h"

#include "Support.h"

#include <QMessageBox>
#include <QPushButton>
#include <QSettings>

namespace Welcome {

void showIfFirstRun()
{
    QSettings settings(QStringLiteral("Parlora"), QStringLiteral("Parlora"));
    if (settings.value(QStringLiteral("welcomeShown.v1")).toBool())
        return;
    // Set before the alert opens, so it shows only once even if the app
    // quits while it is open.
    settings.setValue(QStringLiteral("welcomeShown.v1"), true);
    // Writes the flag out now instead of leaving it to the settings object, which lives until
    // after the alert has closed.
    settings.sync();

    QMessageBox alert;
    alert.setWindowTitle(QStringLiteral("Parlora"));
    alert.setText(QStringLiteral("Welcome to Parlora"));
    alert.setInformativeText(QStringLiteral(
        "1. Sign in or create an account in the window behind this one. The free plan gives you 30 "
        "minutes a week.\n\n"
        "2. Join your meeting as usual. Parlora lives in the system tray (the round \u25CD icon in "
        "your desktop's panel). Parlora listens to what your computer plays through its sound "
        "server; there is nothing to allow. Parlora hears only the meeting audio, never your "
        "microphone.\n\n"
        "3. To read along on your phone, scan the QR code on the Phone tab. Your phone must be on "
        "the same Wi-Fi.\n\n"
        "Need help? Choose Help & Support in the tray menu."));
    QPushButton* start = alert.addButton(QStringLiteral("Get started"), QMessageBox::AcceptRole);
    QPushButton* faq = alert.addButton(QStringLiteral("Read the FAQ"), QMessageBox::HelpRole);
    alert.setDefaultButton(start);
    alert.setWindowFlag(Qt::WindowStaysOnTopHint);
    // Shown before exec() so that raise() and activateWindow() act on a visible window; exec()
    // then blocks until the user closes it.
    alert.show();
    alert.raise();
    alert.activateWindow();
    alert.exec();
    // Any other way of closing the alert, including the default button, just returns to the
    // caller.
    if (alert.clickedButton() == faq)
        Support::open(QStringLiteral("/faq"));
}

} // namespace Welcome
