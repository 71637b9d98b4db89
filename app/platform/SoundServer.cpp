/*
 * Turns PulseAudio's asynchronous client API into blocking calls. A threaded main loop delivers
 * the callbacks on its own thread, and a caller takes the loop's lock, issues a request, and
 * sleeps until a callback signals the loop or a deadline passes. Impl holds the state both threads
 * use, so it is touched under that lock once the loop runs. connect() has to succeed before the
 * other calls are of use, and createRecording() has to come before startRecording().
 */
#include "SoundServer.h"

#include <pulse/pulseaudio.h>

#include <utility>

namespace {

// Holds the threaded main loop's lock for a scope.
class Locked {
public:
    // PulseAudio forbids taking this lock on the loop's own thread. Its callbacks run there with
    // the lock already held, so a handler such as `onSamples` must not call a SoundServer method
    // that locks.
    explicit Locked(pa_threaded_mainloop* loop) : loop_(loop) { pa_threaded_mainloop_lock(loop_); }
    ~Locked() { pa_threaded_mainloop_unlock(loop_); }
    Locked(const Locked&) = delete;
    Locked& operator=(const Locked&) = delete;

private:
    pa_threaded_mainloop* loop_;
};

// A server that accepts the connection and then never answers would keep a
// wait going for good: every wait gives up after this long.
constexpr pa_usec_t kAnswerTimeout = 5 * PA_USEC_PER_SEC;

// A timer on the loop (created and dropped with the lock held) that wakes
// the waiting thread once the time is up.
class Deadline {
public:
    // Declare a Deadline after the Locked of the same scope: locals are destroyed in reverse
    // order, so the timer is then freed while the lock is still held.
    explicit Deadline(pa_threaded_mainloop* loop) : loop_(loop), api_(pa_threaded_mainloop_get_api(loop))
    {
        timeval when;
        pa_timeval_add(pa_gettimeofday(&when), kAnswerTimeout);
        event_ = api_->time_new(api_, &when, &Deadline::fired, this);
    }
    ~Deadline()
    {
        if (event_)
            api_->time_free(event_);
    }
    Deadline(const Deadline&) = delete;
    Deadline& operator=(const Deadline&) = delete;

    // Without a timer nothing would end the wait, so a timer that could not be made counts as time
    // already up.
    bool passed() const { return passed_ || !event_; }

private:
    static void fired(pa_mainloop_api*, pa_time_event*, const timeval*, void* user)
    {
        auto* self = static_cast<Deadline*>(user);
        self->passed_ = true;
        // Setting the flag is not enough: the waiting thread sleeps in pa_threaded_mainloop_wait
        // and tests passed() only after a signal.
        pa_threaded_mainloop_signal(self->loop_, 0);
    }

    pa_threaded_mainloop* loop_;
    pa_mainloop_api* api_;
    pa_time_event* event_ = nullptr;
    bool passed_ = false;
};

} // namespace

struct SoundServer::Impl {
    pa_threaded_mainloop* loop = nullptr;
    pa_context* context = nullptr;
    pa_stream* stream = nullptr;
    int channels = 0;
    // These three run on the loop's thread with the lock held. Replacing or clearing them under
    // the lock therefore means the old one is not running at that moment and will not be called
    // again.
    Samples onSamples;
    std::function<void()> changed;
    std::function<void(int)> lost;

    // Before a context exists there is no error number to ask for, so a refused connection is
    // reported.
    int error() const { return context ? pa_context_errno(context) : PA_ERR_CONNECTIONREFUSED; }
    bool contextReady() const { return context && pa_context_get_state(context) == PA_CONTEXT_READY; }

