/*
 * Builds the product's page addresses, version text and support mail. Pages go straight to the
 * desktop's URL opener; contact puts the output of details under a prompt in a mailto URL, and
 * turns to the clipboard and a message box when that URL cannot be opened.
 */
#include "Support.h"

#include "AppBundle.h"
#include "Desktop.h"
#include "MachineInfo.h"

#include <QApplication>
#include <QClipboard>
#include <QMessageBox>
#include <QStringList>
#include <QUrl>
#include <QUrlQuery>

namespace Support {

QString webBase()
{
    return QStringLiteral(PARLORA_WEB_BASE);
}

QString mailAddress()
{
    return QStringLiteral(PARLORA_SUPPORT_EMAIL);
}

QString downloadPageForUsers()
{
    return QUrl(webBase()).host() + QStringLiteral("/download");
}

void open(const QString& path)
{
    // Strict parsing rejects a malformed address instead of repairing it, and one without a scheme
    // is dropped too; in both cases nothing opens.
    const QUrl url(webBase() + path, QUrl::StrictMode);
    if (!url.isValid() || url.scheme().isEmpty())
        return;
    Desktop::openUrl(url);
}

QString appVersion()
{
    // Each part has its own fallback, so a bundle with neither value gives "dev (0)".
    return AppBundle::infoString(QStringLiteral("CFBundleShortVersionString")).value_or(QStringLiteral("dev"))
         + QStringLiteral(" (")
         + AppBundle::infoString(QStringLiteral("CFBundleVersion")).value_or(QStringLiteral("0"))
         + QStringLiteral(")");
}

QString macModel()
{
    return MachineInfo::model();
}

QString details(const std::optional<AccountState>& account, const QString& hubStatus)
{
    QStringList lines;
    lines << QStringLiteral("Parlora ") + appVersion();
    lines << QStringLiteral("Linux ") + MachineInfo::systemVersion() + QStringLiteral(", ") + macModel();
    // Email and plan are tested separately, so the text has three to five lines; without an
    // account it has the three others.
    if (account && account->email)
        lines << QStringLiteral("Account: ") + *account->email;
    if (account && account->planName)
        lines << QStringLiteral("Plan: ") + *account->planName;
    lines << QStringLiteral("Server: ") + hubStatus;
    return lines.join(QLatin1Char('\n'));
}

void contact(const std::optional<AccountState>& account, const QString& hubStatus)
{
    const QString text = details(account, hubStatus);
    const QString body = QStringLiteral("Please describe what happened and what you expected:\n\n\n\n--\n")
                       + text + QStringLiteral("\n");
    QUrl url;
    url.setScheme(QStringLiteral("mailto"));
    url.setPath(mailAddress());
    QUrlQuery query;
    // Values are encoded before they enter the query, so that an &, + or # in the details stays
    // part of the text and line breaks become %0A.
    auto encoded = [](const QString& v) { return QString::fromLatin1(QUrl::toPercentEncoding(v)); };
    query.addQueryItem(QStringLiteral("subject"),
                       encoded(QStringLiteral("Parlora help (Linux ") + appVersion() + QStringLiteral(")")));
    query.addQueryItem(QStringLiteral("body"), encoded(body));
    url.setQuery(query);
    if (url.isValid() && Desktop::openUrl(url))
        return;

    // Only the detail lines are copied, without the prompt above them; exec then holds this call
    // until the box is closed.
    QClipboard* clipboard = QApplication::clipboard();
    clipboard->clear();
    clipboard->setText(text);
    QMessageBox alert;
    alert.setText(QStringLiteral("Email ") + mailAddress());
    alert.setInformativeText(QStringLiteral("No mail app is set up on this computer. Write to ") + mailAddress()
                             + QStringLiteral(" from any email account. Your Parlora details have been "
                                              "copied, so you can paste them into the message."));
    alert.setStandardButtons(QMessageBox::Ok);
    alert.exec();
}

} // namespace Support
