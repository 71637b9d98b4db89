#pragma once

#include <QMap>
#include <QString>
#include <QStringList>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

class QJsonObject;

// Supervises the local hub server: starts Node.js with the hub script, keeps
// a pipe on its standard input open while the app lives, reads its output
// and reports its life as a sequence of states on the main thread.
class HubProcess {
public:
    // What the hub announced in its ready line.
    struct Info {
        QString pairCode;
        QString lanIP;
        QString recorderURL;
        QString viewerURL;
        int localPort = 8424;
        QString mode = QStringLiteral("fast");
        QString engine = QStringLiteral("whisper");
        QString appMode = QStringLiteral("transcribe");
        std::optional<QString> accountURL;

        // Missing members and members of another JSON type take the defaults.
        static Info fromJson(const QJsonObject& json);
    };

    // The hub's life as the app sees it.
    struct State {
        enum class Kind { running, failed, stopped, starting };

        Kind kind = Kind::stopped;
        Info info;        // running
        QString message;  // failed

        static State running(const Info& info) { return {Kind::running, info, {}}; }
        static State failed(const QString& message) { return {Kind::failed, {}, message}; }
        static State stopped() { return {Kind::stopped, {}, {}}; }
        static State starting() { return {Kind::starting, {}, {}}; }
    };

    // Provider id -> environment variable of its API key.
    static const QMap<QString, QString>& keyEnv();

    // Process-wide knobs; the defaults are the app's own. Tests shorten the
    // kill delay and replace the fixed Node.js locations.
    struct Tuning {
        std::chrono::milliseconds killDelay{15000};
        std::chrono::milliseconds restartDelay{600};
        std::optional<QStringList> nodePaths;  // default: the well-known locations
        std::chrono::milliseconds shellLookupTimeout{3000};
    };
    static Tuning& tuning();

    HubProcess(const QString& mode, const QString& locale, bool verbose);
    // Releases the callback only; a running hub keeps running.
    ~HubProcess();

    HubProcess(const HubProcess&) = delete;
    HubProcess& operator=(const HubProcess&) = delete;

    void start();
    void stop();
    void restart();

    // The newest non-blank output lines, at most 200, oldest first.
    QStringList log() const;

    std::function<void(const State&)> onState;
    QMap<QString, QString> apiKeys;

    // The recognition mode the next start passes; the app keeps it at the
    // mode the hub last reported, so a restart keeps it.
    QString mode;
    const QString locale;
    const bool verbose;

    // The environment the hub gets, as NAME=value entries, with the vault
    // key when there is one.
    QStringList buildEnvironment(const std::optional<QString>& vaultKey) const;
    // The Node.js program to run, or nothing.
    static std::optional<QString> findNode();

private:
    void launch(const QString& node, const QString& script, const std::optional<QString>& vaultKey);

    struct Impl;
    std::unique_ptr<Impl> d;
};
