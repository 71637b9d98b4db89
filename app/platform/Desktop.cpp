/*
 * Passes addresses to Qt's desktop services, after asking xdg-mime whether a mail app is set when
 * the scheme is "mailto".
 */
#include "Desktop.h"

#include <QDesktopServices>
#include <QProcess>
#include <QUrl>

namespace Desktop {

namespace {

// Whether the desktop has a default application for the scheme.
bool hasHandler(const QString& scheme) {
    QProcess query;
    query.start(QStringLiteral("xdg-mime"),
                {QStringLiteral("query"), QStringLiteral("default"),
                 QStringLiteral("x-scheme-handler/") + scheme});
    // Blocks the caller for up to ten seconds. A program that cannot be started also ends up here
    // and counts as no handler.
    if (!query.waitForFinished(10000)) {
        query.kill();
        query.waitForFinished();
        return false;
    }
    // Empty output means no handler, even with exit code 0.
    return query.exitStatus() == QProcess::NormalExit && query.exitCode() == 0 &&
           !query.readAllStandardOutput().trimmed().isEmpty();
}

}  // namespace

bool openUrl(const QUrl& url) {
    if (!url.isValid()) return false;
    if (url.scheme() == QLatin1String("mailto") && !hasHandler(url.scheme())) return false;
    return QDesktopServices::openUrl(url);
}

}  // namespace Desktop
