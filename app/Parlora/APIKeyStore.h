#pragma once

#include "../platform/SecretStore.h"

#include <QString>
#include <optional>

// AI-provider API keys in the user's secret store, one item per provider.
class APIKeyStore {
public:
    APIKeyStore() = delete;

    static inline const QString service = QStringLiteral("com.parlora.app");
    // The earlier product's service; read and emptied only by the launch move.
    static inline const QString earlierService = QStringLiteral("com.orvane.app");

    // The item of a provider's key under a service.
    static SecretStore::Item query(const QString& provider, const QString& service);
    // The key text, or nothing when the item is missing, unreadable, not
    // UTF-8 or empty.
    static std::optional<QString> read(const SecretStore::Item& query);
    // Replaces the provider's item under `service`; true when stored.
    static bool save(const QString& key, const QString& provider);
    // Removes an item; the result is not reported.
    static void remove(const SecretStore::Item& query);

    // The provider's key at launch: read under `service`, else found under
    // the earlier service and moved (the earlier item is deleted only once
    // the copy is saved). Nothing when neither holds a key.
    static std::optional<QString> loadAtLaunch(const QString& provider);
};
