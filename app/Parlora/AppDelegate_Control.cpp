// What the app does for the control window's requests and the overlay's
// header buttons: commands to the hub, read-aloud and background settings,
// system-audio capture for Auto AI, and the account requests to the hub.
#include "AppDelegate.h"

#include "FloatingWindow.h"

#include "Desktop.h"
#include "GhostPanel.h"
#include "LoopbackCapture.h"
#include "ReadAloud.h"
#include "Resources.h"
#include "SystemColors.h"

#include <QCoreApplication>
#include <QDesktopServices>
#include <QDir>
#include <QJsonDocument>
#include <QLabel>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPointer>
#include <QPushButton>
#include <QSettings>
#include <QSlider>
#include <QUrl>

#include <algorithm>
#include <cmath>

namespace {

const QString kStillStarting = QStringLiteral("Parlora is still starting. Try again in a moment.");
const QString kNotResponding =
    QStringLiteral("Parlora's local server isn't responding. Try Restart Server in Settings.");
constexpr int kAccountTimeoutMs = 30000;
// Must stay in descending order: nextOpacity takes the first step below the current value, and
// wraps round to the first entry.
constexpr double kOpacitySteps[] = {0.85, 0.6, 0.35, 0.15, 0};

QSettings defaults()
{
    // QSettings cannot be copied; returning the temporary directly builds it in the caller. Each
    // call makes a new object, but equal names lead to the same stored settings.
    return QSettings(QStringLiteral("Parlora"), QStringLiteral("Parlora"));
}

void sendToHub(HubConnection* connection, const QJsonObject& message)
{
    // Without a connection the message is dropped, not kept for later.
    if (connection)
        connection->send(message);
}

QJsonObject command(const char* type, const char* key, const QString& value)
{
    // command("set-mode", "mode", "fast") gives {"type": "set-mode", "mode": "fast"}.
    return QJsonObject{{QStringLiteral("type"), QLatin1String(type)}, {QLatin1String(key), value}};
}

// The process's one network session for account requests.
QNetworkAccessManager& accountSession()
{
    // Made on first use and owned by the application object, which must therefore exist by then.
    // The pointer is never renewed.
    static QNetworkAccessManager* session = new QNetworkAccessManager(QCoreApplication::instance());
    return *session;
}

bool isSignedIn(const std::optional<AccountState>& account)
{
    return account && account->signedIn;
}

bool meetingRunning(const std::optional<AccountState>& account)
{
    // Stricter than isSignedIn: the account must be valid and carry an end time.
    return account && account->valid && account->meetingEndsAt.has_value();
}

// Read-aloud's switch: the object's own when it exists, else the setting it
// starts from.
bool readAloudOn(const AppDelegate& d)
{
    if (d.readAloud)
        return d.readAloud->isOn;
    return defaults().value(QStringLiteral("ReadAloud"), false).toBool();
}

} // namespace

// --- control requests ---------------------------------------------------------

void AppDelegate::openControlOnAccountTab()
{
    if (!control)
        return;
    control->show();
    control->showAccountTab();
}

void AppDelegate::controlDidRequestShowTranscript()
{
    showWindow();
}

void AppDelegate::controlDidRequestClickThrough()
{
    toggleClickThrough();
}

void AppDelegate::controlDidRequestScreenShare()
{
    toggleScreenShare();
}

void AppDelegate::controlDidRequestSavedTranscripts()
{
    openTranscripts();
}

void AppDelegate::controlDidRequestRestartServer()
{
    // Shown at once; the hub's own state reports replace this text as the restart goes on.
    if (control)
        control->setWaiting(QStringLiteral("Restarting local server\u2026"));
    if (hub)
        hub->restart();
}

void AppDelegate::controlDidRequestQuit()
{
    quitApp();
}

void AppDelegate::controlDidRequestMode(const QString& mode)
{
    // Only asks the hub. currentMode is left alone here, as are the engine and the app mode in the
    // requests below.
    sendToHub(connection.get(), command("set-mode", "mode", mode));
}

