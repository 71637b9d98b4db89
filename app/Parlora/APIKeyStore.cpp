/*
 * Keeps one API key per provider in the secret store and moves a key found under the earlier
 * service to the current one. Both services use the same account naming from query, so the move
 * changes the service and nothing else.
 */
#include "APIKeyStore.h"

#include <QStringDecoder>

SecretStore::Item APIKeyStore::query(const QString& provider, const QString& service) {
    // For claude the account is anthropic-api-key; another provider x gives x-api-key.
    const QString account = provider == QLatin1String("claude")
        ? QStringLiteral("anthropic-api-key")
        : provider + QStringLiteral("-api-key");
    return {service, account};
}

std::optional<QString> APIKeyStore::read(const SecretStore::Item& query) {
    const auto result = SecretStore::read(query);
    if (result.status != SecretStore::Status::Success) return std::nullopt;
    // Stateless makes a multi-byte sequence cut off at the end count as an error instead of being
    // held for more input.
    QStringDecoder utf8(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    const QString text = utf8(result.data);
    if (utf8.hasError() || text.isEmpty()) return std::nullopt;
    return text;
}

bool APIKeyStore::save(const QString& key, const QString& provider) {
    const auto item = query(provider, service);
    SecretStore::remove(item);
    return SecretStore::add(item, key.toUtf8());
}

void APIKeyStore::remove(const SecretStore::Item& query) {
    SecretStore::remove(query);
}

std::optional<QString> APIKeyStore::loadAtLaunch(const QString& provider) {
    if (auto key = read(query(provider, service))) return key;
    const auto earlier = query(provider, earlierService);
    auto key = read(earlier);
    if (!key) return std::nullopt;
    if (save(*key, provider)) remove(earlier);
    return key;
}
