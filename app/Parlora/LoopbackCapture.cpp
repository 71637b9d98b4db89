/*
 * Records what the computer plays, converts it to 16-bit mono and streams it in fixed-size frames
 * to the local hub over a WebSocket. The public calls only post work to one thread, the queue,
 * where capture, conversion and socket state live without locks; reports travel back through an
 * object on the constructing thread. Callbacks of the sound server are likewise reposted to the
 * queue before they touch any state. A lost socket or sound server is retried while the run lasts,
 * each independently of the other, so audio that arrives without a connected socket is dropped.
 */
#include "LoopbackCapture.h"

#include "SoundServer.h"

#include <QCoreApplication>
#include <QMetaObject>
#include <QObject>
#include <QThread>
#include <QTimer>
#include <QUrl>
#include <QWebSocket>

#include <samplerate.h>

#include <algorithm>
#include <cmath>
#include <vector>

namespace {

const QString kListening = QStringLiteral("Auto AI \u2014 listening to this computer's audio");
const QString kCouldNotCapture = QStringLiteral("Could not capture system audio: ");
const QString kDeviceChanged = QStringLiteral("Auto AI \u2014 output device changed, still listening");
const QString kLostAfterChange = QStringLiteral("Lost system audio after a device change: ");
const QString kSilenceWarning = QStringLiteral(
    "No meeting audio yet. If something is playing, allow Parlora in Volume Control (pavucontrol) "
    "\u203A Recording to record the monitor of the output you hear.");

// Shared by the retries of the hub socket and of the sound server.
constexpr int kReconnectMs = 1000;

} // namespace

// Reads like "Finding the output device failed (5)"; the callers put their own message in front.
QString LoopbackCapture::CaptureError::description() const
{
    return step + QStringLiteral(" failed (") + QString::number(status) + QLatin1Char(')');
}

LoopbackCapture::LoopbackCapture(int port) : port(port)
{
    // Stays on the constructing thread, so report() delivers there, while queue moves to the new
    // thread and receives the work.
    mainContext = new QObject;
    queueThread = new QThread;
    queueThread->setObjectName(QStringLiteral("com.parlora.app.loopback"));
    queue = new QObject;
    queue->moveToThread(queueThread);
    queueThread->start(QThread::HighPriority);
}

LoopbackCapture::~LoopbackCapture()
{
    // Whatever stop() queued runs first; then nothing is left running.
    QMetaObject::invokeMethod(queue, [this] { stopWork(); }, Qt::BlockingQueuedConnection);
    queueThread->quit();
    // Once the thread has ended, no handler of queue can be running, so it may be deleted from
    // here. Deleting mainContext discards reports still queued for it, which hold a pointer to
    // this object.
    queueThread->wait();
    delete queue;
    delete queueThread;
    delete mainContext;
}

void LoopbackCapture::release(std::shared_ptr<LoopbackCapture> capture)
{
    if (!capture)
        return;
    // Reports already queued find no callback from here on, though the capture itself lives a
    // little longer.
    capture->onState = nullptr;
    LoopbackCapture* raw = capture.get();
    // Boxed, so that no copy of the work is left holding the capture on the
    // queue's thread, where its destructor would wait for itself.
    auto box = std::make_shared<std::shared_ptr<LoopbackCapture>>(std::move(capture));
    // The capture is stopped on the queue, then its reference is handed to the application's
    // thread. The destructor waits for the queue, so it must not run there; its own stopWork()
    // then finds running false and returns.
    raw->onQueue([box] {
        std::shared_ptr<LoopbackCapture> keep = std::move(*box);
        keep->stopWork();
        auto last = std::make_shared<std::shared_ptr<LoopbackCapture>>(std::move(keep));
        QCoreApplication* app = QCoreApplication::instance();
        if (!app) {
            // The process is ending: the queue's thread goes with it.
            new std::shared_ptr<std::shared_ptr<LoopbackCapture>>(last);
            return;
        }
        // Destroyed on the application's thread once the queue is free.
        QMetaObject::invokeMethod(app, [last] { last->reset(); }, Qt::QueuedConnection);
    });
}