void AppDelegate::controlDidRequestEngine(const QString& engine)
{
    sendToHub(connection.get(), command("set-engine", "engine", engine));
}

void AppDelegate::controlDidRequestAppMode(const QString& appMode)
{
    // Before the first account report nobody counts as signed in, so the user is led to the
    // Account tab and no command is sent.
    if (!isSignedIn(accountState)) {
        openControlOnAccountTab();
        return;
    }
    sendToHub(connection.get(), command("set-app-mode", "appMode", appMode));
}

void AppDelegate::controlDidRequestAccount()
{
    // Strict parsing makes a malformed address invalid instead of repairing it, and so ends in the
    // status line below.
    const QUrl url = accountURL ? QUrl(*accountURL, QUrl::StrictMode) : QUrl();
    if (!accountURL || !url.isValid() || url.scheme().isEmpty()) {
        setStatusLine(QStringLiteral("Account opens once the server is running"), std::nullopt);
        return;
    }
    const bool web = url.scheme() == QLatin1String("http") || url.scheme() == QLatin1String("https");
    // The exchange below needs a web address with a host, an explicit port and a fragment; QUrl
    // reports -1 for a port that is not written out. Other addresses are opened as they are.
    if (!web || !url.hasFragment() || url.host().isEmpty() || url.port() < 0) {
        QDesktopServices::openUrl(url);
        return;
    }
    // The fragment carries the account token, which no command line may
    // show (every local user can read them): the hub gives a single-use
    // address of the page for the browser instead.
    QNetworkRequest request(QUrl(QStringLiteral("http://") + url.host(QUrl::FullyEncoded) + QLatin1Char(':') +
                                 QString::number(url.port()) + QStringLiteral("/api/account-link")));
    request.setTransferTimeout(kAccountTimeoutMs);
    // The token travels in a header: the fragment "t=abc" sends "abc".
    request.setRawHeader("X-Parlora-Token", url.fragment(QUrl::FullyEncoded).remove(QStringLiteral("t=")).toUtf8());
    QNetworkReply* reply = accountSession().post(request, QByteArray());
    // With the delegate as context, the handler is dropped if the delegate is destroyed first, so
    // setStatusLine never runs on a dead object.
    QObject::connect(reply, &QNetworkReply::finished, this, [this, reply] {
        reply->deleteLater();
        // Any error, including a 4xx or 5xx answer, leaves the document empty. The link is then
        // not a string and the user sees kNotResponding.
        const QJsonDocument answer = reply->error() == QNetworkReply::NoError
                                         ? QJsonDocument::fromJson(reply->readAll())
                                         : QJsonDocument();
        const QJsonValue link = answer.isObject() ? answer.object().value(QStringLiteral("url")) : QJsonValue();
        const QUrl page(link.toString(), QUrl::StrictMode);
        if (!link.isString() || !page.isValid())
            setStatusLine(kNotResponding, std::nullopt);
        else if (!Desktop::openUrl(page))
            setStatusLine(QStringLiteral("No web browser could open the account page"), std::nullopt);
    });
}

void AppDelegate::openAccountFromMenu()
{
    controlDidRequestAccount();
}

