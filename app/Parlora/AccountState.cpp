#include "AccountState.h"
#include "JsonFields.h"

namespace {

using JsonFields::clampedInteger;
using JsonFields::text;

// A member that is not a boolean reads as false.
bool flag(const QJsonObject& o, const char* key)
{
    return JsonFields::flag(o, key).value_or(false);
}

// A member that is not an object reads as an empty one.
QJsonObject object(const QJsonObject& o, const char* key)
{
    return JsonFields::object(o, key).value_or(QJsonObject());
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
    s.secondsLeft = clampedInteger(transcribe, "secondsLeft");
    const QJsonValue endsAt = object(o, "meeting").value(QLatin1String("endsAt"));
    if (endsAt.isDouble())
        s.meetingEndsAt = endsAt.toDouble();
    s.canStartMeeting = flag(o, "canStartMeeting");
    s.email = text(o, "email");
    s.name = text(o, "name");
    const QJsonObject credits = object(o, "credits");
    s.meetingsLeft = clampedInteger(credits, "meetingsLeft");
    s.passes = clampedInteger(credits, "passes").value_or(0);
    s.trialAvailable = flag(credits, "trialAvailable");
    return s;
}
