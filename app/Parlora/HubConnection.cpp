#include "HubConnection.h"
#include "JsonFields.h"

#include <QCoreApplication>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonParseError>
#include <QMutex>
#include <QMutexLocker>
#include <QElapsedTimer>
#include <QWaitCondition>
#include <QPointer>
#include <QStringDecoder>
#include <QThread>
#include <QTimer>
#include <QUrl>
#include <QWebSocket>

#include <algorithm>
#include <atomic>
#include <deque>
#include <chrono>
#include <utility>
#include <cmath>

// Everything the network thread and the main thread share. `lock` guards
// task, taskSerial, retryDelay, closed, announced, alive, the inbox and the
// sockets' done flags; the delegate and the scheduler are touched on the
// main thread only.
struct HubConnection::Shared {
    QMutex lock;
    bool alive = true;
    QWebSocket* task = nullptr;
    // The task's done flag: set once the socket's end is handled or is to
    // pass unreported. Every socket's callbacks hold their own flag.
    std::shared_ptr<bool> taskDone;
    // Numbers the sockets: what a socket posted carries its number, so that
    // none of it is delivered once that socket has ended.
    quint64 taskSerial = 0;
    quint64 lastSerial = 0;
    double retryDelay = 0.5;
    bool closed = false;
    // Set by the first frame of a socket, not by the finished handshake, and cleared again by
    // connect() and by a reported failure.
    bool announced = false;

    // Delegate calls waiting for the main thread, with the length of the
    // frames they came from in UTF-16 units and the number of the socket
    // they came from (0: the connection's own reports); `drainPosted` while
    // a run is due there.
    struct Waiting {
        std::function<void(HubDelegate*)> job;
        qsizetype units = 0;
        quint64 socket = 0;
    };
    std::deque<Waiting> inbox;
    qsizetype inboxUnits = 0;
    bool drainPosted = false;
    QWaitCondition room;

    HubConnection* owner = nullptr;
    HubDelegate* delegate = nullptr;
    QPointer<QObject> delegateGuard;
    // Tells a plain delegate, whose guard is null from the start, from a QObject delegate whose
    // guard became null because it was destroyed.
    bool delegateGuarded = false;
    Scheduler scheduler;

    HubDelegate* liveDelegate() const
    {
        if (delegateGuarded && !delegateGuard)
            return nullptr;
        return delegate;
    }
};