void AppDelegate::controlDidRequestAccountAction(const QString& action, const QJsonObject& body,
                                                 AccountCompletion completion)
{
    // 1: the address and the token from the account link.
    const QUrl link = accountURL ? QUrl(*accountURL, QUrl::StrictMode) : QUrl();
    // The hub's account link supplies both host and token, so nothing can be sent until the hub
    // has reported one.
    const bool usable = accountURL && link.isValid() && link.hasFragment() && !link.host().isEmpty() &&
                        link.port() >= 0;
    QUrl address;
    QString token;
    if (usable) {
        token = link.fragment(QUrl::FullyEncoded).remove(QStringLiteral("t="));
        // The action becomes the last part of the path. One that breaks URL syntax makes the
        // address invalid and is answered like a missing link.
        address = QUrl(QStringLiteral("http://") + link.host(QUrl::FullyEncoded) + QLatin1Char(':') +
                           QString::number(link.port()) + QStringLiteral("/api/account/") + action,
                       QUrl::StrictMode);
    }
    if (!usable || !address.isValid()) {
        // Here the completion runs before this method returns; after a request it runs later from
        // the event loop. Callers must cope with both.
        if (completion)
            completion(std::nullopt, kStillStarting);
        return;
    }

    // 2: the request.
    QNetworkRequest request(address);
    request.setTransferTimeout(kAccountTimeoutMs);
    request.setHeader(QNetworkRequest::ContentTypeHeader, QStringLiteral("application/json"));
    request.setRawHeader("X-Parlora-Token", token.toUtf8());
    const QByteArray payload = QJsonDocument(body).toJson(QJsonDocument::Compact);

    // 3-4: the answer, the error text and one call of the completion.
    QNetworkReply* reply = accountSession().post(request, payload);
    // The reply is its own context and the handler captures only the reply and the completion, so
    // the caller is answered even if the delegate has gone.
    QObject::connect(reply, &QNetworkReply::finished, reply, [reply, completion] {
        reply->deleteLater();
        const QVariant code = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
        // 0 stands for no HTTP status at all, as when the connection was refused.
        const int status = code.isValid() ? code.toInt() : 0;
        // A transfer that broke after the status line (closed, reset, timed
        // out) failed like one that never got an answer; its partial body is
        // no answer. Errors Qt derives from the status code are not such.
        const QNetworkReply::NetworkError failure = reply->error();
        // A connection closed after a 200 line falls in the first range and counts as broken
        // despite its status. A 403 is reported as ContentAccessDenied, outside these tests, so
        // its body is still read for a message.
        const bool broken = status == 0
                         || (failure >= QNetworkReply::ConnectionRefusedError
                             && failure <= QNetworkReply::UnknownNetworkError)
                         || failure == QNetworkReply::ProtocolFailure;
        std::optional<QJsonObject> answer;
        const QJsonDocument document = broken ? QJsonDocument() : QJsonDocument::fromJson(reply->readAll());
        // Stays empty for a body that is not a JSON object. With status 200 the completion then
        // gets neither an answer nor an error.
        if (document.isObject())
            answer = document.object();
        std::optional<QString> error;
        if (broken) {
            error = kNotResponding;
        } else if (status != 200) {
            // The hub's own message wins; without one, status 402 gives "Something went wrong
            // (402)." The parsed answer is passed along with the error, so an answer alone does
            // not mean success.
            const QJsonValue message = answer ? answer->value(QStringLiteral("message")) : QJsonValue();
            error = message.isString() ? message.toString()
                                       : QStringLiteral("Something went wrong (%1).").arg(status);
        }
        if (completion)
            completion(answer, error);
    });
}

// --- overlay header actions -----------------------------------------------------

void AppDelegate::showWindow()
{
    if (isSignedIn(accountState)) {
        // To the front without taking the focus from the user's app.
        showOverlay();
        return;
    }
    openControlOnAccountTab();
}

void AppDelegate::toggleMode()
{
    // Any mode other than "fast" switches to "fast", so an unknown value finds its way back.
    const QString next = currentMode == QLatin1String("fast") ? QStringLiteral("accurate")
                                                              : QStringLiteral("fast");
    sendToHub(connection.get(), command("set-mode", "mode", next));
}

void AppDelegate::toggleAppMode()
{
    // The button follows the hub's reports, not its own click.
    const bool autoAI = currentAppMode == QLatin1String("autoai");
    // Puts the button back to the last reported mode, whatever the click did to it.
    if (appModeButton)
        appModeButton->setChecked(autoAI);
    sendToHub(connection.get(),
              command("set-app-mode", "appMode", autoAI ? QStringLiteral("transcribe") : QStringLiteral("autoai")));
}

