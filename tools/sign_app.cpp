// Signs an app folder for the self-update, or makes a key pair to sign with.
//
//   parlora-sign-app genkey PRIVATE.pem PUBLIC.pem
//   parlora-sign-app sign APP_FOLDER PRIVATE.pem
//   parlora-sign-app verify APP_FOLDER PUBLIC.pem
//
// The public key goes into the resource root of the app that installs the
// updates (Contents/Resources/update-key.pem); the private key never ships.
#include "CodeSignature.h"

#include <QByteArray>
#include <QFile>
#include <QSaveFile>
#include <QString>

#include <cstdio>
#include <sys/stat.h>

namespace {

int usage()
{
    std::fputs("usage: parlora-sign-app genkey PRIVATE.pem PUBLIC.pem\n"
               "       parlora-sign-app sign APP_FOLDER PRIVATE.pem\n"
               "       parlora-sign-app verify APP_FOLDER PUBLIC.pem\n",
               stderr);
    return 2;
}

bool readFile(const QString& path, QByteArray* out)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly)) {
        std::fprintf(stderr, "cannot read %s\n", qPrintable(path));
        return false;
    }
    *out = f.readAll();
    return true;
}

bool writeFile(const QString& path, const QByteArray& bytes, QFileDevice::Permissions perms)
{
    QSaveFile f(path);
    if (!f.open(QIODevice::WriteOnly) || f.write(bytes) != bytes.size() || !f.setPermissions(perms)
        || !f.commit()) {
        std::fprintf(stderr, "cannot write %s\n", qPrintable(path));
        return false;
    }
    return true;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 4)
        return usage();
    const QByteArray command = argv[1];
    const QString a = QFile::decodeName(argv[2]);
    const QString b = QFile::decodeName(argv[3]);

    if (command == "genkey") {
        QByteArray priv, pub;
        if (!CodeSignature::generateKeyPair(&priv, &pub)) {
            std::fputs("key generation failed\n", stderr);
            return 1;
        }
        const auto owner = QFileDevice::ReadOwner | QFileDevice::WriteOwner;
        if (!writeFile(a, priv, owner)
            || !writeFile(b, pub, owner | QFileDevice::ReadGroup | QFileDevice::ReadOther))
            return 1;
        return 0;
    }
    if (command == "sign") {
        QByteArray key;
        if (!readFile(b, &key))
            return 1;
        QString error;
        if (!CodeSignature::sign(a, key, &error)) {
            std::fprintf(stderr, "cannot sign %s: %s\n", qPrintable(a), qPrintable(error));
            return 1;
        }
        return 0;
    }
    if (command == "verify") {
        QByteArray key;
        if (!readFile(b, &key))
            return 1;
        if (!CodeSignature::verify(a, key)) {
            std::fprintf(stderr, "%s: signature does not match\n", qPrintable(a));
            return 1;
        }
        return 0;
    }
    return usage();
}
