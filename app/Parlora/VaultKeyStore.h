#pragma once

#include "../platform/SecretStore.h"

#include <QObject>
#include <QString>
#include <functional>
#include <optional>

// The installation's random vault key, kept only in the user's secret store.
class VaultKeyStore {
public:
    VaultKeyStore() = delete;

    // The stored 64-character key, or a new one made and stored when the
    // store holds none or a malformed one; nothing when no key can be read
    // or made. A store that fails to answer keeps its item untouched.
    static std::optional<QString> loadOrCreate();
    // The same off the calling thread; `done` runs on the thread of
    // `context` with the answer.
    static void loadOrCreate(QObject* context, std::function<void(std::optional<QString>)> done);

private:
    static SecretStore::Item query();
};
