/*
 * Asks the session's screen saver service over D-Bus to hold off idling, and withdraws the request
 * when the token dies. begin() hands back a token even when it fails, and a cookie of 0 is what
 * marks it as empty for isActive() and the destructor.
 */
#include "ProcessActivity.h"

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusReply>

namespace {

const char* const kService = "org.freedesktop.ScreenSaver";
const char* const kPath = "/org/freedesktop/ScreenSaver";
const char* const kInterface = "org.freedesktop.ScreenSaver";
constexpr int kTimeoutMs = 2000;

} // namespace

std::unique_ptr<ProcessActivity> ProcessActivity::begin(const QString& reason)
{
    std::unique_ptr<ProcessActivity> activity(new ProcessActivity);
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected() || !bus.interface())
        return activity;
    // With no owner on the bus the token stays empty, and no Inhibit call is made.
    if (!bus.interface()->isServiceRegistered(QLatin1String(kService)).value())
        return activity;
    QDBusMessage call = QDBusMessage::createMethodCall(QLatin1String(kService), QLatin1String(kPath),
                                                       QLatin1String(kInterface),
                                                       QStringLiteral("Inhibit"));
    const QString app = QCoreApplication::applicationName().isEmpty()
                            ? QStringLiteral("Parlora")
                            : QCoreApplication::applicationName();
    call << app << reason;
    const QDBusReply<uint> reply = bus.call(call, QDBus::Block, kTimeoutMs);
    // An error reply or a timeout leaves the cookie at 0, so the destructor sends nothing.
    if (reply.isValid())
        activity->cookie_ = reply.value();
    return activity;
}

ProcessActivity::~ProcessActivity()
{
    if (cookie_ == 0)
        return;
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected())
        return;
    QDBusMessage call = QDBusMessage::createMethodCall(QLatin1String(kService), QLatin1String(kPath),
                                                       QLatin1String(kInterface),
                                                       QStringLiteral("UnInhibit"));
    call << cookie_;
    // Sent without waiting for a reply, so destruction does not stall on a slow service.
    bus.call(call, QDBus::NoBlock);
}
