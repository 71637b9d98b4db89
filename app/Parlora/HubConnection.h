#pragma once

#include "AIState.h"
#include "AccountState.h"

#include <QJsonObject>
#include <QList>
#include <QString>
#include <QStringList>
#include <QtGlobal>

#include <functional>
#include <memory>
#include <optional>

// One element of a "history" message's "entries".
struct HistoryEntry {
    qint64 id = 0;
    QString kind = QStringLiteral("final");
    QString text;
    QString label;
    QString question;
    QString state = QStringLiteral("done");

    bool operator==(const HistoryEntry&) const = default;
};

// Receiver of the viewer connection's callbacks; every call arrives on the
// main thread. The connection holds its delegate weakly: a delegate that is
// also a QObject is dropped automatically when it is destroyed.
class HubDelegate {
public:
    virtual ~HubDelegate() = default;

    virtual void hubDidConnect() = 0;
    virtual void hubDidDisconnect() = 0;
    virtual void hubDidReceiveFinal(const QString& text, qint64 id) = 0;
    virtual void hubDidReceiveRevise(const QString& text, qint64 id) = 0;
    virtual void hubDidReceivePartial(const QString& text) = 0;
    virtual void hubDidReceiveSnippet(const QString& text, const QString& label) = 0;
    virtual void hubDidReceiveHistory(const QList<HistoryEntry>& entries, const QString& partial,
                                      bool recorderOnline) = 0;
    virtual void hubDidClearSession() = 0;
    virtual void hubDidReceiveUpdate(const QJsonObject& update) = 0;
    virtual void hubDidReceiveNotice(const QString& text) = 0;
    virtual void hubDidReceiveAccount(const AccountState& account) = 0;
    virtual void hubDidReceiveAppMode(const QString& appMode, const std::optional<AIState>& ai) = 0;
    virtual void hubDidReceiveAI(qint64 id, const std::optional<QString>& question,
                                 const std::optional<QString>& answer, const QString& state) = 0;
    virtual void hubDidReceiveMode(const QString& mode) = 0;
    virtual void hubDidReceiveEngine(const QString& engine, const QStringList& available,
                                     bool gpu) = 0;
    virtual void hubDidReceiveStatus(const QString& label) = 0;

    // Around each run of calls delivered in one turn of the main thread's
    // event loop: a delegate may hold its redrawing until the run ends.
    virtual void hubWillDeliver() {}
    virtual void hubDidDeliver() {}
};

// The app's viewer WebSocket to the hub on 127.0.0.1. Reconnects without
// limit until disconnect(); parses each frame as one JSON message and turns
// it into delegate calls on the main thread. The socket itself lives on a
// shared network thread. The calls wait in a bounded queue: the main thread
// takes them in runs of bounded time, one run per turn of its event loop,
// and a full queue holds the network thread, so a hub that sends faster
// than the app can follow is slowed down instead of freezing the app.
class HubConnection {
public:
    // Runs `fire` after `seconds` on the main thread; replaceable for tests.
    using Scheduler = std::function<void(double seconds, std::function<void()> fire)>;

    explicit HubConnection(int port);
    ~HubConnection();
    HubConnection(const HubConnection&) = delete;
    HubConnection& operator=(const HubConnection&) = delete;

    void setDelegate(HubDelegate* delegate);
    HubDelegate* delegate() const;

    void connect();
    void disconnect();
    void send(const QJsonObject& message);

    int port() const { return port_; }
    double retryDelay() const;
    bool closed() const;
    bool announced() const;
    bool hasTask() const;

    void setScheduler(Scheduler scheduler);

    static QString address(int port);
    static QString statusLabel(const QString& state, const std::optional<QString>& reason);

    struct Shared;

private:
    void dispatch(const QString& type, const QJsonObject& message);

    const int port_;
    std::shared_ptr<Shared> shared_;
};
