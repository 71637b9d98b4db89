#pragma once

#include <QJsonObject>
#include <QList>
#include <QString>

#include <optional>

struct AIModel {
    QString id;
    QString label;
    bool operator==(const AIModel&) const = default;
};

struct AIProvider {
    QString id;
    QString name;
    bool hasKey = false;
    QString keyHint;
    QString keyPrefix;
    QList<AIModel> models;
    bool operator==(const AIProvider&) const = default;
};

// The AI providers the hub offers and the current choice.
struct AIState {
    QString provider;
    QString model;
    bool available = false;
    QList<AIProvider> catalog;
    bool operator==(const AIState&) const = default;

    // None when the object is missing or has no string "provider".
    static std::optional<AIState> fromJSON(const std::optional<QJsonObject>& json);
};