namespace {

// Set once the network thread is to end: nothing waits for room any more.
std::atomic<bool> stopping{false};

// The thread that runs every viewer socket, made on first use and stopped
// when the application object goes away.
QThread* networkThread()
{
    static QThread* thread = [] {
        auto* t = new QThread;
        t->setObjectName(QStringLiteral("HubConnection network"));
        t->start();
        qAddPostRoutine([] {
            stopping = true;
            thread->quit();
            thread->wait();
        });
        return t;
    }();
    return thread;
}

using Weak = std::weak_ptr<HubConnection::Shared>;

// The main thread's share of one turn of its event loop, and how much may
// wait for it before the network thread stops reading.
constexpr qint64 kRunBudgetMs = 8;
// Frame sizes are counted in UTF-16 units, as the frames arrive.
constexpr qsizetype kRunBudgetUnits = 256 * 1024; // what the run's renders take in
constexpr size_t kInboxMessages = 2048;
constexpr qsizetype kInboxUnits = 32 * 1024 * 1024;

void drain(const Weak& weak);

void postDrain(const Weak& weak)
{
    QMetaObject::invokeMethod(qApp, [weak] { drain(weak); }, Qt::QueuedConnection);
}

// Delivers waiting calls for up to the run's time or size; what is left
// goes in a later turn, after the events that came meanwhile.
void drain(const Weak& weak)
{
    const auto shared = weak.lock();
    if (!shared)
        return;
    QElapsedTimer elapsed;
    elapsed.start();
    HubDelegate* batch = nullptr;
    qsizetype delivered = 0;
    for (;;) {
        std::function<void(HubDelegate*)> job;
        {
            QMutexLocker locker(&shared->lock);
            if (shared->inbox.empty()) {
                shared->drainPosted = false;
                break;
            }
            if (elapsed.elapsed() >= kRunBudgetMs || delivered >= kRunBudgetUnits) {
                postDrain(weak);
                break;
            }
            job = std::move(shared->inbox.front().job);
            delivered += shared->inbox.front().units;
            shared->inboxUnits -= shared->inbox.front().units;
            shared->inbox.pop_front();
            shared->room.wakeAll();
        }
        HubDelegate* delegate = shared->owner ? shared->liveDelegate() : nullptr;
        if (!delegate)
            continue;
        if (delegate != batch) {
            if (batch)
                batch->hubDidDeliver();
            batch = delegate;
            batch->hubWillDeliver();
        }
        job(delegate);
    }
    // Also when a call dropped the connection: the run has ended.
    if (batch && (!shared->delegateGuarded || shared->delegateGuard))
        batch->hubDidDeliver();
}

// Drops what the socket numbered `socket` posted and is still waiting;
// call with the shared lock held.
void dropWaitingFrom(HubConnection::Shared& shared, quint64 socket)
{
    std::erase_if(shared.inbox, [&](const HubConnection::Shared::Waiting& w) {
        if (w.socket != socket)
            return false;
        shared.inboxUnits -= w.units;
        return true;
    });
    shared.room.wakeAll();
}

// Runs `job` on the main thread with the delegate, unless the connection or
// its delegate is gone by then. Jobs keep the order they were posted in.
// A job of socket number `socket` (not 0) is taken only while that socket
// is the connection's task. From the network thread, waits while the queue
// is full.
template <typename Job>
void postToDelegate(const Weak& weak, Job job, quint64 socket = 0, qsizetype units = 0)
{
    const auto shared = weak.lock();
    if (!shared)
        return;
    bool post = false;
    {
        QMutexLocker locker(&shared->lock);
        if (QThread::currentThread() != qApp->thread()) {
            while ((shared->inbox.size() >= kInboxMessages || shared->inboxUnits >= kInboxUnits)
                   && shared->alive && !stopping)
                shared->room.wait(&shared->lock, 100);
        }
        if (socket != 0 && (!shared->task || shared->taskSerial != socket))
            return;
        shared->inbox.push_back({std::function<void(HubDelegate*)>(std::move(job)), units, socket});
        shared->inboxUnits += units;
        post = !std::exchange(shared->drainPosted, true);
    }
    if (post)
        postDrain(weak);
}

// --- lenient member reading ------------------------------------------------

using JsonFields::exactInteger;
using JsonFields::flag;
using JsonFields::object;
using JsonFields::text;

// All or nothing: ["a", 3] gives nullopt rather than a shortened list, while an empty array gives
// an empty list. Callers can so tell a malformed member from an empty one.
std::optional<QStringList> textList(const QJsonObject& o, const char* key)
{
    const QJsonValue v = o.value(QLatin1String(key));
    if (!v.isArray())
        return std::nullopt;
    QStringList list;
    for (const QJsonValue& item : v.toArray()) {
        if (!item.isString())
            return std::nullopt;
        list.append(item.toString());
    }
    return list;
}

// Follows the same rule as textList(): one element that is not an object rejects the whole array,
// so dispatchHistory() then reports no entries at all.
std::optional<QList<QJsonObject>> objectList(const QJsonObject& o, const char* key)
{
    const QJsonValue v = o.value(QLatin1String(key));
    if (!v.isArray())
        return std::nullopt;
    QList<QJsonObject> list;
    for (const QJsonValue& item : v.toArray()) {
        if (!item.isObject())
            return std::nullopt;
        list.append(item.toObject());
    }
    return list;
}

// The "gpu" flag of "engineInfo"; true when either is absent.
bool engineGPU(const QJsonObject& o)
{
    const auto info = object(o, "engineInfo");
    if (!info)
        return true;
    return flag(*info, "gpu").value_or(true);
}

// The fallbacks repeat the member defaults of HistoryEntry, so an entry with missing members
// equals a default one. Keep the two in step.
HistoryEntry historyEntry(const QJsonObject& o)
{
    HistoryEntry e;
    e.id = exactInteger(o, "id").value_or(0);
    e.kind = text(o, "kind").value_or(QStringLiteral("final"));
    e.text = text(o, "text").value_or(QString());
    e.label = text(o, "label").value_or(QString());
    e.question = text(o, "question").value_or(QString());
    e.state = text(o, "state").value_or(QStringLiteral("done"));
    return e;
}

// Replays a snapshot as several delegate calls, entries first. The later calls are made only when
// their member can be read, so a history without "mode" leaves the delegate's mode alone, whereas
// a "mode" message without it delivers an empty string.
void dispatchHistory(HubDelegate* d, const QJsonObject& m)
{
    QList<HistoryEntry> entries;
    for (const QJsonObject& item : objectList(m, "entries").value_or(QList<QJsonObject>()))
        entries.append(historyEntry(item));
    d->hubDidReceiveHistory(entries, text(m, "partial").value_or(QString()),
                            flag(m, "recorderOnline").value_or(false));
    if (const auto mode = text(m, "mode"))
        d->hubDidReceiveMode(*mode);
    if (const auto account = AccountState::fromJSON(object(m, "account")))
        d->hubDidReceiveAccount(*account);
    if (const auto appMode = text(m, "appMode"))
        d->hubDidReceiveAppMode(*appMode, AIState::fromJSON(object(m, "ai")));
    if (const auto engine = text(m, "engine"))
        d->hubDidReceiveEngine(*engine, textList(m, "engines").value_or(QStringList()),
                               engineGPU(m));
}

// One incoming message, by type, in the order of the protocol's table.
void dispatchMessage(HubDelegate* d, const QString& type, const QJsonObject& m)
{
    const QString empty;
    if (type == QLatin1String("final")) {
        d->hubDidReceiveFinal(text(m, "text").value_or(empty), exactInteger(m, "id").value_or(0));
    } else if (type == QLatin1String("revise")) {
        d->hubDidReceiveRevise(text(m, "text").value_or(empty), exactInteger(m, "id").value_or(0));
    } else if (type == QLatin1String("partial")) {
        d->hubDidReceivePartial(text(m, "text").value_or(empty));
    } else if (type == QLatin1String("snippet")) {
        d->hubDidReceiveSnippet(text(m, "text").value_or(empty), text(m, "label").value_or(empty));
    } else if (type == QLatin1String("history")) {
        dispatchHistory(d, m);
    } else if (type == QLatin1String("cleared")) {
        d->hubDidClearSession();
    } else if (type == QLatin1String("update")) {
        if (const auto update = object(m, "update"))
            d->hubDidReceiveUpdate(*update);
    } else if (type == QLatin1String("notice")) {
        if (const auto notice = text(m, "text"))
            d->hubDidReceiveNotice(*notice);
    } else if (type == QLatin1String("account")) {
        if (const auto account = AccountState::fromJSON(object(m, "account")))
            d->hubDidReceiveAccount(*account);
    } else if (type == QLatin1String("app-mode")) {
        d->hubDidReceiveAppMode(text(m, "appMode").value_or(empty),
                                AIState::fromJSON(object(m, "ai")));
    } else if (type == QLatin1String("ai-question")) {
        // The question travels only in this call, with an ellipsis standing in for the answer. The
        // later ai-* calls pass nullopt for the question, so the delegate has to match them by id
        // and keep the question it already has.
        d->hubDidReceiveAI(exactInteger(m, "id").value_or(0), text(m, "question"),
                           QStringLiteral("\u2026"), QStringLiteral("thinking"));
    } else if (type == QLatin1String("ai-answer")) {
        d->hubDidReceiveAI(exactInteger(m, "id").value_or(0), std::nullopt, text(m, "text"),
                           QStringLiteral("streaming"));
    } else if (type == QLatin1String("ai-done")) {
        d->hubDidReceiveAI(exactInteger(m, "id").value_or(0), std::nullopt, text(m, "text"),
                           QStringLiteral("done"));
    } else if (type == QLatin1String("ai-error")) {
        d->hubDidReceiveAI(exactInteger(m, "id").value_or(0), std::nullopt, text(m, "message"),
                           QStringLiteral("error"));
    } else if (type == QLatin1String("mode")) {
        d->hubDidReceiveMode(text(m, "mode").value_or(empty));
    } else if (type == QLatin1String("engine")) {
        d->hubDidReceiveEngine(text(m, "engine").value_or(empty),
                               textList(m, "engines").value_or(QStringList()), engineGPU(m));
    } else if (type == QLatin1String("status")) {
        d->hubDidReceiveStatus(
            HubConnection::statusLabel(text(m, "state").value_or(empty), text(m, "reason")));
    }
}

// --- socket callbacks (network thread) ---------------------------------------

using DoneFlag = std::shared_ptr<bool>;

// True the first time; call with the shared lock held.
bool markDone(bool& done)
{
    return !std::exchange(done, true);
}

// Takes the lock itself, so the caller must not hold it. Each failure uses the current delay and
// then grows it for the next one: 0.5, 0.8, 1.28, 2.048, about 3.28, about 5.24, then 8 seconds
// from there on. The first frame of a later socket sets it back to 0.5.
void scheduleReconnect(const Weak& weak, const std::shared_ptr<HubConnection::Shared>& shared)
{
    double wait = 0;
    {
        QMutexLocker locker(&shared->lock);
        if (shared->closed)
            return;
        wait = shared->retryDelay;
        shared->retryDelay = std::min(shared->retryDelay * 1.6, 8.0);
    }
    // The scheduler and the owner may be touched on the main thread only, so the wait is started
    // there.
    QMetaObject::invokeMethod(
        qApp,
        [weak, wait] {
            const auto s = weak.lock();
            if (!s || !s->owner || !s->scheduler)
                return;
            s->scheduler(wait, [weak] {
                const auto again = weak.lock();
                if (!again || !again->owner)
                    return;
                {
                    // disconnect() or the destructor may have run during the wait, so both are
                    // checked again. The lock is released before connect(), which takes it too and
                    // would deadlock otherwise.
                    QMutexLocker locker(&again->lock);
                    if (again->closed)
                        return;
                }
                again->owner->connect();
            });
        },
        Qt::QueuedConnection);
}

void onFailure(const Weak& weak, QWebSocket* socket, quint64 serial, const DoneFlag& done)
{
    const auto shared = weak.lock();
    if (shared) {
        bool alive = false;
        {
            QMutexLocker locker(&shared->lock);
            if (!markDone(*done))
                return;
            alive = shared->alive;
            if (alive) {
                // What the socket sent and the main thread has not taken is
                // stale now: the next socket's history replaces it.
                dropWaitingFrom(*shared, serial);
                shared->announced = false;
                if (shared->task == socket) {
                    shared->task = nullptr;
                    shared->taskDone.reset();
                }
            }
        }
        if (alive) {
            postToDelegate(weak, [](HubDelegate* d) { d->hubDidDisconnect(); });
            scheduleReconnect(weak, shared);
        }
    }
    socket->deleteLater();
}

void handleText(const Weak& weak, quint64 serial, const QString& frame)
{
    QJsonParseError error;
    const QJsonDocument doc = QJsonDocument::fromJson(frame.toUtf8(), &error);
    if (error.error != QJsonParseError::NoError || !doc.isObject())
        return;
    const QJsonObject message = doc.object();
    const QJsonValue type = message.value(QLatin1String("type"));
    if (!type.isString())
        return;
    postToDelegate(weak, [type = type.toString(), message](HubDelegate* d) {
        dispatchMessage(d, type, message);
    }, serial, frame.size());
}

void onFrame(const Weak& weak, QWebSocket* socket, quint64 serial, const DoneFlag& done,
             const QString& frame)
{
    const auto shared = weak.lock();
    if (!shared)
        return;
    bool first = false;
    {
        QMutexLocker locker(&shared->lock);
        if (*done || !shared->alive || shared->task != socket)
            return;
        if (!shared->announced) {
            shared->announced = true;
            shared->retryDelay = 0.5;
            first = true;
        }
    }
    if (first)
        postToDelegate(weak, [](HubDelegate* d) { d->hubDidConnect(); }, serial);
    handleText(weak, serial, frame);
}

void onBinaryFrame(const Weak& weak, QWebSocket* socket, quint64 serial, const DoneFlag& done,
                   const QByteArray& frame)
{
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    const QString text = decoder.decode(frame);
    if (decoder.hasError()) {
        // Still a message on this socket: it counts for the connection.
        onFrame(weak, socket, serial, done, QString());
        return;
    }
    onFrame(weak, socket, serial, done, text);
}

// Ends a socket that is no longer the connection's task: a closing
// handshake with `code`, or at once when code is 0. Runs on the network
// thread; called with the shared lock held so the socket is still alive.
void endSocket(QWebSocket* socket, const DoneFlag& done, bool silently, QWebSocketProtocol::CloseCode code)
{
    // Set before the abort is queued, so the disconnected signal that abort() may emit finds the
    // flag taken and reports nothing.
    if (silently && done)
        markDone(*done);
    QMetaObject::invokeMethod(
        socket,
        [socket, silently, code] {
            if (silently) {
                socket->abort();
                socket->deleteLater();
                return;
            }
            socket->close(code);
            // A peer that never answers the close does not keep the socket.
            QTimer::singleShot(1000, socket, [socket] {
                socket->abort();
                socket->deleteLater();
            });
        },
        Qt::QueuedConnection);
}

} // namespace

