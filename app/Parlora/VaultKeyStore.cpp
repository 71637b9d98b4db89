#include "VaultKeyStore.h"

#include "../platform/AppBundle.h"
#include "../platform/SecureRandom.h"

#include <QStringDecoder>

SecretStore::Item VaultKeyStore::query() {
    const auto id = AppBundle::identifier();
    return {id ? *id : QStringLiteral("com.parlora.app"), QStringLiteral("account-vault-key")};
}

std::optional<QString> VaultKeyStore::loadOrCreate() {
    const auto item = query();
    const auto stored = SecretStore::read(item);
    if (stored.status == SecretStore::Status::Success) {
        QStringDecoder utf8(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
        const QString text = utf8(stored.data);
        if (!utf8.hasError() && text.size() == 64) return text;
    }

    QByteArray bytes(32, '\0');
    if (!SecureRandom::fill(bytes.data(), bytes.size())) return std::nullopt;
    const QString key = QString::fromLatin1(bytes.toHex());

    SecretStore::remove(item);
    if (!SecretStore::add(item, key.toUtf8())) return std::nullopt;
    return key;
}
