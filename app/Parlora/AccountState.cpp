#include "AccountState.h"

#include <cmath>
#include <limits>

namespace {

bool flag(const QJsonObject& o, const char* key)
{
    const QJsonValue v = o.value(QLatin1String(key));
    return v.isBool() && v.toBool();
}

std::optional<QString> text(const QJsonObject& o, const char* key)
{
    const QJsonValue v = o.value(QLatin1String(key));
    if (!v.isString())
        return std::nullopt;
    return v.toString();
}

// A JSON number cut toward zero; values beyond the integer range are clamped.
std::optional<qint64> integer(const QJsonObject& o, const char* key)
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

QJsonObject object(const QJsonObject& o, const char* key)
{
    const QJsonValue v = o.value(QLatin1String(key));
    return v.isObject() ? v.toObject() : QJsonObject();
}

} // namespace

std::optional<AccountState> AccountState::fromJSON(const std::optional<QJsonObject>& json)
{
    if (!json)
        return std::nullopt;
    const QJsonObject& o = *json;
    AccountState s;
    s.signedIn = flag(o, "signedIn");
    s.valid = flag(o, "valid");
    s.offline = flag(o, "offline");
    s.planName = text(o, "planName");
    const QJsonObject transcribe = object(o, "transcribe");
    const QJsonValue mode = transcribe.value(QLatin1String("mode"));
    s.unlimited = mode.isString() && mode.toString() == QLatin1String("unlimited");
    s.secondsLeft = integer(transcribe, "secondsLeft");
    const QJsonValue endsAt = object(o, "meeting").value(QLatin1String("endsAt"));
    if (endsAt.isDouble())
        s.meetingEndsAt = endsAt.toDouble();
    s.canStartMeeting = flag(o, "canStartMeeting");
    s.email = text(o, "email");
    s.name = text(o, "name");
    const QJsonObject credits = object(o, "credits");
    s.meetingsLeft = integer(credits, "meetingsLeft");
    s.passes = integer(credits, "passes").value_or(0);
    s.trialAvailable = flag(credits, "trialAvailable");
    return s;
}
