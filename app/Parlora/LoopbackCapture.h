#pragma once

#include <QByteArray>
#include <QString>

#include <functional>
#include <memory>
#include <optional>

class QObject;
class QThread;
class QWebSocket;
class SoundServer;
struct SRC_STATE_tag;

// Records what this computer plays (the monitor of the sound server's default
// output), converts it to 16 kHz mono 16-bit samples and streams it to the
// hub's recorder endpoint on 127.0.0.1 in frames of 3200 bytes. All of its
// state lives on one private worker thread, the capture queue; start() and
// stop() only queue work there. Reports reach onState on the thread that made
// the object.
class LoopbackCapture {
public:
    struct CaptureError {
        QString step;
        int status = 0;
        QString description() const;
    };

    struct Format {
        int rate = 0;
        int channels = 0;
    };

    static constexpr int kFrameBytes = 3200;
    static constexpr int kOutputRate = 16000;
    static constexpr int kSilentPeak = 40;
    static constexpr qint64 kSilenceWarningFrames = 320000;

    explicit LoopbackCapture(int port);
    ~LoopbackCapture();
    LoopbackCapture(const LoopbackCapture&) = delete;
    LoopbackCapture& operator=(const LoopbackCapture&) = delete;

    void start();
    void stop();

    // Stops the capture and lets it go without waiting on its queue, which
    // may be waiting on an unresponsive sound server: the capture is
    // destroyed on this thread once its queue is free. No report follows.
    static void release(std::shared_ptr<LoopbackCapture> capture);

    // The recorder URL for a port; invalid when the port cannot form one.
    static QString recorderURL(int port);

    // Fields, in this order; all but onState and port belong to the queue.
    std::function<void(const QString& message, bool ok)> onState;
    const int port;

private:
    QThread* queueThread = nullptr;
    QObject* queue = nullptr;
    std::unique_ptr<SoundServer> server;
    QString outputName;
    std::optional<Format> inputFormat;
    SRC_STATE_tag* converter = nullptr;
    const Format outputFormat{kOutputRate, 1};
    QWebSocket* socket = nullptr;
    QByteArray pending;
    bool running = false;
    bool deviceListener = false;
    qint64 silentFrames = 0;
    bool heardSound = false;
    bool warnedSilent = false;

    QObject* mainContext = nullptr;
    // Set-ups made so far; samples of an earlier one are dropped.
    quint64 generation = 0;

    void onQueue(std::function<void()> work);
    void report(const QString& message, bool ok);

    void startWork();
    void stopWork();
    std::optional<CaptureError> setUpTap();
    void tearDownTap();
    // Tear-down, then the watch and the connection to the sound server go.
    void releaseSoundServer();
    void process(quint64 fromGeneration, const QByteArray& samples);
    void noteLevel(int peak, qint64 frames);
    void connect();
    void socketFailed(QWebSocket* task);
    void watchOutputDevice();
    void unwatchOutputDevice();
    void outputDevicesChanged();
    void soundServerLost(const SoundServer* lostServer, int status);
    void reconnectSoundServer();
};
