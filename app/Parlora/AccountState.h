#pragma once

#include <QJsonObject>
#include <QString>
#include <QtGlobal>

#include <optional>

// The user's account as the hub reports it.
struct AccountState {
    bool signedIn = false;
    bool valid = false;
    bool offline = false;
    std::optional<QString> planName;
    bool unlimited = false;
    std::optional<qint64> secondsLeft;
    std::optional<double> meetingEndsAt;  // ms since 1970-01-01 UTC
    bool canStartMeeting = false;
    std::optional<QString> email;
    std::optional<QString> name;
    std::optional<qint64> meetingsLeft;
    qint64 passes = 0;
    bool trialAvailable = false;

    bool operator==(const AccountState&) const = default;

    // None only when the object itself is absent.
    static std::optional<AccountState> fromJSON(const std::optional<QJsonObject>& json);

    // Texts shown to the user, computed from the fields on every call.
    QString summary() const;
    QString creditsLine() const;
    QString aiLine() const;
    QString transcriptionLeft() const;

    // A running meeting's end as a short local time of day.
    static QString meetingEndText(double endsAtMs);
};
