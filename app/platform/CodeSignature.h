#pragma once

#include <QByteArray>
#include <QString>

#include <optional>
#include <sys/types.h>

// The signature of an app folder: a manifest of the folder and every entry
// below it (folders with their permissions, files with their permissions and
// SHA-256, symbolic links with their targets; names and targets in composed
// UTF-8, NFC), signed with the maker's Ed25519 key. The manifest and
// its signature lie in Contents/Signature and are the only entries the
// manifest leaves out.
namespace CodeSignature {

// True for a mode that an app folder must not carry: writable by the group
// or by others, or with the setuid, setgid or sticky bit. Links never are.
bool unsafeMode(mode_t mode);

// The manifest of the folder as it is now; none (and why in error) when the
// folder cannot be read completely or holds an entry that is not a folder, a
// regular file or a symbolic link, whose name holds a line break, or whose
// mode is unsafe (the signature files included).
std::optional<QByteArray> manifest(const QString& appDir, QString* error = nullptr);

// Writes the manifest and its signature made with the private key (PEM).
bool sign(const QString& appDir, const QByteArray& privateKeyPem, QString* error = nullptr);

// True when the folder carries a manifest signed with the key whose public
// half is given (PEM), and the folder holds exactly what the manifest lists:
// an extra, missing or changed entry fails.
bool verify(const QString& appDir, const QByteArray& publicKeyPem);

// A new Ed25519 key pair, both halves as PEM.
bool generateKeyPair(QByteArray* privateKeyPem, QByteArray* publicKeyPem);

}  // namespace CodeSignature
