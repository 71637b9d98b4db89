#include "CodeSignature.h"

#include <QCryptographicHash>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QList>
#include <QSaveFile>

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <algorithm>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>

namespace CodeSignature {

namespace {

const QString kFolder = QStringLiteral("Contents/Signature");
const QString kManifest = QStringLiteral("Contents/Signature/manifest");
const QString kSignature = QStringLiteral("Contents/Signature/manifest.sig");
constexpr qint64 kMaxManifest = 64 * 1024 * 1024;

struct KeyFree {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct BioFree {
    void operator()(BIO* b) const { BIO_free(b); }
};
struct MdFree {
    void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
struct CtxFree {
    void operator()(EVP_PKEY_CTX* c) const { EVP_PKEY_CTX_free(c); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;

Key readKey(const QByteArray& pem, bool isPrivate) {
    // The BIO reads straight from the bytes of `pem` without copying them, so `pem` must stay
    // unchanged until the key is parsed.
    std::unique_ptr<BIO, BioFree> bio(BIO_new_mem_buf(pem.constData(), int(pem.size())));
    if (!bio) return {};
    Key key(isPrivate ? PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr)
                      : PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr));
    // Other key types parse as well, but the calls below rely on Ed25519, so they come back as an
    // empty key.
    if (key && EVP_PKEY_get_base_id(key.get()) != EVP_PKEY_ED25519) return {};
    return key;
}

std::optional<QByteArray> readSmallFile(const QString& path) {
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly) || f.size() > kMaxManifest) return std::nullopt;
    return f.readAll();
}

std::optional<QByteArray> sha256Hex(const QString& path) {
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly)) return std::nullopt;
    QCryptographicHash hash(QCryptographicHash::Sha256);
    if (!hash.addData(&f)) return std::nullopt;
    return hash.result().toHex();
}

}  // namespace

bool unsafeMode(mode_t mode) {
    // Links carry no permissions of their own.
    if (S_ISLNK(mode)) return false;
    return (mode & (S_ISUID | S_ISGID | S_ISVTX | S_IWGRP | S_IWOTH)) != 0;
}

std::optional<QByteArray> manifest(const QString& appDir, QString* error) {
    auto fail = [error](const QString& why) -> std::optional<QByteArray> {
        if (error) *error = why;
        return std::nullopt;
    };
    const QString root = QDir::cleanPath(appDir);
    struct stat top {};
    if (::lstat(QFile::encodeName(root).constData(), &top) != 0 || !S_ISDIR(top.st_mode))
        return fail(QStringLiteral("not a folder"));
    auto modeText = [](mode_t mode) {
        return QByteArray::number(mode & 07777, 8).rightJustified(4, '0');
    };
    auto unsafe = [&](const QString& rel) {
        return fail(rel + QStringLiteral(": writable by others, or setuid, setgid or sticky"));
    };
    if (unsafeMode(top.st_mode)) return unsafe(QStringLiteral("."));

    // The folder itself is the entry ".".
    QList<std::pair<QByteArray, QByteArray>> lines{{".", "d " + modeText(top.st_mode) + " ."}};
    QDirIterator it(root, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        const QString rel = path.mid(root.size() + 1);
        // Names in composed form, as archives are unpacked.
        const QByteArray relBytes = rel.normalized(QString::NormalizationForm_C).toUtf8();
        if (relBytes.contains('\n') || relBytes.contains('\r'))
            return fail(QStringLiteral("a name holds a line break"));
        const QByteArray native = QFile::encodeName(path);
        struct stat st {};
        if (::lstat(native.constData(), &st) != 0) return fail(rel + QStringLiteral(": cannot be read"));
        if (unsafeMode(st.st_mode)) return unsafe(rel);
        if (rel == kFolder || rel == kManifest || rel == kSignature) continue;
        QByteArray line;
        if (S_ISDIR(st.st_mode)) {
            line = "d " + modeText(st.st_mode) + ' ' + relBytes;
        } else if (S_ISLNK(st.st_mode)) {
            QByteArray target(4096, '\0');
            const ssize_t n = ::readlink(native.constData(), target.data(), target.size());
            if (n < 0 || n >= target.size()) return fail(rel + QStringLiteral(": cannot be read"));
            target.truncate(n);
            target = QString::fromUtf8(target).normalized(QString::NormalizationForm_C).toUtf8();
            line = "l " + target.toHex() + ' ' + relBytes;
        } else if (S_ISREG(st.st_mode)) {
            const auto digest = sha256Hex(path);
            if (!digest) return fail(rel + QStringLiteral(": cannot be read"));
            line = "f " + modeText(st.st_mode) + ' ' + *digest + ' ' + relBytes;
        } else {
            return fail(rel + QStringLiteral(": not a folder, file or link"));
        }
        lines.append({relBytes, line});
    }
    std::sort(lines.begin(), lines.end());
    for (qsizetype i = 1; i < lines.size(); ++i)
        if (lines[i].first == lines[i - 1].first)
            return fail(QString::fromUtf8(lines[i].first) + QStringLiteral(": two names of one composed form"));
    QByteArray out = "parlora-app-manifest 2\n";
    for (const auto& [rel, line] : lines) out += line + '\n';
    return out;
}

