/*
 * Decides which process is the app's one instance. The lock file settles who is first, and the
 * local socket carries a one-line request and reply between a later start and the holder. claim()
 * alternates between trying the lock and asking the holder, because the holder may be starting up
 * or ending meanwhile.
 */
#include "SingleInstance.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QLocalServer>
#include <QLocalSocket>
#include <QStandardPaths>
#include <QThread>

#include <sys/stat.h>

namespace {

const QByteArray kShow = "show\n";
const QByteArray kShown = "shown\n";

// The user's own folder for the app's lock and socket, 0700.
QString instanceFolder(const QString& name)
{
    QString runtime = QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation);
    if (runtime.isEmpty())
        runtime = QDir::tempPath() + QStringLiteral("/%1-%2").arg(name).arg(::getuid());
    const QString folder = runtime + u'/' + name;
    QDir().mkpath(folder);
    ::chmod(QFile::encodeName(folder).constData(), 0700);
    return folder;
}

// Asks the instance listening at `path` to show itself; true once it said so.
bool askToShow(const QString& path, int timeoutMs)
{
    QLocalSocket socket;
    socket.connectToServer(path);
    if (!socket.waitForConnected(timeoutMs))
        return false;
    socket.write(kShow);
    if (!socket.waitForBytesWritten(timeoutMs))
        return false;
    QByteArray reply;
    // One deadline covers the whole reply, so a reply that trickles in cannot extend the wait.
    QDeadlineTimer deadline(timeoutMs);
    while (!reply.contains('\n') && !deadline.hasExpired()) {
        if (!socket.waitForReadyRead(int(std::max<qint64>(1, deadline.remainingTime()))))
            break;
        reply += socket.readAll();
    }
    // A partial or different reply counts as no answer.
    return reply == kShown;
}

} // namespace

SingleInstance::Claim SingleInstance::claim(const QString& name)
{
    const QString folder = instanceFolder(name);
    const QString socketPath = folder + QStringLiteral("/instance.socket");
    // A lock left by a process that has ended is taken over.
    auto lock = std::make_unique<QLockFile>(folder + QStringLiteral("/instance.lock"));
    // With 0, age alone does not make a lock stale, so an instance that runs for days keeps it.
    lock->setStaleLockTime(0);

    // The holder of the lock may still be starting: try for a few seconds.
    QDeadlineTimer deadline(5000);
    do {
        if (lock->tryLock(0)) {
            auto* server = new QLocalServer;
            server->setSocketOptions(QLocalServer::UserAccessOption);
            // A process that crashed leaves its socket file behind, which would make listen()
            // fail. Holding the lock means no running instance owns that file.
            QLocalServer::removeServer(socketPath);
            // The claim still succeeds when listening fails, but later starts then end as
            // unreachable.
            if (!server->listen(socketPath))
                qWarning("another start cannot reach this one: %s", qPrintable(server->errorString()));
            Claim claim;
            claim.outcome = Outcome::first;
            claim.instance.reset(new SingleInstance(std::move(lock), server));
            return claim;
        }
        if (askToShow(socketPath, 2000))
            return {Outcome::handedOver, nullptr};
        QThread::msleep(100);
    } while (!deadline.hasExpired());
    return {Outcome::unreachable, nullptr};
}

SingleInstance::SingleInstance(std::unique_ptr<QLockFile> lock, QLocalServer* server)
    : m_lock(std::move(lock)), m_server(server)
{
    m_server->setParent(this);
    connect(m_server, &QLocalServer::newConnection, this, &SingleInstance::accept);
}

SingleInstance::~SingleInstance()
{
    // The members, and the lock with them, go after this body, so the socket is closed before
    // another process can take the lock and listen at the same path.
    if (m_server)
        m_server->close();
}

void SingleInstance::accept()
{
    // One signal may stand for several waiting connections.
    while (QLocalSocket* socket = m_server->nextPendingConnection()) {
        connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
        connect(socket, &QLocalSocket::readyRead, this, [this, socket] {
            // An incomplete line stays buffered until more bytes arrive.
            if (!socket->canReadLine())
                return;
            const QByteArray line = socket->readLine();
            if (line == kShow) {
                if (onShowRequest)
                    onShowRequest();
                // Sent after the callback has returned, and also when none is set.
                socket->write(kShown);
                socket->flush();
            }
            socket->disconnectFromServer();
        });
    }
}