void LoopbackCapture::start()
{
    onQueue([this] { startWork(); });
}

void LoopbackCapture::stop()
{
    onQueue([this] { stopWork(); });
}

QString LoopbackCapture::recorderURL(int port)
{
    // A port outside 1 to 65535, such as 0 or 65536, gives an empty string, for which connect()
    // opens no socket.
    if (port <= 0 || port > 65535)
        return {};
    const QString text = QStringLiteral("ws://127.0.0.1:") + QString::number(port)
                         + QStringLiteral("/?role=recorder&source=system&client=mac-system-audio");
    return QUrl(text).isValid() ? text : QString();
}

void LoopbackCapture::onQueue(std::function<void()> work)
{
    QMetaObject::invokeMethod(queue, std::move(work), Qt::QueuedConnection);
}

void LoopbackCapture::report(const QString& message, bool ok)
{
    QMetaObject::invokeMethod(
        mainContext,
        [this, message, ok] {
            if (onState)
                onState(message, ok);
        },
        Qt::QueuedConnection);
}

void LoopbackCapture::startWork()
{
    if (running)
        return;
    // A failed start is not retried; it takes another start(). The partial set-up has to be
    // released here, since stopWork() does nothing while running is false.
    if (const auto error = setUpTap()) {
        releaseSoundServer();
        report(kCouldNotCapture + error->description(), false);
        return;
    }
    running = true;
    heardSound = false;
    warnedSilent = false;
    silentFrames = 0;
    connect();
    watchOutputDevice();
    report(kListening, true);
}

void LoopbackCapture::stopWork()
{
    if (!running)
        return;
    running = false;
    releaseSoundServer();
    if (socket) {
        QWebSocket* task = socket;
        // Cleared before close(), so that the resulting disconnected signal no longer matches in
        // socketFailed() and starts no retry.
        socket = nullptr;
        task->close(QWebSocketProtocol::CloseCodeNormal, QString());
        task->flush();
        task->deleteLater();
    }
    // An incomplete frame must not lead the audio of the next run.
    pending.clear();
}

// Returns nothing on success. On an error the steps already done stay in place, and the caller or
// the next tearDownTap() clears them.
std::optional<LoopbackCapture::CaptureError> LoopbackCapture::setUpTap()
{
    // 1: the sound server, one connection for the whole run.
    if (!server) {
        server = std::make_unique<SoundServer>();
        if (const int status = server->connect(QStringLiteral("Parlora")))
            return CaptureError{QStringLiteral("Connecting to the sound server"), status};
    }
    // 2-3: the default output, its monitor and its format.
    outputName.clear();
    if (const int status = server->defaultOutputName(outputName))
        return CaptureError{QStringLiteral("Finding the output device"), status};
    SoundServer::Output output;
    if (const int status = server->output(outputName, output))
        return CaptureError{QStringLiteral("Reading the output device"), status};
    // 4: the converter, mono at 16 kHz; it keeps its state from one buffer
    // to the next.
    int srcError = 0;
    // One channel is enough because process() mixes down before converting.
    converter = src_new(SRC_SINC_FASTEST, 1, &srcError);
    if (!converter)
        return CaptureError{QStringLiteral("Setting up the audio converter"), -1};
    inputFormat = Format{output.rate, output.channels};
    // 5-6: a recording of the monitor, by name, so that it stays there until
    // the default output changes and the set-up is redone.
    if (const int status = server->createRecording(QStringLiteral("Parlora Tap"), output.rate,
                                                   output.channels))
        return CaptureError{QStringLiteral("Creating the capture device"), status};
    // Each recording carries its own number, which process() compares to recognise buffers of an
    // earlier one.
    const quint64 current = ++generation;
    const int channels = output.channels;
    QObject* target = queue;
    const int status = server->startRecording(
        output.monitor, [this, target, current, channels](const float* samples, int frames) {
            // Copied because process() runs later, when the caller's buffer may be gone. 480
            // stereo frames take 480 * 2 * 4 = 3840 bytes.
            QByteArray copy(reinterpret_cast<const char*>(samples),
                            qsizetype(frames) * channels * qsizetype(sizeof(float)));
            QMetaObject::invokeMethod(
                target, [this, current, copy] { process(current, copy); }, Qt::QueuedConnection);
        });
    if (status)
        return CaptureError{QStringLiteral("Starting the capture"), status};
    return std::nullopt;
}

