#include "Welcome.h"

#include "Support.h"

#include <QMessageBox>
#include <QPushButton>
#include <QSettings>

namespace Welcome {

QString text(std::optional<int> localPort)
{
    // The recorder page on this computer: the server's own port, or the
    // one it takes first when it has not started yet.
    const QString page = localPort
        ? QStringLiteral("http://127.0.0.1:%1/").arg(*localPort)
        : QStringLiteral("http://127.0.0.1:8424/ (another port when that one is busy: start Parlora with "
                         "--verbose to see it)");
    return QStringLiteral(
               "1. Sign in or create an account in the window behind this one. The account is kept on "
               "this computer: it is free, with unlimited transcription.\n\n"
               "2. Parlora lives in the system tray (the round \u25CD icon in your desktop's panel). In "
               "Transcription mode the words come from a microphone you start: your phone's (step 3), or "
               "this computer's, on the recorder page at %1 in your browser: tap Start and allow the "
               "microphone. In Auto AI mode Parlora listens to what this computer plays through its sound "
               "server instead; there is nothing to allow, and it never uses your microphone.\n\n"
               "3. To use your phone as the microphone, scan the QR code on the Phone tab and tap Start. "
               "Your phone must be on the same Wi-Fi.\n\n"
               "Need help? Choose Help & Support in the tray menu.")
        .arg(page);
}

void showIfFirstRun(std::optional<int> localPort)
{
    QSettings settings(QStringLiteral("Parlora"), QStringLiteral("Parlora"));
    if (settings.value(QStringLiteral("welcomeShown.v1")).toBool())
        return;
    // Set before the alert opens, so it shows only once even if the app
    // quits while it is open.
    settings.setValue(QStringLiteral("welcomeShown.v1"), true);
    settings.sync();

    QMessageBox alert;
    alert.setWindowTitle(QStringLiteral("Parlora"));
    alert.setText(QStringLiteral("Welcome to Parlora"));
    alert.setInformativeText(text(localPort));
    QPushButton* start = alert.addButton(QStringLiteral("Get started"), QMessageBox::AcceptRole);
    QPushButton* faq = alert.addButton(QStringLiteral("Read the FAQ"), QMessageBox::HelpRole);
    alert.setDefaultButton(start);
    alert.setWindowFlag(Qt::WindowStaysOnTopHint);
    alert.show();
    alert.raise();
    alert.activateWindow();
    alert.exec();
    if (alert.clickedButton() == faq)
        Support::open(QStringLiteral("/faq"));
}

} // namespace Welcome
