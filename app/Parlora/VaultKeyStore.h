#pragma once

#include "../platform/SecretStore.h"

#include <QString>
#include <optional>

// The installation's random vault key, kept only in the user's secret store.
class VaultKeyStore {
public:
    VaultKeyStore() = delete;

    // The stored 64-character key, or a new one made and stored; nothing when
    // no key can be read or made.
    static std::optional<QString> loadOrCreate();

private:
    static SecretStore::Item query();
};
