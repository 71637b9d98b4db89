#pragma once

#include <QByteArray>
#include <QString>
#include <optional>

// Generic-password items of the user's secret store (the Secret Service on
// this platform), identified by a service and an account name. Every call is
// synchronous and goes to the store; nothing is cached, and nothing is ever
// written anywhere else when the store cannot be reached.
namespace SecretStore {

struct Item {
    QString service;
    QString account;
    bool operator==(const Item&) const = default;
};

enum class Status { Success, NotFound, Failed };

struct ReadResult {
    Status status = Status::Failed;
    QByteArray data;  // valid only with Success
    QString error;    // why it failed, in words, with Failed
};

ReadResult read(const Item& item);
// Adds the item; true on success.
bool add(const Item& item, const QByteArray& data);
// Removes the item; Success, NotFound or Failed.
Status remove(const Item& item);

}  // namespace SecretStore
