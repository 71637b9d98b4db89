#pragma once

#include <QByteArray>
#include <QString>

#include <optional>

// The signature of an app folder: a manifest of every entry below the
// folder (folders, files with their permissions and SHA-256, symbolic links
// with their targets), signed with the maker's Ed25519 key. The manifest and
// its signature lie in Contents/Signature and are the only entries the
// manifest leaves out.
namespace CodeSignature {

// The manifest of the folder as it is now; none when the folder cannot be
// read completely or holds an entry that is not a folder, a regular file or
// a symbolic link, or whose name holds a line break.
std::optional<QByteArray> manifest(const QString& appDir);

// Writes the manifest and its signature made with the private key (PEM).
bool sign(const QString& appDir, const QByteArray& privateKeyPem, QString* error = nullptr);

// True when the folder carries a manifest signed with the key whose public
// half is given (PEM), and the folder holds exactly what the manifest lists:
// an extra, missing or changed entry fails.
bool verify(const QString& appDir, const QByteArray& publicKeyPem);

// A new Ed25519 key pair, both halves as PEM.
bool generateKeyPair(QByteArray* privateKeyPem, QByteArray* publicKeyPem);

}  // namespace CodeSignature
