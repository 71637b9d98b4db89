#pragma once

#include "HubConnection.h"

#include <QByteArray>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QTcpServer>
#include <QTcpSocket>
#include <QWebSocket>
#include <QWebSocketServer>

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <vector>

// Spins the event loop until `done` holds or `timeoutMs` passes.
bool waitUntil(const std::function<bool()>& done, int timeoutMs = 5000);
// Spins the event loop for `ms` (used only to show that nothing more happens).
void spin(int ms);

// Records every delegate call as one line of text; also notes whether each
// call came on the main thread.
class RecordingDelegate : public QObject, public HubDelegate {
    Q_OBJECT
public:
    QStringList calls;
    QList<QList<HistoryEntry>> histories;
    QList<AccountState> accounts;
    QList<std::optional<AIState>> aiStates;
    QList<QJsonObject> updates;
    bool offMainThread = false;

    void hubDidConnect() override;
    void hubDidDisconnect() override;
    void hubDidReceiveFinal(const QString& text, qint64 id) override;
    void hubDidReceiveRevise(const QString& text, qint64 id) override;
    void hubDidReceivePartial(const QString& text) override;
    void hubDidReceiveSnippet(const QString& text, const QString& label) override;
    void hubDidReceiveHistory(const QList<HistoryEntry>& entries, const QString& partial,
                              bool recorderOnline) override;
    void hubDidClearSession() override;
    void hubDidReceiveUpdate(const QJsonObject& update) override;
    void hubDidReceiveNotice(const QString& text) override;
    void hubDidReceiveAccount(const AccountState& account) override;
    void hubDidReceiveAppMode(const QString& appMode, const std::optional<AIState>& ai) override;
    void hubDidReceiveAI(qint64 id, const std::optional<QString>& question,
                         const std::optional<QString>& answer, const QString& state) override;
    void hubDidReceiveMode(const QString& mode) override;
    void hubDidReceiveEngine(const QString& engine, const QStringList& available,
                             bool gpu) override;
    void hubDidReceiveStatus(const QString& label) override;

    int count(const QString& prefix) const;

private:
    void note(const QString& call);
};

// A viewer endpoint on 127.0.0.1 for the connection under test.
class TestHub : public QObject {
    Q_OBJECT
public:
    TestHub();
    ~TestHub() override;

    int port() const;
    // Every socket the connection opened, in order.
    QList<QPointer<QWebSocket>> sockets;
    QList<QString> requestPaths;   // path + "?" + query of each handshake
    QStringList received;          // text frames from the client
    QList<int> closeCodes;         // close codes of sockets the client closed
    int accepted = 0;

    // When set, each new socket is closed at once (after sending `greeting`
    // frames, if any).
    bool closeAtOnce = false;
    QStringList greeting;

    QWebSocket* last() const;
    void sendText(const QString& frame);
    void sendBinary(const QByteArray& frame);

private:
    QWebSocketServer server_;
};

// A WebSocket server written on a bare TCP socket, to send frames a proper
// server would refuse to build (text frames that are not UTF-8).
class RawHub : public QObject {
    Q_OBJECT
public:
    RawHub();
    int port() const { return server_.serverPort(); }
    int handshakes = 0;
    // Sends one unmasked frame with the given opcode once the client is up.
    void sendFrame(quint8 opcode, const QByteArray& payload);
    QTcpSocket* client() const { return client_; }

private:
    QTcpServer server_;
    QPointer<QTcpSocket> client_;
};

// A port on 127.0.0.1 where nothing listens.
int closedPort();

// A scheduler that records the waits and fires only when asked.
struct ManualClock {
    std::vector<double> waits;
    std::vector<std::function<void()>> pending;
    HubConnection::Scheduler scheduler();
    // Runs the oldest pending reconnect.
    void fireNext();
};

// A fixture with a connection under test that reports to a recording
// delegate and reconnects only when its manual clock is told to.
class ConnectionTest : public ::testing::Test {
protected:
    RecordingDelegate delegate;
    ManualClock clock;
    std::unique_ptr<HubConnection> connection;

    void open(int port)
    {
        connection = std::make_unique<HubConnection>(port);
        connection->setScheduler(clock.scheduler());
        connection->setDelegate(&delegate);
        connection->connect();
    }

    void TearDown() override { EXPECT_FALSE(delegate.offMainThread); }
};