void LoopbackCapture::tearDownTap()
{
    if (server)
        server->stopRecording();
    // Buffers of the old recording may still wait in the queue; with the number moved on,
    // process() drops them instead of reading them with the next device's channel count and rate.
    ++generation;
    if (converter)
        src_delete(converter);
    converter = nullptr;
    inputFormat.reset();
}

void LoopbackCapture::releaseSoundServer()
{
    // The order matters: unwatching and stopping the recording both need the server object, which
    // goes last.
    unwatchOutputDevice();
    tearDownTap();
    server.reset();
}

void LoopbackCapture::process(quint64 fromGeneration, const QByteArray& samples)
{
    if (!running || !inputFormat || !converter || fromGeneration != generation)
        return;
    const int channels = inputFormat->channels;
    const long frames = long(samples.size() / (qsizetype(sizeof(float)) * channels));
    if (frames <= 0)
        return;

    // Down-mix to mono.
    const auto* in = reinterpret_cast<const float*>(samples.constData());
    std::vector<float> mono(static_cast<size_t>(frames));
    for (long i = 0; i < frames; ++i) {
        float sum = 0;
        for (int c = 0; c < channels; ++c)
            sum += in[i * channels + c];
        mono[size_t(i)] = sum / float(channels);
    }

    const double ratio = double(outputFormat.rate) / double(inputFormat->rate);
    // The 64 extra frames leave room for rounding and for output the converter held back. From
    // 32000 to 16000 Hz, 320 frames give a ratio of 0.5 and a capacity of 160 + 64 = 224.
    const long capacity = long(uint32_t(ratio * double(frames))) + 64;
    std::vector<float> out(static_cast<size_t>(capacity));
    SRC_DATA data{};
    data.data_in = mono.data();
    data.input_frames = frames;
    data.data_out = out.data();
    data.output_frames = capacity;
    data.src_ratio = ratio;
    // More input follows, so the converter keeps its tail for the next buffer. It may therefore
    // produce nothing for a short one, which is no error.
    data.end_of_input = 0;
    if (src_process(converter, &data) != 0)
        return;
    const long produced = data.output_frames_gen;
    if (produced <= 0)
        return;

    QByteArray bytes(qsizetype(produced) * 2, Qt::Uninitialized);
    int peak = 0;
    for (long i = 0; i < produced; ++i) {
        // Full scale 1.0 would become 32768, one more than 16 bits hold, and is cut to 32767.
        const float scaled = std::clamp(out[size_t(i)] * 32768.0f, -32768.0f, 32767.0f);
        const auto sample = qint16(std::lrint(scaled));
        peak = std::max(peak, sample == -32768 ? 32767 : std::abs(int(sample)));
        // Low byte first whatever the machine's order: 0.5 becomes 16384, sent as 00 40 in hex.
        bytes[qsizetype(2 * i)] = char(quint16(sample) & 0xff);
        bytes[qsizetype(2 * i + 1)] = char((quint16(sample) >> 8) & 0xff);
    }
    noteLevel(peak, produced);

    pending.append(bytes);
    while (pending.size() >= kFrameBytes) {
        const QByteArray frame = pending.left(kFrameBytes);
        // Removed whether or not it can be sent, so no backlog grows while the hub is away and a
        // new connection begins with current audio.
        pending.remove(0, kFrameBytes);
        if (socket && socket->state() == QAbstractSocket::ConnectedState)
            socket->sendBinaryMessage(frame);
    }
}

