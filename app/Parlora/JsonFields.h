#pragma once

// Lenient readers for members of a JSON object: a member that is missing or
// of the wrong type reads as nullopt, never as an error.

#include <QJsonObject>
#include <QString>

#include <optional>

namespace JsonFields {

std::optional<QString> text(const QJsonObject& o, const char* key);
std::optional<bool> flag(const QJsonObject& o, const char* key);
std::optional<QJsonObject> object(const QJsonObject& o, const char* key);

// An integral number read exactly over the whole 64-bit range; a fraction or
// a value beyond 64 bits reads as nullopt.
std::optional<qint64> exactInteger(const QJsonObject& o, const char* key);

// A number cut toward zero; values beyond the 64-bit range are clamped.
std::optional<qint64> clampedInteger(const QJsonObject& o, const char* key);

} // namespace JsonFields
