/*
 * Gives connection tests both ends of the wire plus control over time. A hub accepts the
 * connection under test and sends it frames, the connection reports to RecordingDelegate, and the
 * test compares the recorded lines. TestHub uses Qt's WebSocket server and logs what the client
 * does, while RawHub performs the handshake by hand and then writes frames byte by byte.
 * ManualClock holds reconnects back until fireNext() is called. Sockets and callbacks need a
 * running event loop, so tests let it turn with waitUntil() or spin() between steps.
 */
#include "test_support.h"

#include "event_loop.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QJsonDocument>
#include <QThread>
#include <QUrl>

#include <cstring>

bool waitUntil(const std::function<bool()>& done, int timeoutMs)
{
    return waitFor(done, timeoutMs);
}

void spin(int ms)
{
    settle(ms);
}

// --- RecordingDelegate ------------------------------------------------------

namespace {

// The quotes keep an empty string, shown as '', apart from an absent value, shown as none.
QString opt(const std::optional<QString>& v)
{
    return v ? QStringLiteral("'") + *v + QStringLiteral("'") : QStringLiteral("none");
}

} // namespace

// All the hubDid callbacks end here, so one thread check covers them. The flag is never reset, and
// the fixture tests it in TearDown.
void RecordingDelegate::note(const QString& call)
{
    if (QThread::currentThread() != QCoreApplication::instance()->thread())
        offMainThread = true;
    calls.append(call);
}

// The match starts at the first character: after "connect" and "disconnect", count("connect") is
// 1.
int RecordingDelegate::count(const QString& prefix) const
{
    int n = 0;
    for (const QString& c : calls)
        n += c.startsWith(prefix) ? 1 : 0;
    return n;
}

void RecordingDelegate::hubDidConnect() { note("connect"); }
void RecordingDelegate::hubDidDisconnect() { note("disconnect"); }
void RecordingDelegate::hubDidReceiveFinal(const QString& text, qint64 id)
{
    note(QString("final '%1' %2").arg(text).arg(id));
}
void RecordingDelegate::hubDidReceiveRevise(const QString& text, qint64 id)
{
    note(QString("revise '%1' %2").arg(text).arg(id));
}
void RecordingDelegate::hubDidReceivePartial(const QString& text)
{
    note(QString("partial '%1'").arg(text));
}
void RecordingDelegate::hubDidReceiveSnippet(const QString& text, const QString& label)
{
    note(QString("snippet '%1' '%2'").arg(text, label));
}
void RecordingDelegate::hubDidReceiveHistory(const QList<HistoryEntry>& entries,
                                             const QString& partial, bool recorderOnline)
{
    // The text line carries just the number of entries, so the entries themselves are kept here.
    // Three entries with partial "hi" and a recorder online give "history 3 'hi' online".
    histories.append(entries);
    note(QString("history %1 '%2' %3")
             .arg(entries.size())
             .arg(partial)
             .arg(recorderOnline ? "online" : "offline"));
}
void RecordingDelegate::hubDidClearSession() { note("cleared"); }
void RecordingDelegate::hubDidReceiveUpdate(const QJsonObject& update)
{
    updates.append(update);
    // Compact form keeps the whole object on one line, so it can be compared as a single entry of
    // calls.
    note(QString("update %1").arg(QString::fromUtf8(QJsonDocument(update).toJson(QJsonDocument::Compact))));
}
void RecordingDelegate::hubDidReceiveNotice(const QString& text)
{
    note(QString("notice '%1'").arg(text));
}
void RecordingDelegate::hubDidReceiveAccount(const AccountState& account)
{
    accounts.append(account);
    note(QString("account signedIn=%1").arg(account.signedIn));
}
void RecordingDelegate::hubDidReceiveAppMode(const QString& appMode,
                                             const std::optional<AIState>& ai)
{
    // The line shows just the provider, or none; tests that need the rest of the state read it
    // from aiStates.
    aiStates.append(ai);
    note(QString("app-mode '%1' ai=%2").arg(appMode, ai ? ai->provider : QString("none")));
}
void RecordingDelegate::hubDidReceiveAI(qint64 id, const std::optional<QString>& question,
                                        const std::optional<QString>& answer, const QString& state)
{
    // The first arg() fills %1, then the three texts fill %2 to %4 in one pass, so a percent sign
    // inside a question is not taken for a placeholder. Id 5 with no question and answer "a" in
    // state "done" gives "ai 5 none 'a' done".
    note(QString("ai %1 %2 %3 %4").arg(id).arg(opt(question), opt(answer), state));
}
void RecordingDelegate::hubDidReceiveMode(const QString& mode)
{
    note(QString("mode '%1'").arg(mode));
}
void RecordingDelegate::hubDidReceiveEngine(const QString& engine, const QStringList& available,
                                            bool gpu)
{
    note(QString("engine '%1' [%2] gpu=%3").arg(engine, available.join(","), gpu ? "true" : "false"));
}
void RecordingDelegate::hubDidReceiveStatus(const QString& label)
{
    note(QString("status '%1'").arg(label));
}

// --- TestHub ----------------------------------------------------------------