bool sign(const QString& appDir, const QByteArray& privateKeyPem, QString* error) {
    auto fail = [error](const QString& why) {
        if (error) *error = why;
        return false;
    };
    Key key = readKey(privateKeyPem, true);
    if (!key) return fail(QStringLiteral("not an Ed25519 private key"));
    const QString root = QDir::cleanPath(appDir);
    QDir(root).mkpath(kFolder);
    const auto readable = QFile::ReadOwner | QFile::WriteOwner | QFile::ReadGroup | QFile::ReadOther;
    // Set outright: the signature files are checked like every other entry.
    QFile::setPermissions(root + '/' + kFolder, readable | QFile::ExeOwner | QFile::ExeGroup | QFile::ExeOther);
    QFile::remove(root + '/' + kManifest);
    QFile::remove(root + '/' + kSignature);
    QString why;
    const auto text = manifest(root, &why);
    if (!text) return fail(why);

    std::unique_ptr<EVP_MD_CTX, MdFree> ctx(EVP_MD_CTX_new());
    size_t size = 0;
    if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1 ||
        EVP_DigestSign(ctx.get(), nullptr, &size,
                       reinterpret_cast<const unsigned char*>(text->constData()), text->size()) != 1)
        return fail(QStringLiteral("signing failed"));
    QByteArray signature(int(size), '\0');
    if (EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(signature.data()), &size,
                       reinterpret_cast<const unsigned char*>(text->constData()), text->size()) != 1)
        return fail(QStringLiteral("signing failed"));
    signature.truncate(int(size));

    for (const auto& [rel, bytes] : {std::pair{kManifest, *text}, std::pair{kSignature, signature}}) {
        QSaveFile f(root + '/' + rel);
        if (!f.open(QIODevice::WriteOnly) || f.write(bytes) != bytes.size() || !f.setPermissions(readable)
            || !f.commit())
            return fail(QStringLiteral("cannot write ") + rel);
    }
    return true;
}

bool verify(const QString& appDir, const QByteArray& publicKeyPem) {
    Key key = readKey(publicKeyPem, false);
    if (!key) return false;
    const QString root = QDir::cleanPath(appDir);
    for (const QString& rel : {kFolder, kManifest, kSignature}) {
        // The signature files themselves must be plain entries.
        if (QFileInfo(root + '/' + rel).isSymLink()) return false;
    }
    const auto signedText = readSmallFile(root + '/' + kManifest);
    const auto signature = readSmallFile(root + '/' + kSignature);
    if (!signedText || !signature) return false;

    std::unique_ptr<EVP_MD_CTX, MdFree> ctx(EVP_MD_CTX_new());
    if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1)
        return false;
    // The stored text is checked against the key before the folder is walked, so a bad signature
    // costs no hashing of files.
    if (EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(signature->constData()),
                         signature->size(),
                         reinterpret_cast<const unsigned char*>(signedText->constData()),
                         signedText->size()) != 1)
        return false;
    const auto actual = manifest(root);
    // An unreadable folder gives no listing and so fails. Otherwise an added, removed or altered
    // entry, or a changed permission, makes the texts differ.
    return actual && *actual == *signedText;
}

bool generateKeyPair(QByteArray* privateKeyPem, QByteArray* publicKeyPem) {
    std::unique_ptr<EVP_PKEY_CTX, CtxFree> ctx(EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr));
    EVP_PKEY* raw = nullptr;
    if (!ctx || EVP_PKEY_keygen_init(ctx.get()) != 1 || EVP_PKEY_keygen(ctx.get(), &raw) != 1)
        return false;
    // Takes ownership of the raw key, so it is freed on each return below.
    Key key(raw);
    auto toPem = [&key](bool isPrivate, QByteArray* out) {
        std::unique_ptr<BIO, BioFree> bio(BIO_new(BIO_s_mem()));
        if (!bio) return false;
        // The private half is written with no cipher or passphrase, in the form readKey() parses
        // without supplying one.
        const int ok = isPrivate
                           ? PEM_write_bio_PrivateKey(bio.get(), key.get(), nullptr, nullptr, 0,
                                                      nullptr, nullptr)
                           : PEM_write_bio_PUBKEY(bio.get(), key.get());
        if (ok != 1) return false;
        char* data = nullptr;
        const long n = BIO_get_mem_data(bio.get(), &data);
        *out = QByteArray(data, int(n));
        // The bytes were copied out above because `data` points into the BIO, which is freed on
        // return.
        return true;
    };
    return toPem(true, privateKeyPem) && toPem(false, publicKeyPem);
}

}  // namespace CodeSignature