HubConnection::HubConnection(int port) : port_(port), shared_(std::make_shared<Shared>())
{
    shared_->owner = this;
    shared_->scheduler = [](double seconds, std::function<void()> fire) {
        // Rounds to whole milliseconds, so 3.2768 s becomes 3277 ms. The timer is tied to the
        // application and can outlive this connection, which is why scheduleReconnect() hands it a
        // callback with a weak pointer.
        QTimer::singleShot(std::chrono::milliseconds(std::llround(seconds * 1000)), qApp,
                           std::move(fire));
    };
}

HubConnection::~HubConnection()
{
    QMutexLocker locker(&shared_->lock);
    shared_->alive = false;
    shared_->owner = nullptr;
    shared_->inbox.clear();
    shared_->inboxUnits = 0;
    shared_->room.wakeAll();
    if (QWebSocket* socket = std::exchange(shared_->task, nullptr))
        endSocket(socket, std::exchange(shared_->taskDone, nullptr), true, QWebSocketProtocol::CloseCodeGoingAway);
}

void HubConnection::setDelegate(HubDelegate* delegate)
{
    shared_->delegate = delegate;
    // A delegate that is not a QObject yields null here and is not tracked; its owner must call
    // setDelegate(nullptr) before destroying it.
    shared_->delegateGuard = dynamic_cast<QObject*>(delegate);
    shared_->delegateGuarded = shared_->delegateGuard != nullptr;
}

