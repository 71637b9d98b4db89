/*
 * Looks up a hex key under the item that query() names and makes a fresh one from 32 random bytes
 * when the store answers without a usable one. The blocking overload does all the work, and the
 * one with a callback runs it through Background::run.
 */
#include "VaultKeyStore.h"

#include "../platform/AppBundle.h"
#include "../platform/Background.h"
#include "../platform/SecureRandom.h"

#include <QStringDecoder>

#include <cstdio>

SecretStore::Item VaultKeyStore::query() {
    const auto id = AppBundle::identifier();
    // The bundle identifier is part of the item's address, so a run that finds none uses the fixed
    // name and sees another item if the two differ.
    return {id ? *id : QStringLiteral("com.parlora.app"), QStringLiteral("account-vault-key")};
}

std::optional<QString> VaultKeyStore::loadOrCreate() {
    const auto item = query();
    const auto stored = SecretStore::read(item);
    if (stored.status == SecretStore::Status::Success) {
        QStringDecoder utf8(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
        const QString text = utf8(stored.data);
        if (!utf8.hasError() && text.size() == 64) return text;
        // A malformed value is replaced below.
    } else if (stored.status == SecretStore::Status::Failed) {
        // Locked, dismissed, timed out or not running yet: the stored key may
        // well exist, and whatever was sealed with it needs it. Keep it.
        const QByteArray why = stored.error.isEmpty() ? QByteArray("no answer") : stored.error.toUtf8();
        std::fprintf(stderr,
                     "[Parlora] the vault key could not be read from the secret store (%s); "
                     "the local server starts without it this time and the stored key is kept\n",
                     why.constData());
        std::fflush(stderr);
        return std::nullopt;
    }

    QByteArray bytes(32, '\0');
    if (!SecureRandom::fill(bytes.data(), bytes.size())) return std::nullopt;
    // Two hex digits per byte turn the 32 bytes into the 64 characters that the check above
    // accepts.
    const QString key = QString::fromLatin1(bytes.toHex());

    // The random bytes are drawn before this, so a failed draw leaves the old item in place.
    SecretStore::remove(item);
    // A key that was not stored is not handed out, since the next start could not find it again.
    if (!SecretStore::add(item, key.toUtf8())) return std::nullopt;
    return key;
}

void VaultKeyStore::loadOrCreate(QObject* context, std::function<void(std::optional<QString>)> done) {
    Background::run<std::optional<QString>>(context, [] { return loadOrCreate(); }, std::move(done));
}
