#pragma once

#include <QByteArray>
#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QList>
#include <QProcess>
#include <QString>
#include <QStringList>
#include <QThread>
#include <QWebSocket>
#include <QWebSocketServer>

#include <cmath>
#include <cstdlib>
#include <functional>
#include <memory>
#include <vector>

#include "event_loop.h"

// The guard of a wait on an audio server or speech (only stops a hung test).
constexpr int kAudioGuardMs = 60000;

// The private folder the audio wrapper script made.
inline QString privateDir()
{
    return qEnvironmentVariable("AUTOAI_PRIVATE_DIR");
}

// Runs a program to its end, the event loop turning meanwhile.
inline int runProgram(const QString& program, const QStringList& args, int guardMs = kAudioGuardMs)
{
    QProcess p;
    p.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    p.start(program, args);
    if (!p.waitForStarted(guardMs))
        return -1;
    waitFor([&] { return p.state() == QProcess::NotRunning; }, guardMs);
    if (p.state() != QProcess::NotRunning) {
        p.kill();
        p.waitForFinished();
        return -1;
    }
    return p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
}

// A sine tone of `hz` as a WAV file, made with sox.
inline QString makeTone(const QString& name, int hz, double seconds, int rate, int channels)
{
    const QString path = privateDir() + "/" + name + ".wav";
    runProgram("sox", {"-n", "-r", QString::number(rate), "-c", QString::number(channels), "-b",
                       "16", path, "synth", QString::number(seconds), "sine", QString::number(hz),
                       "vol", "0.5"});
    return path;
}

// 16-bit little-endian samples.
inline std::vector<int> samplesOf(const QByteArray& bytes)
{
    std::vector<int> out(size_t(bytes.size() / 2));
    for (size_t i = 0; i < out.size(); ++i)
        out[i] = qint16(quint16(quint8(bytes[2 * i])) | (quint16(quint8(bytes[2 * i + 1])) << 8));
    return out;
}

struct LoudPart {
    size_t samples = 0;  // samples from the first to the last loud one
    double hz = 0;       // frequency from the zero crossings in between
};

// The span of `samples` louder than `threshold`, and its frequency at `rate`.
inline LoudPart loudPart(const std::vector<int>& samples, int rate, int threshold = 2000)
{
    size_t first = samples.size(), last = 0;
    for (size_t i = 0; i < samples.size(); ++i) {
        if (std::abs(samples[i]) > threshold) {
            first = std::min(first, i);
            last = i;
        }
    }
    LoudPart part;
    if (first >= last)
        return part;
    part.samples = last - first + 1;
    int crossings = 0;
    for (size_t i = first + 1; i <= last; ++i)
        if ((samples[i - 1] < 0) != (samples[i] < 0))
            ++crossings;
    part.hz = crossings / 2.0 / (double(part.samples) / rate);
    return part;
}

// A stand-in recorder endpoint on 127.0.0.1 that keeps what it receives.
class RecorderServer : public QObject {
public:
    explicit RecorderServer(quint16 port = 0)
    {
        listen(port);
    }

    bool listen(quint16 port)
    {
        server = std::make_unique<QWebSocketServer>(QStringLiteral("recorder"),
                                                    QWebSocketServer::NonSecureMode);
        QObject::connect(server.get(), &QWebSocketServer::newConnection, this, [this] {
            while (QWebSocket* s = server->nextPendingConnection()) {
                ++connections;
                requests << s->requestUrl().toString(QUrl::RemoveScheme | QUrl::RemoveAuthority);
                clients << s;
                QObject::connect(s, &QWebSocket::binaryMessageReceived, this,
                                 [this](const QByteArray& m) {
                                     sizes << m.size();
                                     audio += m;
                                 });
                QObject::connect(s, &QWebSocket::textMessageReceived, this,
                                 [this](const QString&) { ++textMessages; });
                QObject::connect(s, &QWebSocket::disconnected, this, [this, s] {
                    closeCodes << int(s->closeCode());
                    clients.removeAll(s);
                    s->deleteLater();
                });
            }
        });
        const bool ok = server->listen(QHostAddress::LocalHost, port);
        if (ok)
            this->port = server->serverPort();
        return ok;
    }

    ~RecorderServer() override
    {
        for (QWebSocket* s : clients)
            s->disconnect(this);
        server.reset();
    }

    // Stops listening and drops every client.
    void drop()
    {
        const QList<QWebSocket*> open = clients;
        for (QWebSocket* s : open)
            s->abort();
        server.reset();
    }

    std::unique_ptr<QWebSocketServer> server;
    quint16 port = 0;
    int connections = 0;
    int textMessages = 0;
    QStringList requests;
    QList<QWebSocket*> clients;
    QList<int> sizes;
    QList<int> closeCodes;
    QByteArray audio;
};
