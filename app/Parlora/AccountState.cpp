/*
 * Turns the hub's account report into an AccountState and words it for the user. fromJSON is
 * tolerant: a missing member leaves a default or an empty optional behind instead of failing the
 * whole report. The texts are then chosen by testing the fields in a fixed order; creditsLine and
 * aiLine both look at valid first, then at a running meeting, then at what is left to use. Only
 * the end time also depends on the system's locale and time zone.
 */
#include "AccountState.h"
#include "JsonFields.h"

#include <QDateTime>
#include <QLocale>
#include <QRegularExpression>
#include <QStringList>

#include <algorithm>
#include <cmath>
#include <limits>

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
    // Only the exact string "unlimited" lifts the limit; any other mode leaves the text to
    // secondsLeft.
    s.unlimited = mode.isString() && mode.toString() == QLatin1String("unlimited");
    s.secondsLeft = clampedInteger(transcribe, "secondsLeft");
    const QJsonValue endsAt = object(o, "meeting").value(QLatin1String("endsAt"));
    // A value that is not a number leaves meetingEndsAt empty, which the texts read as no running
    // meeting. They never compare it with the clock.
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

QString AccountState::transcriptionLeft() const
{
    if (unlimited)
        return QStringLiteral("unlimited transcription");
    // An absent count reads as 0. Divisions round down: 3700 s is 61 min and prints "1 h 1 min",
    // while 59 s prints "0 min".
    const qint64 seconds = secondsLeft.value_or(0);
    const qint64 minutes = seconds / 60;
    if (seconds >= 3600)
        return QString::number(minutes / 60) + QStringLiteral(" h ") +
               QString::number(minutes % 60) + QStringLiteral(" min of transcription left");
    return QString::number(minutes) + QStringLiteral(" min of transcription left");
}

QString AccountState::summary() const
{
    // Tested before offline, so a valid account keeps showing its plan while the hub cannot be
    // reached.
    if (valid)
        return planName.value_or(QStringLiteral("Free")) + QStringLiteral(": ") + transcriptionLeft();
    if (signedIn && offline)
        return QStringLiteral("Cannot reach Parlora \u2014 check the internet");
    return QStringLiteral("Sign in to start transcribing");
}

QString AccountState::meetingEndText(double endsAtMs)
{
    // Clamped into 64 bits as the integer fields are; the cast of a value
    // beyond them is undefined.
    constexpr double lo = double(std::numeric_limits<qint64>::min());
    constexpr double hi = 9223372036854774784.0;  // largest double below 2^63
    // NaN is handled first because clamp would pass it through. The upper bound is not the 64-bit
    // maximum, since that rounds up to 2^63 as a double and would no longer fit.
    const double ms = std::isnan(endsAtMs) ? 0 : std::clamp(std::trunc(endsAtMs), lo, hi);
    const QDateTime end = QDateTime::fromMSecsSinceEpoch(qint64(ms)).toLocalTime();
    const QLocale locale = QLocale::system();
    // Hours and minutes only, also where the locale's short form has seconds.
    QString format = locale.timeFormat(QLocale::ShortFormat);
    // "h:mm:ss AP" becomes "h:mm AP".
    format.remove(QRegularExpression(QStringLiteral("[:.]ss?")));
    return locale.toString(end.time(), format);
}

QString AccountState::creditsLine() const
{
    if (!valid)
        return QString();
    if (meetingEndsAt)
        return QStringLiteral("AI meeting running until ") + meetingEndText(*meetingEndsAt);
    QStringList parts;
    // Absent and 0 are treated alike: the part is left out.
    if (meetingsLeft && *meetingsLeft >= 1)
        parts << QString::number(*meetingsLeft) + QStringLiteral(" AI meeting") +
                     (*meetingsLeft == 1 ? QString() : QStringLiteral("s")) +
                     QStringLiteral(" left this month");
    if (passes >= 1)
        parts << QString::number(passes) + QStringLiteral(" AI Meeting Pass") +
                     (passes == 1 ? QString() : QStringLiteral("es"));
    if (trialAvailable)
        parts << QStringLiteral("free 10-minute AI trial available");
    if (parts.isEmpty())
        return QStringLiteral("No AI meetings left. Buy an AI Meeting Pass for your next one.");
    QString line = parts.join(QStringLiteral(" \u00B7 "));
    // Matters when the trial comes first: "free 10-minute…" becomes "Free 10-minute…". A line that
    // starts with a digit is unchanged.
    line.replace(0, 1, line.left(1).toUpper());
    return line;
}

QString AccountState::aiLine() const
{
    if (!valid)
        return QStringLiteral("Sign in to use Auto AI");
    if (meetingEndsAt)
        return QStringLiteral("AI meeting running until ") + meetingEndText(*meetingEndsAt);
    if (canStartMeeting)
        return QStringLiteral("Start an AI meeting from Account when your call begins");
    return QStringLiteral("No AI meetings left \u2014 see Account");
}
