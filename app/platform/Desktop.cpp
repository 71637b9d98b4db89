#include "Desktop.h"

#include <QCoreApplication>
#include <QDesktopServices>
#include <QProcess>
#include <QUrl>

#include <memory>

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

void openPath(const QString& path, std::function<void()> failed) {
    // xdg-open tells by its exit status whether anything opened the path
    // (the desktop services start it detached and never learn it).
    auto* opener = new QProcess(QCoreApplication::instance());
    opener->setProgram(QStringLiteral("xdg-open"));
    opener->setArguments({path});
    opener->setStandardInputFile(QProcess::nullDevice());
    opener->setStandardOutputFile(QProcess::nullDevice());
    opener->setStandardErrorFile(QProcess::nullDevice());
    auto report = std::make_shared<std::function<void()>>(std::move(failed));
    QObject::connect(opener, &QProcess::finished, opener,
                     [opener, report](int code, QProcess::ExitStatus status) {
                         opener->deleteLater();
                         if ((status != QProcess::NormalExit || code != 0) && *report) (*report)();
                     });
    QObject::connect(opener, &QProcess::errorOccurred, opener, [opener, report](QProcess::ProcessError error) {
        if (error != QProcess::FailedToStart) return;
        opener->deleteLater();
        if (*report) (*report)();
    });
    opener->start();
}

}  // namespace Desktop
