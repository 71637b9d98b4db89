#include "SecretStore.h"

#include <QCoreApplication>
#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusObjectPath>
#include <QMap>
#include <QObject>
#include <QSemaphore>
#include <QThread>
#include <memory>

#include <qt6keychain/keychain.h>

namespace SecretStore {

namespace {

// QtKeychain runs its jobs one at a time through an executor bound to the
// thread that first used it, and completes them from that thread's event
// loop. One long-lived worker thread owns all jobs, so callers can block
// without re-entering their own event loop.
class Worker {
public:
    static Worker& instance() {
        // Never destroyed: the thread ends with the process.
        static Worker* w = new Worker;
        return *w;
    }

    struct Outcome {
        QKeychain::Error error = QKeychain::OtherError;
        QByteArray data;
        QString message = QStringLiteral("the secret store did not answer in time");
    };

    // make() runs on the worker thread and returns an unstarted job.
    Outcome run(std::function<QKeychain::Job*()> make) {
        auto outcome = std::make_shared<Outcome>();
        auto done = std::make_shared<QSemaphore>(0);
        QMetaObject::invokeMethod(context_, [outcome, done, make] {
            QKeychain::Job* job = make();
            job->setAutoDelete(false);
            // Never store a secret in a plain settings file.
            job->setInsecureFallback(false);
            QObject::connect(job, &QKeychain::Job::finished, job, [outcome, done](QKeychain::Job* j) {
                outcome->error = j->error();
                outcome->message = j->errorString();
                if (auto* r = qobject_cast<QKeychain::ReadPasswordJob*>(j)) outcome->data = r->binaryData();
                j->deleteLater();
                done->release();
            });
            job->start();
        }, Qt::QueuedConnection);
        // A store that never answers counts as a failure; the D-Bus calls
        // underneath time out well before this.
        if (!done->tryAcquire(1, 60000)) return Outcome{};
        return *outcome;
    }

private:
    Worker() {
        thread_ = new QThread;
        thread_->setObjectName(QStringLiteral("secret-store"));
        context_ = new QObject;
        context_->moveToThread(thread_);
        thread_->start();
    }

    QThread* thread_ = nullptr;
    QObject* context_ = nullptr;
};

// Where the Secret Service holds the item, by its own search.
enum class Held { nowhere, unlocked, locked, unknown };

// A lookup that needed an unlock which was refused, could not be shown or
// was dismissed answers "not found"; the item may be there all the same,
// in a collection still locked or unlocked by other means meanwhile.
// `unknown` when the search got no answer.
Held heldWhere(const Item& item) {
    static const QMetaType registered = qDBusRegisterMetaType<QMap<QString, QString>>();
    Q_UNUSED(registered);
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected()) return Held::unknown;
    QDBusMessage call = QDBusMessage::createMethodCall(
        QStringLiteral("org.freedesktop.secrets"), QStringLiteral("/org/freedesktop/secrets"),
        QStringLiteral("org.freedesktop.Secret.Service"), QStringLiteral("SearchItems"));
    // The attributes under which QtKeychain files its items.
    QMap<QString, QString> attributes{{QStringLiteral("server"), item.service},
                                      {QStringLiteral("user"), item.account}};
    call << QVariant::fromValue(attributes);
    const QDBusMessage reply = bus.call(call, QDBus::Block, 10000);
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().size() != 2) {
        // No Secret Service on the bus: the answer came from another
        // backend, whose "not found" stands.
        if (reply.type() == QDBusMessage::ErrorMessage &&
            (reply.errorName() == QLatin1String("org.freedesktop.DBus.Error.ServiceUnknown") ||
             reply.errorName() == QLatin1String("org.freedesktop.DBus.Error.NameHasNoOwner")))
            return Held::nowhere;
        return Held::unknown;
    }
    if (!qdbus_cast<QList<QDBusObjectPath>>(reply.arguments().at(1)).isEmpty()) return Held::locked;
    if (!qdbus_cast<QList<QDBusObjectPath>>(reply.arguments().at(0)).isEmpty()) return Held::unlocked;
    return Held::nowhere;
}

Worker::Outcome readJob(const Item& item) {
    return Worker::instance().run([item]() -> QKeychain::Job* {
        auto* job = new QKeychain::ReadPasswordJob(item.service);
        job->setKey(item.account);
        return job;
    });
}

}  // namespace

ReadResult read(const Item& item) {
    auto out = readJob(item);
    if (out.error == QKeychain::EntryNotFound) {
        // "Not found" is taken only from a search that could see the item.
        switch (heldWhere(item)) {
        case Held::nowhere:
            return {Status::NotFound, {}, {}};
        case Held::locked:
            return {Status::Failed, {}, QStringLiteral("the keyring that holds it is locked")};
        case Held::unknown:
            return {Status::Failed, {}, QStringLiteral("the secret store could not be searched")};
        case Held::unlocked:
            // Unlocked since the lookup began: ask once more.
            out = readJob(item);
            if (out.error == QKeychain::EntryNotFound)
                return {Status::Failed, {}, QStringLiteral("the secret store holds it but did not give it")};
            break;
        }
    }
    if (out.error == QKeychain::NoError) return {Status::Success, out.data, {}};
    return {Status::Failed, {}, out.message};
}

bool add(const Item& item, const QByteArray& data) {
    const auto out = Worker::instance().run([item, data]() -> QKeychain::Job* {
        auto* job = new QKeychain::WritePasswordJob(item.service);
        job->setKey(item.account);
        job->setTextData(QString::fromUtf8(data));
        return job;
    });
    return out.error == QKeychain::NoError;
}

Status remove(const Item& item) {
    const auto out = Worker::instance().run([item]() -> QKeychain::Job* {
        auto* job = new QKeychain::DeletePasswordJob(item.service);
        job->setKey(item.account);
        return job;
    });
    if (out.error == QKeychain::NoError) return Status::Success;
    if (out.error == QKeychain::EntryNotFound) return Status::NotFound;
    return Status::Failed;
}

}  // namespace SecretStore
