#pragma once

#include <QString>

#include <functional>
#include <memory>

// This computer's sound server (PulseAudio, or PipeWire's pulse server) as
// system-audio capture needs it: the default output, the monitor that carries
// what it plays, a watch on the server's defaults and one recording stream.
// The connection runs on a thread of its own. Every call blocks until the
// server has answered and returns 0 or the server's error code (positive), or
// -1 where the server answered but the answer holds nothing usable.
class SoundServer {
public:
    struct Output {
        QString name;
        QString monitor;
        int rate = 0;
        int channels = 0;
    };
    // Interleaved 32-bit float frames; called on the connection's thread.
    using Samples = std::function<void(const float* samples, int frames)>;

    SoundServer();
    ~SoundServer();
    SoundServer(const SoundServer&) = delete;
    SoundServer& operator=(const SoundServer&) = delete;

    int connect(const QString& appName);
    // The name of the default output (sink).
    int defaultOutputName(QString& name);
    int output(const QString& name, Output& out);

    // `changed` runs on the connection's thread after each change of the
    // server's defaults, `lost` once with the server's error code when the
    // connection breaks (the server went away); neither may call back into
    // this object.
    int watchDefaults(std::function<void()> changed, std::function<void(int status)> lost);
    void unwatch();

    // A recording stream of `rate` and `channels` in 32-bit float, made and
    // then connected to `source`. One at a time.
    int createRecording(const QString& streamName, int rate, int channels);
    int startRecording(const QString& source, Samples onSamples);
    void stopRecording();

private:
    struct Impl;
    std::unique_ptr<Impl> d;
};