HubDelegate* HubConnection::delegate() const
{
    return shared_->liveDelegate();
}

QString HubConnection::address(int port)
{
    return QStringLiteral("ws://127.0.0.1:") + QString::number(port)
         + QStringLiteral("/?role=viewer&client=mac-app");
}

void HubConnection::connect()
{
    quint64 serial = 0;
    {
        QMutexLocker locker(&shared_->lock);
        shared_->closed = false;
        shared_->announced = false;
        serial = ++shared_->lastSerial;
    }
    const QUrl url(address(port_), QUrl::StrictMode);
    if (!url.isValid() || url.port() != port_)
        return;

    auto* socket = new QWebSocket(QString(), QWebSocketProtocol::VersionLatest);
    socket->moveToThread(networkThread());
    const Weak weak = shared_;
    const DoneFlag done = std::make_shared<bool>(false);
    QObject::connect(socket, &QWebSocket::textMessageReceived, socket,
                     [weak, socket, serial, done](const QString& frame) {
                         onFrame(weak, socket, serial, done, frame);
                     });
    QObject::connect(socket, &QWebSocket::binaryMessageReceived, socket,
                     [weak, socket, serial, done](const QByteArray& frame) {
                         onBinaryFrame(weak, socket, serial, done, frame);
                     });
    QObject::connect(socket, &QWebSocket::disconnected, socket,
                     [weak, socket, serial, done] { onFailure(weak, socket, serial, done); });
    QObject::connect(socket, qOverload<QAbstractSocket::SocketError>(&QWebSocket::error), socket,
                     [weak, socket, serial, done](QAbstractSocket::SocketError) {
                         onFailure(weak, socket, serial, done);
                     });

    QMutexLocker locker(&shared_->lock);
    const DoneFlag oldDone = std::exchange(shared_->taskDone, done);
    const quint64 oldSerial = std::exchange(shared_->taskSerial, serial);
    if (QWebSocket* old = std::exchange(shared_->task, socket)) {
        dropWaitingFrom(*shared_, oldSerial);
        endSocket(old, oldDone, true, QWebSocketProtocol::CloseCodeGoingAway);
    }
    QMetaObject::invokeMethod(socket, [socket, url] { socket->open(url); }, Qt::QueuedConnection);
}

