#pragma once

#include <QFuture>
#include <QObject>
#include <QPromise>

#include <functional>
#include <thread>
#include <utility>

// Runs blocking work (a call to a desktop service that may wait for a
// prompt or a time-out) on a thread of its own and hands the result to
// `done` on the thread of `context`, once that thread's event loop runs.
// Nothing is delivered once `context` is gone, and nothing waits for the
// work to end: the process may exit while it still runs.
namespace Background {

template <typename T>
void run(QObject* context, std::function<T()> work, std::function<void(T)> done)
{
    QPromise<T> promise;
    QFuture<T> future = promise.future();
    future.then(context, [done = std::move(done)](T value) { done(std::move(value)); });
    std::thread([promise = std::move(promise), work = std::move(work)]() mutable {
        promise.start();
        promise.addResult(work());
        promise.finish();
    }).detach();
}

} // namespace Background