TestHub::TestHub() : server_(QStringLiteral("test hub"), QWebSocketServer::NonSecureMode)
{
    // Quick reconnects can queue up before the handler below runs, and connections over the limit
    // are turned away.
    server_.setMaxPendingConnections(1000);
    // Port 0 lets the system choose a free port, which port() then reports, so hubs running side
    // by side do not collide.
    if (!server_.listen(QHostAddress::LocalHost, 0))
        qFatal("test hub cannot listen");
    QObject::connect(&server_, &QWebSocketServer::newConnection, this, [this] {
        // Drains the queue until it yields null, since several connections may be waiting by the
        // time the signal is handled.
        while (QWebSocket* s = server_.nextPendingConnection()) {
            ++accepted;
            // Ownership moves from the server to the hub. The list holds QPointers, so an entry
            // turns null if its socket is deleted.
            s->setParent(this);
            sockets.append(s);
            const QUrl url = s->requestUrl();
            // The question mark is added even when the query is empty, so "/view" is stored as
            // "/view?".
            requestPaths.append(url.path() + "?" + url.query());
            QObject::connect(s, &QWebSocket::textMessageReceived, this,
                             [this](const QString& m) { received.append(m); });
            QObject::connect(s, &QWebSocket::disconnected, this,
                             [this, s] { closeCodes.append(int(s->closeCode())); });
            // The handlers are attached by now, so this close is recorded too. The greeting is
            // sent on this path alone, and is flushed before the close begins.
            if (closeAtOnce) {
                for (const QString& g : greeting)
                    s->sendTextMessage(g);
                s->flush();
                s->close();
            }
        }
    });
}

TestHub::~TestHub() = default;

int TestHub::port() const { return server_.serverPort(); }

// Null before the first connection and after the newest socket was deleted; sendText() and
// sendBinary() then do nothing.
QWebSocket* TestHub::last() const
{
    return sockets.isEmpty() ? nullptr : sockets.last().data();
}

void TestHub::sendText(const QString& frame)
{
    if (QWebSocket* s = last())
        s->sendTextMessage(frame);
}

void TestHub::sendBinary(const QByteArray& frame)
{
    if (QWebSocket* s = last())
        s->sendBinaryMessage(frame);
}

// --- RawHub -----------------------------------------------------------------

RawHub::RawHub()
{
    if (!server_.listen(QHostAddress::LocalHost, 0))
        qFatal("raw hub cannot listen");
    QObject::connect(&server_, &QTcpServer::newConnection, this, [this] {
        while (QTcpSocket* s = server_.nextPendingConnection()) {
            // sendFrame() writes to the newest client; an older socket keeps its own handshake
            // state in the handler below.
            client_ = s;
            // This state belongs to one socket and must outlive this function, so the read handler
            // shares its ownership.
            auto buffer = std::make_shared<QByteArray>();
            auto upgraded = std::make_shared<bool>(false);
            QObject::connect(s, &QTcpSocket::readyRead, this, [this, s, buffer, upgraded] {
                const QByteArray data = s->readAll();
                if (*upgraded)
                    return;  // frames from the client are ignored
                *buffer += data;
                // The request may arrive in pieces; nothing is answered until the blank line that
                // ends the headers is in the buffer.
                const qsizetype end = buffer->indexOf("\r\n\r\n");
                if (end < 0)
                    return;
                QByteArray key;
                for (const QByteArray& line : buffer->left(end).split('\n')) {
                    const QByteArray l = line.trimmed();
                    // Header names ignore case, but the key is base64 and does not, so it is cut
                    // from the untouched line.
                    if (l.toLower().startsWith("sec-websocket-key:"))
                        key = l.mid(int(strlen("sec-websocket-key:"))).trimmed();
                }
                if (key.isEmpty())
                    return;
                // The WebSocket protocol wants the SHA-1 of key plus this fixed GUID, in base64. A
                // client drops the connection if the value does not match.
                const QByteArray accept =
                    QCryptographicHash::hash(key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11",
                                             QCryptographicHash::Sha1)
                        .toBase64();
                s->write("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n"
                         "Connection: Upgrade\r\nSec-WebSocket-Accept: " + accept + "\r\n\r\n");
                s->flush();
                *upgraded = true;
                // Counted after the reply is written, so a test that waits for this number can
                // call sendFrame() without overtaking the handshake.
                ++handshakes;
            });
        }
    });
}

void RawHub::sendFrame(quint8 opcode, const QByteArray& payload)
{
    if (!client_)
        return;
    QByteArray frame;
    // The top bit marks a complete message, so opcode 1 becomes 0x81. The payload is passed on
    // unchecked.
    frame.append(char(0x80 | opcode));
    const qsizetype n = payload.size();
    // The length takes one, three or nine bytes, high byte first. 125 is sent as it is, 300 as
    // 126, 1, 44, and 65536 as 127 followed by eight bytes.
    if (n < 126) {
        frame.append(char(n));
    } else if (n < 65536) {
        frame.append(char(126));
        frame.append(char((n >> 8) & 0xff));
        frame.append(char(n & 0xff));
    } else {
        frame.append(char(127));
        for (int i = 7; i >= 0; --i)
            frame.append(char((quint64(n) >> (8 * i)) & 0xff));
    }
    frame.append(payload);
    client_->write(frame);
    client_->flush();
}

int closedPort()
{
    QTcpServer probe;
    probe.listen(QHostAddress::LocalHost, 0);
    // Read before close(), because a server that is not listening reports port 0.
    const int port = probe.serverPort();
    probe.close();
    return port;
}

// The returned function points back at this clock, so the clock must outlive the connection. The
// fixture declares it first for that reason.
HubConnection::Scheduler ManualClock::scheduler()
{
    return [this](double seconds, std::function<void()> fire) {
        // Waits are never removed, so they show the full series of delays, while pending shrinks
        // as callbacks fire.
        waits.push_back(seconds);
        pending.push_back(std::move(fire));
    };
}

void ManualClock::fireNext()
{
    if (pending.empty())
        return;
    // The callback leaves the queue before it runs, because it may schedule the next reconnect and
    // so change pending while it is being called.
    auto fire = std::move(pending.front());
    pending.erase(pending.begin());
    fire();
}