    // Waits (lock held) until the operation is done or the connection failed.
    int finish(pa_operation* op)
    {
        if (!op)
            return error();
        const Deadline deadline(loop);
        // The wait releases the lock while it sleeps and wakes on any signal of the loop,
        // including those meant for a stream or context change, so each condition is tested again.
        while (pa_operation_get_state(op) == PA_OPERATION_RUNNING && contextReady() && !deadline.passed())
            pa_threaded_mainloop_wait(loop);
        const pa_operation_state_t state = pa_operation_get_state(op);
        // The callers' callbacks write into a result on the caller's stack. Cancelling keeps a
        // late answer from reaching it after the caller has returned.
        if (state == PA_OPERATION_RUNNING)
            pa_operation_cancel(op);
        pa_operation_unref(op);
        if (state == PA_OPERATION_DONE)
            return 0;
        // Still running on a ready connection can only mean that the time ran out; otherwise the
        // connection itself failed and its own error is returned.
        return state == PA_OPERATION_RUNNING && contextReady() ? PA_ERR_TIMEOUT : error();
    }

    static void signal(pa_threaded_mainloop* loop) { pa_threaded_mainloop_signal(loop, 0); }

    static void contextState(pa_context* c, void* user)
    {
        auto* self = static_cast<Impl*>(user);
        // The handler is moved out before it is called, so a second bad state (failed, then
        // terminated) finds it empty and it runs at most once. The signal below then wakes a
        // thread waiting in connect() or finish(), which sees the bad state.
        if (!PA_CONTEXT_IS_GOOD(pa_context_get_state(c)) && self->lost)
            std::exchange(self->lost, nullptr)(pa_context_errno(c));
        signal(self->loop);
    }

    static void streamState(pa_stream*, void* user) { signal(static_cast<Impl*>(user)->loop); }

    static void streamRead(pa_stream* s, size_t, void* user)
    {
        auto* self = static_cast<Impl*>(user);
        const void* data = nullptr;
        size_t bytes = 0;
        while (pa_stream_readable_size(s) > 0) {
            // With zero bytes the buffer is empty and there is no fragment to drop.
            if (pa_stream_peek(s, &data, &bytes) < 0 || bytes == 0)
                return;
            // A hole (data null) carries no samples.
            if (data && self->onSamples && self->channels > 0) {
                // Bytes to whole frames: 7680 bytes in stereo are 7680 / (4 * 2) = 960 frames.
                const int frames = int(bytes / (sizeof(float) * size_t(self->channels)));
                if (frames > 0)
                    self->onSamples(static_cast<const float*>(data), frames);
            }
            // Peek keeps returning the same fragment until it is dropped, so a hole has to be
            // dropped as well or the loop would not advance.
            pa_stream_drop(s);
        }
    }

    static void subscribed(pa_context*, pa_subscription_event_type_t type, uint32_t, void* user)
    {
        auto* self = static_cast<Impl*>(user);
        // The event type also carries what happened (new, change, remove) in other bits, so it is
        // masked before the comparison.
        if ((type & PA_SUBSCRIPTION_EVENT_FACILITY_MASK) == PA_SUBSCRIPTION_EVENT_SERVER
            && self->changed)
            self->changed();
    }

    // Needs the lock. The callbacks go first so that disconnecting cannot call back into this
    // object; a stream that was made but not connected is only unreferenced. Once this returns, no
    // more samples are delivered.
    void dropStream()
    {
        if (!stream)
            return;
        pa_stream_set_read_callback(stream, nullptr, nullptr);
        pa_stream_set_state_callback(stream, nullptr, nullptr);
        if (pa_stream_get_state(stream) == PA_STREAM_READY
            || pa_stream_get_state(stream) == PA_STREAM_CREATING)
            pa_stream_disconnect(stream);
        pa_stream_unref(stream);
        stream = nullptr;
        onSamples = nullptr;
    }
};

SoundServer::SoundServer() : d(std::make_unique<Impl>()) {}

