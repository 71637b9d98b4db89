/*
 * Turns a signal into an ordinary callback. The signal handler writes a byte to a pipe, a socket
 * notifier on the read end wakes the event loop, and drain() empties the pipe and calls the
 * handler there. The table of write ends links the two sides.
 */
#include "SignalSource.h"

#include <QSocketNotifier>

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <unistd.h>

namespace {

constexpr int kMaxSignal = 65;
// Indexed by signal number; 0 marks a signal without a source.
volatile sig_atomic_t gWriteFds[kMaxSignal] = {};

void onSignal(int signalNumber)
{
    // write() may change errno under the code that was interrupted.
    const int saved = errno;
    if (signalNumber > 0 && signalNumber < kMaxSignal) {
        const int fd = gWriteFds[signalNumber];
        if (fd > 0) {
            const char byte = 1;
            // A full pipe already holds a pending wake-up.
            [[maybe_unused]] ssize_t n = ::write(fd, &byte, 1);
        }
    }
    errno = saved;
}

} // namespace

std::unique_ptr<SignalSource> SignalSource::make(int signalNumber, std::function<void()> handler)
{
    if (signalNumber <= 0 || signalNumber >= kMaxSignal || gWriteFds[signalNumber] > 0)
        return nullptr;
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0)
        return nullptr;
    // Set before the handler is installed, so that a signal arriving at once finds its pipe.
    gWriteFds[signalNumber] = fds[1];

    struct sigaction action = {};
    action.sa_handler = onSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    if (::sigaction(signalNumber, &action, nullptr) != 0) {
        gWriteFds[signalNumber] = 0;
        ::close(fds[0]);
        ::close(fds[1]);
        return nullptr;
    }
    return std::unique_ptr<SignalSource>(new SignalSource(signalNumber, fds[0], std::move(handler)));
}

SignalSource::SignalSource(int signalNumber, int readFd, std::function<void()> handler)
    : signal_(signalNumber), readFd_(readFd), handler_(std::move(handler))
{
    notifier_ = new QSocketNotifier(readFd_, QSocketNotifier::Read, this);
    connect(notifier_, &QSocketNotifier::activated, this, &SignalSource::drain);
}

SignalSource::~SignalSource()
{
    struct sigaction action = {};
    action.sa_handler = SIG_DFL;
    sigemptyset(&action.sa_mask);
    ::sigaction(signal_, &action, nullptr);
    const int writeFd = gWriteFds[signal_];
    // Cleared before the close, so the table does not keep a descriptor number that may be reused.
    gWriteFds[signal_] = 0;
    if (writeFd > 0)
        ::close(writeFd);
    ::close(readFd_);
}

void SignalSource::drain()
{
    char buffer[64];
    bool fired = false;
    // Signals that pile up are merged: three waiting bytes give one handler call. The non-blocking
    // read ends the loop once the pipe is empty.
    while (::read(readFd_, buffer, sizeof buffer) > 0)
        fired = true;
    if (fired && handler_)
        handler_();
}
