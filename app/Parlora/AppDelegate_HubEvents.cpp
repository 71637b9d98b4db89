// What each event of the viewer connection does to the app.
#include "AppDelegate.h"

void AppDelegate::hubDidConnect() {}
void AppDelegate::hubDidDisconnect() {}
void AppDelegate::hubDidReceiveFinal(const QString&, qint64) {}
void AppDelegate::hubDidReceiveRevise(const QString&, qint64) {}
void AppDelegate::hubDidReceivePartial(const QString&) {}
void AppDelegate::hubDidReceiveSnippet(const QString&, const QString&) {}
void AppDelegate::hubDidReceiveHistory(const QList<HistoryEntry>&, const QString&, bool) {}
void AppDelegate::hubDidClearSession() {}
void AppDelegate::hubDidReceiveUpdate(const QJsonObject&) {}
void AppDelegate::hubDidReceiveNotice(const QString&) {}
void AppDelegate::hubDidReceiveAccount(const AccountState&) {}
void AppDelegate::hubDidReceiveAppMode(const QString&, const std::optional<AIState>&) {}
void AppDelegate::hubDidReceiveAI(qint64, const std::optional<QString>&,
                                  const std::optional<QString>&, const QString&) {}
void AppDelegate::hubDidReceiveMode(const QString&) {}
void AppDelegate::hubDidReceiveEngine(const QString&, const QStringList&, bool) {}
void AppDelegate::hubDidReceiveStatus(const QString&) {}