void AppDelegate::toggleEngine()
{
    const QString other = currentEngine == QLatin1String("whisper") ? QStringLiteral("apple")
                                                                    : QStringLiteral("whisper");
    // The hub is asked only for an engine it has listed; otherwise the click has no effect.
    if (availableEngines.contains(other))
        sendToHub(connection.get(), command("set-engine", "engine", other));
}

void AppDelegate::toggleReadAloud()
{
    const bool on = !readAloudOn(*this);
    if (readAloud) {
        // Switched off before stop(), so that the object is already off while it stops.
        readAloud->isOn = on;
        if (!on)
            readAloud->stop();
    }
    // Saved even when there is no read-aloud object, because readAloudOn falls back to this
    // setting.
    defaults().setValue(QStringLiteral("ReadAloud"), on);
    if (readAloudButton)
        readAloudButton->setText(on ? QStringLiteral("\U0001F50A") : QStringLiteral("\U0001F507"));
    if (readAloudVolume)
        readAloudVolume->setVisible(on);
}

void AppDelegate::changeReadAloudVolume()
{
    if (!readAloudVolume)
        return;
    const int value = readAloudVolume->value();
    // The volume never drops below 0.1: a slider value of 5 gives 0.1, 70 gives 0.7. Silence is
    // the switch's job.
    const float v = std::clamp(float(value) / 100.0f, 0.1f, 1.0f);
    if (readAloud)
        readAloud->volume = v;
    defaults().setValue(QStringLiteral("ReadAloudVolume"), double(v));
    readAloudVolume->setToolTip(QStringLiteral("Read-aloud volume: %1%").arg(value));
}

double AppDelegate::nextOpacity(double current)
{
    for (double step : kOpacitySteps) {
        // The margin keeps a value that is slightly off a step from choosing that same step: 0.605
        // goes to 0.35, not 0.6. From 0 no step is lower, so the cycle starts again at 0.85.
        if (step < current - 0.01)
            return step;
    }
    return kOpacitySteps[0];
}

void AppDelegate::cycleOpacity()
{
    backgroundOpacity = nextOpacity(backgroundOpacity);
    applyBackgroundOpacity();
    // The new value is stored even where the desktop cannot show it.
    defaults().setValue(QStringLiteral("BackgroundOpacity"), backgroundOpacity);
    // Without a compositor only the shade changes: said once, on the overlay.
    if (!toldBackgroundSolid && !FloatingWindow::canBeSeeThrough()) {
        toldBackgroundSolid = true;
        setStatusLine(QStringLiteral("Background stays solid \u2014 this desktop can't fade it"),
                      std::nullopt);
    }
}

// --- system-audio capture for Auto AI ---------------------------------------------

void AppDelegate::startLoopback()
{
    // One capture at a time, and only with a known hub port. After the hub stops, a new one can
    // start once the next running state has set the port.
    if (loopback || !hubPort)
        return;
    auto capture = std::make_shared<LoopbackCapture>(*hubPort);
    // The capture can outlive the delegate, since stopLoopback hands it over without waiting; late
    // reports then find a null pointer.
    QPointer<AppDelegate> weak(this);
    capture->onState = [weak](const QString& message, bool ok) {
        if (weak)
            weak->loopbackDidReport(message, ok);
    };
    // Stored before start(), so a report made during the start already finds the capture in its
    // place.
    loopback = capture;
    loopback->start();
}

void AppDelegate::loopbackDidReport(const QString& message, bool ok)
{
    // A report that arrives after the user has left Auto AI must not overwrite the status line.
    if (currentAppMode != QLatin1String("autoai"))
        return;
    setStatusLine(message, ok ? SystemColors::blue() : SystemColors::orange());
    if (!control)
        return;
    const bool running = meetingRunning(accountState);
    // The message is left out only when the capture is well and a meeting runs. With ok true but
    // no meeting, the control window still gets the text.
    control->setAIStatus(running, ok && running ? std::nullopt : std::optional<QString>(message));
}
