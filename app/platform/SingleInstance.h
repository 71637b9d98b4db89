#pragma once

#include <QLockFile>
#include <QObject>
#include <QString>

#include <functional>
#include <memory>

class QLocalServer;

// One app instance per user session: the first start holds a lock in the
// user's runtime folder and listens on a local socket beside it; a later
// start finds the lock, asks the first over the socket to show itself, and
// is told to end.
class SingleInstance : public QObject {
    Q_OBJECT

public:
    enum class Outcome {
        first,     // this process is the instance; `instance` is set
        handedOver, // another instance runs and was asked to show itself
        unreachable // another instance holds the lock but did not answer
    };

    struct Claim {
        Outcome outcome = Outcome::unreachable;
        std::unique_ptr<SingleInstance> instance;
    };

    // Claims the instance for `name`. Needs the application object.
    static Claim claim(const QString& name);

    ~SingleInstance() override;

    // Runs on this thread whenever a later start asks to be shown.
    std::function<void()> onShowRequest;

private:
    SingleInstance(std::unique_ptr<QLockFile> lock, QLocalServer* server);
    void accept();

    std::unique_ptr<QLockFile> m_lock;
    QLocalServer* m_server = nullptr;
};
