#pragma once

#include <QObject>

#include <functional>
#include <memory>
#include <vector>

class QSocketNotifier;

// Delivers a process signal on the thread that made the source (the main
// thread), through a pipe written by the signal handler.
class SignalSource : public QObject {
    Q_OBJECT

public:
    ~SignalSource() override;

    // Installs a handler for `signalNumber`; `handler` runs on this thread's
    // event loop each time the signal arrives. One source per signal.
    static std::unique_ptr<SignalSource> make(int signalNumber, std::function<void()> handler);

    int signalNumber() const { return signal_; }

private:
    SignalSource(int signalNumber, int readFd, std::function<void()> handler);
    void drain();

    int signal_;
    int readFd_;
    std::function<void()> handler_;
    QSocketNotifier* notifier_ = nullptr;
};