SoundServer::~SoundServer()
{
    if (!d->loop)
        return;
    {
        // The lock must be released before the loop is stopped: stopping joins the loop's thread,
        // which needs the lock to finish.
        Locked lock(d->loop);
        d->dropStream();
        if (d->context) {
            pa_context_set_subscribe_callback(d->context, nullptr, nullptr);
            pa_context_set_state_callback(d->context, nullptr, nullptr);
            pa_context_disconnect(d->context);
            pa_context_unref(d->context);
            d->context = nullptr;
        }
    }
    pa_threaded_mainloop_stop(d->loop);
    pa_threaded_mainloop_free(d->loop);
}

int SoundServer::connect(const QString& appName)
{
    // A repeated call does not reconnect; it reports how the existing connection stands.
    if (d->loop)
        return d->contextReady() ? 0 : d->error();
    d->loop = pa_threaded_mainloop_new();
    if (!d->loop || pa_threaded_mainloop_start(d->loop) < 0)
        return PA_ERR_INTERNAL;
    // The loop's thread is already running, so the context is made and connected under the lock.
    // No state change can then slip in between the test of the state and the wait.
    Locked lock(d->loop);
    d->context = pa_context_new(pa_threaded_mainloop_get_api(d->loop), appName.toUtf8().constData());
    if (!d->context)
        return PA_ERR_INTERNAL;
    pa_context_set_state_callback(d->context, &Impl::contextState, d.get());
    if (pa_context_connect(d->context, nullptr, PA_CONTEXT_NOFLAGS, nullptr) < 0)
        return d->error();
    const Deadline deadline(d->loop);
    for (;;) {
        const pa_context_state_t state = pa_context_get_state(d->context);
        if (state == PA_CONTEXT_READY)
            return 0;
        if (!PA_CONTEXT_IS_GOOD(state))
            return d->error();
        if (deadline.passed())
            return PA_ERR_TIMEOUT;
        pa_threaded_mainloop_wait(d->loop);
    }
}

int SoundServer::defaultOutputName(QString& name)
{
    if (!d->loop)
        return PA_ERR_BADSTATE;
    Locked lock(d->loop);
    struct Result {
        Impl* self;
        // `name` is written only on success; until then the answer is gathered here, on the stack,
        // which is sound because finish() returns only once the operation is over or cancelled.
        QString name;
    } result{d.get(), {}};
    pa_operation* op = pa_context_get_server_info(
        d->context,
        [](pa_context*, const pa_server_info* info, void* user) {
            auto* r = static_cast<Result*>(user);
            if (info && info->default_sink_name)
                r->name = QString::fromUtf8(info->default_sink_name);
            Impl::signal(r->self->loop);
        },
        &result);
    if (const int status = d->finish(op))
        return status;
    if (result.name.isEmpty())
        return -1;
    name = result.name;
    return 0;
}

int SoundServer::output(const QString& name, Output& out)
{
    if (!d->loop)
        return PA_ERR_BADSTATE;
    Locked lock(d->loop);
    struct Result {
        Impl* self;
        bool found = false;
        Output out;
    } result{d.get()};
    pa_operation* op = pa_context_get_sink_info_by_name(
        d->context, name.toUtf8().constData(),
        [](pa_context*, const pa_sink_info* info, int eol, void* user) {
            auto* r = static_cast<Result*>(user);
            // The callback runs once for each sink and then once more with `eol` nonzero, positive
            // at the end of the list and negative on an error. Only that last call signals, and an
            // unknown name leaves `found` false, which gives -1.
            if (eol == 0 && info && !r->found) {
                r->found = true;
                r->out.name = QString::fromUtf8(info->name);
                r->out.monitor = info->monitor_source_name
                                     ? QString::fromUtf8(info->monitor_source_name)
                                     : QString();
                r->out.rate = int(info->sample_spec.rate);
                r->out.channels = int(info->sample_spec.channels);
            }
            if (eol != 0)
                Impl::signal(r->self->loop);
        },
        &result);
    if (const int status = d->finish(op))
        return status;
    if (!result.found || result.out.monitor.isEmpty() || result.out.rate <= 0
        || result.out.channels <= 0)
        return -1;
    out = result.out;
    return 0;
}

