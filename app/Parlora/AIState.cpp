/*
 * Turns the hub's AI report, a JSON object, into an AIState value. Only the provider is required:
 * without it the whole parse yields nothing, while other missing members fall back to defaults.
 * Catalog entries and their models are read in nested loops, and an entry without a string id is
 * left out while its neighbours stay.
 */
#include "AIState.h"
#include "JsonFields.h"

#include <QJsonArray>

namespace {

QString stringOr(const QJsonObject& o, const char* key, const QString& fallback)
{
    return JsonFields::text(o, key).value_or(fallback);
}

// An array whose every element is an object; anything else reads as none.
std::optional<QJsonArray> objects(const QJsonObject& o, const char* key)
{
    // A missing key gives an undefined value, which is not an array, so it ends as none too.
    const QJsonValue v = o.value(QLatin1String(key));
    if (!v.isArray())
        return std::nullopt;
    const QJsonArray array = v.toArray();
    for (const QJsonValue& item : array) {
        if (!item.isObject())
            return std::nullopt;
    }
    return array;
}

} // namespace

std::optional<AIState> AIState::fromJSON(const std::optional<QJsonObject>& json)
{
    if (!json)
        return std::nullopt;
    const QJsonObject& o = *json;
    const QJsonValue provider = o.value(QLatin1String("provider"));
    if (!provider.isString())
        return std::nullopt;

    AIState state;
    state.provider = provider.toString();
    state.model = stringOr(o, "model", QString());
    state.available = JsonFields::flag(o, "available").value_or(false);

    // A malformed catalog leaves the list empty but keeps the provider, model and availability
    // already read.
    if (const auto catalog = objects(o, "catalog")) {
        for (const QJsonValue& item : *catalog) {
            const QJsonObject p = item.toObject();
            const QJsonValue id = p.value(QLatin1String("id"));
            if (!id.isString())
                continue;
            AIProvider entry;
            entry.id = id.toString();
            // The id stands in for a missing name, so an entry holding only the id x is listed as
            // x.
            entry.name = stringOr(p, "name", entry.id);
            entry.hasKey = JsonFields::flag(p, "hasKey").value_or(false);
            entry.keyHint = stringOr(p, "keyHint", QString());
            entry.keyPrefix = stringOr(p, "keyPrefix", QString());
            if (const auto models = objects(p, "models")) {
                for (const QJsonValue& m : *models) {
                    const QJsonObject mo = m.toObject();
                    const QJsonValue mid = mo.value(QLatin1String("id"));
                    if (!mid.isString())
                        continue;
                    entry.models.append({mid.toString(), stringOr(mo, "label", mid.toString())});
                }
            }
            state.catalog.append(entry);
        }
    }
    return state;
}