void HubConnection::disconnect()
{
    QMutexLocker locker(&shared_->lock);
    shared_->closed = true;
    if (QWebSocket* socket = std::exchange(shared_->task, nullptr)) {
        dropWaitingFrom(*shared_, shared_->taskSerial);
        endSocket(socket, std::exchange(shared_->taskDone, nullptr), false,
                  QWebSocketProtocol::CloseCodeGoingAway);
    }
}

void HubConnection::send(const QJsonObject& message)
{
    const QString text = QString::fromUtf8(QJsonDocument(message).toJson(QJsonDocument::Compact));
    // Held until the call is queued: onFailure() clears the task under this lock before deleting
    // the socket, so a task seen here still exists. Without a task the message is dropped, and one
    // waiting on a socket that fails to open is lost with it, not carried over to the next.
    QMutexLocker locker(&shared_->lock);
    QWebSocket* socket = shared_->task;
    if (!socket)
        return;
    QMetaObject::invokeMethod(
        socket,
        [socket, text] {
            if (socket->state() == QAbstractSocket::ConnectedState) {
                socket->sendTextMessage(text);
                return;
            }
            // A socket still opening sends it once open, in the order given.
            QObject::connect(socket, &QWebSocket::connected, socket,
                             [socket, text] { socket->sendTextMessage(text); },
                             Qt::SingleShotConnection);
        },
        Qt::QueuedConnection);
}