// Warns at most once per run, and only if no sound was heard since its start. Frames are counted
// after conversion, at the output rate; one loud buffer ends the watch for the rest of the run.
void LoopbackCapture::noteLevel(int peak, qint64 frames)
{
    if (peak > kSilentPeak) {
        heardSound = true;
        silentFrames = 0;
        return;
    }
    if (heardSound || warnedSilent)
        return;
    silentFrames += frames;
    if (silentFrames > kSilenceWarningFrames) {
        warnedSilent = true;
        report(kSilenceWarning, false);
    }
}

void LoopbackCapture::connect()
{
    if (!running)
        return;
    const QString url = recorderURL(port);
    if (url.isEmpty())
        return;
    auto* task = new QWebSocket(QString(), QWebSocketProtocol::VersionLatest, queue);
    socket = task;
    QObject::connect(task, &QWebSocket::disconnected, queue, [this, task] { socketFailed(task); });
    QObject::connect(task, qOverload<QAbstractSocket::SocketError>(&QWebSocket::error), queue, [this, task] { socketFailed(task); });
    task->open(QUrl(url));
}

void LoopbackCapture::socketFailed(QWebSocket* task)
{
    // One broken connection can raise both error and disconnected; the first clears socket, so the
    // second stops here and schedules no further retry.
    if (socket != task)
        return;
    socket = nullptr;
    task->deleteLater();
    if (running)
        QTimer::singleShot(kReconnectMs, queue, [this] { connect(); });
}

void LoopbackCapture::watchOutputDevice()
{
    if (!server)
        return;
    QObject* target = queue;
    // Serves only to tell in soundServerLost() which connection the report came from; it is
    // compared, not dereferenced.
    const SoundServer* watched = server.get();
    server->watchDefaults(
        [this, target] {
            QMetaObject::invokeMethod(target, [this] { outputDevicesChanged(); }, Qt::QueuedConnection);
        },
        [this, target, watched](int status) {
            QMetaObject::invokeMethod(
                target, [this, watched, status] { soundServerLost(watched, status); },
                Qt::QueuedConnection);
        });
    deviceListener = true;
}

void LoopbackCapture::unwatchOutputDevice()
{
    if (server && deviceListener)
        server->unwatch();
    deviceListener = false;
}

void LoopbackCapture::outputDevicesChanged()
{
    if (!running || !server)
        return;
    // The server reports every change of its defaults; only a new default
    // output counts.
    QString name;
    // A failed lookup or a missing converter falls through to a new set-up, even if the name is
    // the same.
    if (server->defaultOutputName(name) == 0 && name == outputName && converter)
        return;
    tearDownTap();
    if (const auto error = setUpTap()) {
        // With the name forgotten, the next change report does not match and tries again, even for
        // the same device. No timer does so here.
        outputName.clear();
        report(kLostAfterChange + error->description(), false);
    }
    else
        report(kDeviceChanged, true);
}

// The sound server went away (it crashed or was restarted): no audio flows
// until a connection to it is made again, tried every second while running.
void LoopbackCapture::soundServerLost(const SoundServer* lostServer, int status)
{
    // A late report about a connection already replaced or released must not tear down the present
    // one.
    if (!running || server.get() != lostServer)
        return;
    // Only the capture side goes; running stays true and the hub socket stays open.
    releaseSoundServer();
    report(kLostAfterChange
               + CaptureError{QStringLiteral("Connecting to the sound server"), status}.description(),
           false);
    QTimer::singleShot(kReconnectMs, queue, [this] { reconnectSoundServer(); });
}

void LoopbackCapture::reconnectSoundServer()
{
    if (!running || server)
        return;
    if (setUpTap()) {
        // server must be empty again, or the check above would end the retries. Failed attempts
        // are not reported.
        releaseSoundServer();
        QTimer::singleShot(kReconnectMs, queue, [this] { reconnectSoundServer(); });
        return;
    }
    // The watch ended with the old connection, so the new one needs its own.
    watchOutputDevice();
    report(kDeviceChanged, true);
}
