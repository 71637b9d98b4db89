#pragma once

#include "FileTree.h"

#include <QJsonObject>
#include <QString>

#include <functional>
#include <memory>
#include <optional>

// Installs new versions of the app that the hub has downloaded into the
// support folder's "updates" folder: unpacks the archive into a staging
// folder beside the installed app (so that the swap is a rename on one file
// system), verifies the app inside it, keeps it staged, and at quit starts
// an installer that swaps it into the running app's place.
class AppUpdate {
public:
    std::optional<QString> version;
    std::optional<qint64> progress;
    std::optional<QString> stagedApp;
    std::optional<QString> preparingFor;
    std::function<void()> onChange;
    // Called on the main thread when an archive is refused for what it
    // would write: too much, too many entries, or more than the disk holds.
    std::function<void()> onTooLarge;

    // True exactly when the running app's identifier is "com.parlora.app".
    static bool enabled();

    // enabled() and the build ships the key that updates are signed with;
    // without it no update could ever be installed.
    static bool available();

    // The staging folder of a version: beside the installed app when its
    // folder is writable, else in the support folder's "updates".
    static QString stagingFolder(const QString& version);

    // Clears what earlier updates left beside the app folder: every staging
    // folder of this user's there, except keep's and those whose installer
    // is still at work. True when one of them holds an installer's word that
    // it could not install its app there.
    static bool recover(const QString& installed, const QString& keep = {});

    // Takes the hub's update object. Main thread.
    void receive(const QJsonObject& update);

    // `version` while an app is staged.
    std::optional<QString> readyVersion() const;

    // Starts the installer for the staged app; true when it was started.
    bool installOnExit(bool relaunch);

    // The installer program, in the resource root (parlora-install; its
    // arguments are described there).
    static QString installerProgram();

    // What one archive may write when it is unpacked.
    static constexpr qint64 kMaxUnpackedBytes = 4LL << 30;
    static constexpr double kMaxExpansion = 20.0;
    static constexpr qint64 kMaxEntries = 20000;
    static constexpr qint64 kKeepFree = 64LL << 20;
    static constexpr qint64 kKeepFreeInodes = 1024;
    static constexpr int kMaxDepth = 128;

    // The maker's public key that staged apps must be signed with; it ships
    // in the resource root.
    static QString trustedKeyPath();

private:
    void prepare(const QString& zip, const QString& version);
    struct Staged {
        std::optional<QString> app;
        std::optional<FileTree::Identity> identity;  // of the app folder that was verified
        bool tooLarge = false;
    };
    std::optional<FileTree::Identity> m_stagedIdentity;
    static Staged unpackAndCheck(const QString& zip, const QString& into, const QString& appName,
                                 const QString& bundleID, const QString& version,
                                 const QByteArray& publicKey);

    // Background work holds this weakly.
    std::shared_ptr<int> m_alive = std::make_shared<int>(0);
};
