#include "JsonFields.h"

#include <QJsonValue>

#include <cmath>
#include <limits>

namespace JsonFields {

std::optional<QString> text(const QJsonObject& o, const char* key)
{
    const QJsonValue v = o.value(QLatin1String(key));
    if (!v.isString())
        return std::nullopt;
    return v.toString();
}

std::optional<bool> flag(const QJsonObject& o, const char* key)
{
    const QJsonValue v = o.value(QLatin1String(key));
    if (!v.isBool())
        return std::nullopt;
    return v.toBool();
}

std::optional<QJsonObject> object(const QJsonObject& o, const char* key)
{
    const QJsonValue v = o.value(QLatin1String(key));
    if (!v.isObject())
        return std::nullopt;
    return v.toObject();
}

std::optional<qint64> exactInteger(const QJsonObject& o, const char* key)
{
    const QJsonValue v = o.value(QLatin1String(key));
    if (!v.isDouble())
        return std::nullopt;
    // toInteger answers its fallback for a fraction or a value beyond 64
    // bits; two different fallbacks tell that apart from a real value.
    // Integers are read exactly, also those a double cannot hold.
    const qint64 value = v.toInteger(0);
    if (value != v.toInteger(1))
        return std::nullopt;
    return value;
}

std::optional<qint64> clampedInteger(const QJsonObject& o, const char* key)
{
    const QJsonValue v = o.value(QLatin1String(key));
    if (!v.isDouble())
        return std::nullopt;
    const double d = std::trunc(v.toDouble());
    if (std::isnan(d))
        return std::nullopt;
    constexpr double lo = double(std::numeric_limits<qint64>::min());
    constexpr double hi = 9223372036854774784.0;  // largest double below 2^63
    if (d <= lo)
        return std::numeric_limits<qint64>::min();
    if (d >= hi)
        return qint64(hi);
    return qint64(d);
}

} // namespace JsonFields
