#include "Desktop.h"

#include <QCoreApplication>
#include <QDesktopServices>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QPointer>
#include <QProcess>
#include <QStandardPaths>
#include <QStringList>
#include <QTemporaryFile>
#include <QTimer>
#include <QUrl>

#include <cerrno>
#include <memory>
#include <utility>

#include <sys/stat.h>
#include <unistd.h>

namespace Desktop {

namespace {

// Whether the desktop has a default application for the scheme.
bool hasHandler(const QString& scheme) {
    QProcess query;
    query.start(QStringLiteral("xdg-mime"),
                {QStringLiteral("query"), QStringLiteral("default"),
                 QStringLiteral("x-scheme-handler/") + scheme});
    if (!query.waitForFinished(10000)) {
        query.kill();
        query.waitForFinished();
        return false;
    }
    return query.exitStatus() == QProcess::NormalExit && query.exitCode() == 0 &&
           !query.readAllStandardOutput().trimmed().isEmpty();
}

// The app's own folder in the user's runtime folder: made 0700 when missing;
// empty unless it is a real folder of this user that only they can enter.
QString privateRuntimeFolder() {
    const QString runtime = QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation);
    if (runtime.isEmpty()) return {};
    const QString folder = runtime + QStringLiteral("/Parlora");
    const QByteArray path = QFile::encodeName(folder);
    if (::mkdir(path.constData(), 0700) != 0 && errno != EEXIST) return {};
    struct stat st {};
    if (::lstat(path.constData(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::getuid()) return {};
    if ((st.st_mode & 0777) != 0700 && ::chmod(path.constData(), 0700) != 0) return {};
    return folder;
}

// Pages still on disk; removed when the app ends at the latest.
QStringList& livePages() {
    static QStringList pages;
    return pages;
}

void removePage(const QString& path) {
    if (livePages().removeAll(path) > 0) QFile::remove(path);
}

}  // namespace

bool openUrl(const QUrl& url) {
    if (!url.isValid()) return false;
    if (url.scheme() == QLatin1String("mailto") && !hasHandler(url.scheme())) return false;
    return QDesktopServices::openUrl(url);
}

QString forwardingPage(const QUrl& url) {
    const QString address = url.toString(QUrl::FullyEncoded);
    // As a script string, with nothing that could end the script element.
    QString script = QString::fromUtf8(QJsonDocument(QJsonArray{address}).toJson(QJsonDocument::Compact));
    script = script.mid(1, script.size() - 2).replace(QLatin1Char('<'), QStringLiteral("\\u003c"));
    const QString attribute = address.toHtmlEscaped();
    return QStringLiteral(
               "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\">"
               "<meta name=\"referrer\" content=\"no-referrer\"><title>Parlora</title>\n"
               "<script>location.replace(%1);</script>\n"
               "<noscript><meta http-equiv=\"refresh\" content=\"0; url=%2\"></noscript>\n"
               "</head><body><a href=\"%2\">Open Parlora</a></body></html>\n")
        .arg(script, attribute);
}

bool openUrlThroughPage(const QUrl& url, std::chrono::milliseconds keepFor) {
    if (!url.isValid()) return false;
    const QString folder = privateRuntimeFolder();
    if (folder.isEmpty()) return false;
    // A temporary file is made 0600 under a name of its own.
    QTemporaryFile page(folder + QStringLiteral("/open-XXXXXX.html"));
    page.setAutoRemove(false);
    if (!page.open()) return false;
    const QString path = page.fileName();
    const QByteArray html = forwardingPage(url).toUtf8();
    const bool written = page.write(html) == html.size() && page.flush();
    page.close();
    if (!written) {
        QFile::remove(path);
        return false;
    }
    static bool hooked = false;
    if (!hooked && qApp) {
        hooked = true;
        QObject::connect(qApp, &QCoreApplication::aboutToQuit, [] {
            for (const QString& p : std::exchange(livePages(), {})) QFile::remove(p);
        });
    }
    livePages().append(path);
    if (qApp) QTimer::singleShot(keepFor, qApp, [path] { removePage(path); });
    if (!QDesktopServices::openUrl(QUrl::fromLocalFile(path))) {
        removePage(path);
        return false;
    }
    return true;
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
