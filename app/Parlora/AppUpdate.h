#pragma once

#include <QJsonObject>
#include <QString>

#include <functional>
#include <memory>
#include <optional>

// Installs new versions of the app that the hub has downloaded into the
// support folder's "updates" folder: unpacks the archive into a staging
// folder, verifies the app inside it, keeps it staged, and at quit starts an
// installer that swaps it into the running app's place.
class AppUpdate {
public:
    std::optional<QString> version;
    std::optional<qint64> progress;
    std::optional<QString> stagedApp;
    std::optional<QString> preparingFor;
    std::function<void()> onChange;

    // True exactly when the running app's identifier is "com.parlora.app".
    static bool enabled();

    // Takes the hub's update object. Main thread.
    void receive(const QJsonObject& update);

    // `version` while an app is staged.
    std::optional<QString> readyVersion() const;

    // Starts the installer for the staged app; true when it was started.
    bool installOnExit(bool relaunch);

    // The installer, run by /bin/sh with $1 the app's process id, $2 the
    // installed app, $3 the staged app, $4 the backup path and $5 "1" to
    // reopen the app.
    static QString installerScript();

    // The maker's public key that staged apps must be signed with; it ships
    // in the resource root.
    static QString trustedKeyPath();

private:
    void prepare(const QString& zip, const QString& version);
    static std::optional<QString> unpackAndCheck(const QString& zip, const QString& into,
                                                 const QString& appName, const QString& bundleID,
                                                 const QString& version, const QByteArray& publicKey);

    // Background work holds this weakly.
    std::shared_ptr<int> m_alive = std::make_shared<int>(0);
};