int SoundServer::watchDefaults(std::function<void()> changed, std::function<void(int)> lost)
{
    if (!d->loop)
        return PA_ERR_BADSTATE;
    Locked lock(d->loop);
    // Set before subscribing, so that the first event already finds its handler.
    d->changed = std::move(changed);
    d->lost = std::move(lost);
    pa_context_set_subscribe_callback(d->context, &Impl::subscribed, d.get());
    pa_operation* op = pa_context_subscribe(
        d->context, PA_SUBSCRIPTION_MASK_SERVER,
        [](pa_context*, int, void* user) { Impl::signal(static_cast<Impl*>(user)->loop); },
        d.get());
    return d->finish(op);
}

void SoundServer::unwatch()
{
    if (!d->loop)
        return;
    Locked lock(d->loop);
    d->changed = nullptr;
    d->lost = nullptr;
    // The subscription itself stays in place at the server; its events are simply no longer
    // handled.
    if (d->context)
        pa_context_set_subscribe_callback(d->context, nullptr, nullptr);
}

int SoundServer::createRecording(const QString& streamName, int rate, int channels)
{
    if (!d->loop)
        return PA_ERR_BADSTATE;
    Locked lock(d->loop);
    // The previous recording ends here even if the new format turns out to be invalid.
    d->dropStream();
    pa_sample_spec spec;
    spec.format = PA_SAMPLE_FLOAT32LE;
    spec.rate = uint32_t(rate);
    spec.channels = uint8_t(channels);
    if (!pa_sample_spec_valid(&spec))
        return PA_ERR_INVALID;
    d->stream = pa_stream_new(d->context, streamName.toUtf8().constData(), &spec, nullptr);
    if (!d->stream)
        return d->error();
    d->channels = channels;
    pa_stream_set_state_callback(d->stream, &Impl::streamState, d.get());
    return 0;
}

int SoundServer::startRecording(const QString& source, Samples onSamples)
{
    if (!d->loop)
        return PA_ERR_BADSTATE;
    Locked lock(d->loop);
    if (!d->stream)
        return PA_ERR_BADSTATE;
    // The handler and the read callback are in place before the stream connects, so the first
    // fragment is not missed.
    d->onSamples = std::move(onSamples);
    pa_stream_set_read_callback(d->stream, &Impl::streamRead, d.get());
    // About 20 ms a fragment, so audio flows steadily.
    const pa_sample_spec* spec = pa_stream_get_sample_spec(d->stream);
    pa_buffer_attr attr;
    // The largest 32-bit value leaves a field to the server; for recording, only `maxlength` and
    // `fragsize` matter.
    attr.maxlength = uint32_t(-1);
    attr.tlength = uint32_t(-1);
    attr.prebuf = uint32_t(-1);
    attr.minreq = uint32_t(-1);
    // At 48000 Hz in stereo, 20 ms are 960 frames of 8 bytes, or 7680 bytes.
    attr.fragsize = uint32_t(pa_usec_to_bytes(20 * PA_USEC_PER_MSEC, spec));
    if (pa_stream_connect_record(d->stream, source.toUtf8().constData(), &attr,
                                 PA_STREAM_ADJUST_LATENCY)
        < 0)
        return d->error();
    // On a failure or timeout below, the stream stays allocated until stopRecording(), the next
    // createRecording() or the destructor drops it.
    const Deadline deadline(d->loop);
    for (;;) {
        const pa_stream_state_t state = pa_stream_get_state(d->stream);
        if (state == PA_STREAM_READY)
            return 0;
        if (!PA_STREAM_IS_GOOD(state))
            return d->error();
        if (deadline.passed())
            return PA_ERR_TIMEOUT;
        pa_threaded_mainloop_wait(d->loop);
    }
}

void SoundServer::stopRecording()
{
    if (!d->loop)
        return;
    Locked lock(d->loop);
    d->dropStream();
}