double HubConnection::retryDelay() const
{
    QMutexLocker locker(&shared_->lock);
    return shared_->retryDelay;
}

bool HubConnection::closed() const
{
    QMutexLocker locker(&shared_->lock);
    return shared_->closed;
}

bool HubConnection::announced() const
{
    QMutexLocker locker(&shared_->lock);
    return shared_->announced;
}

// True from connect() on, including while the socket is still opening; announced() tells whether
// the hub has sent anything yet.
bool HubConnection::hasTask() const
{
    QMutexLocker locker(&shared_->lock);
    return shared_->task != nullptr;
}

// Main thread only, as no lock is taken. An empty function turns automatic reconnecting off.
void HubConnection::setScheduler(Scheduler scheduler)
{
    shared_->scheduler = std::move(scheduler);
}

QString HubConnection::statusLabel(const QString& state, const std::optional<QString>& reason)
{
    if (state == QLatin1String("listening") || state == QLatin1String("recorder-online"))
        return QStringLiteral("Listening");
    if (state == QLatin1String("recorder-offline"))
        return QStringLiteral("Recorder disconnected");
    if (state == QLatin1String("installing"))
        return QStringLiteral("Installing model\u2026");
    if (state == QLatin1String("switching"))
        return QStringLiteral("Switching engine\u2026");
    if (state == QLatin1String("overloaded"))
        return QStringLiteral("Falling behind \u2014 audio dropped");
    if (state == QLatin1String("locked")) {
        // Only the reason "signed-out" asks for a sign-in; a missing or different reason gets the
        // text about time left.
        if (reason && *reason == QLatin1String("signed-out"))
            return QStringLiteral("Sign in to start");
        return QStringLiteral("Paused \u2014 no transcription time left");
    }
    if (state == QLatin1String("error"))
        return QStringLiteral("Engine error");
    // Unknown states are shown as received, so a new one from the hub still appears.
    return state;
}

// Calls the delegate directly, without the queue, so it must run on the main thread.
void HubConnection::dispatch(const QString& type, const QJsonObject& message)
{
    if (HubDelegate* d = shared_->liveDelegate())
        dispatchMessage(d, type, message);
}
