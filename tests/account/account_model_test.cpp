// The account and AI objects read leniently, and the account's texts.
#include "AIState.h"
#include "AccountState.h"

#include <QJsonDocument>
#include <QJsonObject>

#include <gtest/gtest.h>

namespace {

// Parses a JSON literal written in a test. Malformed text records a non-fatal failure that prints
// it, and the caller still gets an object: QJsonDocument::object() is empty when parsing failed
// and also when the top level is an array. A slip in a literal is therefore reported here, ahead
// of the checks that then fail on default values.
QJsonObject json(const char* text)
{
    QJsonParseError error;
    const QJsonDocument doc = QJsonDocument::fromJson(QByteArray(text), &error);
    EXPECT_EQ(error.error, QJsonParseError::NoError) << text;
    return doc.object();
}

// Dereferences the optional without a check. That holds because fromJSON returns a state even for
// an empty object, as AbsentAndEmpty asserts. AIState::fromJSON differs: it returns nothing when
// no provider is given, so the AI tests check its result first.
AccountState account(const char* text)
{
    return *AccountState::fromJSON(json(text));
}

// 2026-12-19 14:30:00 UTC; the test runs with TZ=UTC and the C locale.
constexpr const char* kEndsAt = "1797690600000";

} // namespace

// A missing object gives no state, while an empty object gives a state whose members all have
// their defaults, which reads as signed out.
TEST(AccountStateParsing, AbsentAndEmpty)
{
    EXPECT_FALSE(AccountState::fromJSON(std::nullopt).has_value());
    const auto empty = AccountState::fromJSON(QJsonObject());
    ASSERT_TRUE(empty.has_value());
    // Equality alone would still pass if a default changed, because both sides would change
    // together. The checks below therefore write the default values out.
    EXPECT_EQ(*empty, AccountState());
    EXPECT_FALSE(empty->signedIn || empty->valid || empty->offline || empty->unlimited ||
                 empty->canStartMeeting || empty->trialAvailable);
    EXPECT_EQ(empty->passes, 0);
    EXPECT_FALSE(empty->planName || empty->secondsLeft || empty->meetingEndsAt || empty->email ||
                 empty->name || empty->meetingsLeft);
    EXPECT_EQ(empty->summary(), "Sign in to start transcribing");
    EXPECT_EQ(empty->creditsLine(), "");
    EXPECT_EQ(empty->aiLine(), "Sign in to use Auto AI");
}

// Each known key is present with a value of the right type, plus one unknown key, "other", which
// must not disturb the rest.
TEST(AccountStateParsing, EveryField)
{
    const AccountState a = account(R"({"signedIn":true,"valid":true,"offline":true,"planName":"Pro",
        "transcribe":{"mode":"unlimited","secondsLeft":90.9},"meeting":{"endsAt":1.5e12},
        "canStartMeeting":true,"email":"a@b.c","name":"Ann","credits":{"meetingsLeft":-3.7,"passes":2,
        "trialAvailable":true},"other":1})");
    EXPECT_TRUE(a.signedIn && a.valid && a.offline && a.unlimited && a.canStartMeeting && a.trialAvailable);
    EXPECT_EQ(a.planName, "Pro");
    // The fraction is dropped, not rounded: 90.9 seconds becomes 90, where rounding would give 91.
    EXPECT_EQ(a.secondsLeft, 90);
    // The meeting's end is compared as a floating-point number of milliseconds; it is not cut to
    // an integer on reading.
    EXPECT_EQ(a.meetingEndsAt, 1.5e12);
    EXPECT_EQ(a.email, "a@b.c");
    EXPECT_EQ(a.name, "Ann");
    EXPECT_EQ(a.meetingsLeft, -3);  // cut toward zero
    EXPECT_EQ(a.passes, 2);
}

// No value is converted between JSON types: the string "true" and the number 1 are not true, and
// the string "2" is not a number. A wrong type counts the same as a missing key and does not
// reject the whole account.
TEST(AccountStateParsing, WrongTypesTakeDefaults)
{
    const AccountState a = account(R"({"signedIn":"true","valid":1,"offline":null,"planName":7,
        "transcribe":"unlimited","meeting":[1],"canStartMeeting":"yes","email":false,"name":{},
        "credits":{"meetingsLeft":"2","passes":"3","trialAvailable":1}})");
    EXPECT_EQ(a, AccountState());

    // Here the outer objects are right and the values inside them are wrong. The credits are an
    // array, so the passes inside it are not looked for and stay 0.
    const AccountState inner = account(R"({"transcribe":{"mode":"Unlimited","secondsLeft":"60"},
        "meeting":{"endsAt":"soon"},"credits":[{"passes":4}]})");
    EXPECT_FALSE(inner.unlimited);  // case matters
    EXPECT_FALSE(inner.secondsLeft);
    EXPECT_FALSE(inner.meetingEndsAt);
    EXPECT_EQ(inner.passes, 0);

    // A valid account without usable transcription data still gets a summary: the missing plan
    // name reads as Free and the missing seconds as 0 minutes.
    EXPECT_EQ(account(R"({"valid":true,"transcribe":"x"})").summary(), "Free: 0 min of transcription left");
}

// Each row gives one account and the texts expected from it. A null column is not checked, whereas
// "" requires the text to be empty.
TEST(AccountStateTexts, Table)
{
    struct Case {
        const char* json;
        const char* summary;
        const char* credits;
        const char* ai;
    };
    // The JSON is put together at run time so that the end time comes from kEndsAt. The account
    // has credits and may start a meeting, yet the running meeting must win in both texts.
    const QString running = QStringLiteral("{\"valid\":true,\"signedIn\":true,\"meeting\":{\"endsAt\":") +
                            QLatin1String(kEndsAt) +
                            QStringLiteral("},\"credits\":{\"meetingsLeft\":3},\"canStartMeeting\":true}");
    // The table stores bare pointers into this array and the one below, so both need names that
    // outlive the loop; a temporary would leave the pointers dangling.
    const QByteArray runningJSON = running.toUtf8();
    // QString::replace changes the string in place, so it works on a copy. With only "valid"
    // turned off, the meeting must vanish from the texts.
    const QString invalidRunning = QString(running).replace(QLatin1String("\"valid\":true"),
                                                            QLatin1String("\"valid\":false"));
    const QByteArray invalidRunningJSON = invalidRunning.toUtf8();
    // Minutes are whole and cut toward zero: 7500 s is 2 h 5 min, 3599 s is 59 min and 59 s is 0
    // min. Hours appear from 3600 s on. A valid account shows its plan even when offline, and the
    // offline text needs a sign-in. The AI line follows canStartMeeting, not the credits: one
    // meeting and two passes without that flag still read as none left.
    const Case cases[] = {
        {R"({"valid":true,"transcribe":{"secondsLeft":1800}})", "Free: 30 min of transcription left",
         "No AI meetings left. Buy an AI Meeting Pass for your next one.", "No AI meetings left \u2014 see Account"},
        {R"({"valid":true,"planName":"Pro","transcribe":{"mode":"unlimited","secondsLeft":5}})",
         "Pro: unlimited transcription", "No AI meetings left. Buy an AI Meeting Pass for your next one.",
         "No AI meetings left \u2014 see Account"},
        {R"({"valid":true,"transcribe":{"secondsLeft":7500}})", "Free: 2 h 5 min of transcription left", nullptr,
         nullptr},
        {R"({"valid":true,"transcribe":{"secondsLeft":3600}})", "Free: 1 h 0 min of transcription left", nullptr,
         nullptr},
        {R"({"valid":true,"transcribe":{"secondsLeft":3660}})", "Free: 1 h 1 min of transcription left", nullptr,
         nullptr},
        {R"({"valid":true,"transcribe":{"secondsLeft":3599}})", "Free: 59 min of transcription left", nullptr,
         nullptr},
        {R"({"valid":true,"transcribe":{"secondsLeft":59}})", "Free: 0 min of transcription left", nullptr, nullptr},
        {R"({"valid":true,"transcribe":{"secondsLeft":90.9}})", "Free: 1 min of transcription left", nullptr,
         nullptr},
        {R"({"valid":true,"transcribe":{"secondsLeft":-120}})", "Free: -2 min of transcription left", nullptr,
         nullptr},
        {R"({"signedIn":true,"offline":true})", "Cannot reach Parlora \u2014 check the internet", "",
         "Sign in to use Auto AI"},
        {R"({"signedIn":true,"offline":true,"valid":true,"planName":"Team","transcribe":{"secondsLeft":600}})",
         "Team: 10 min of transcription left", nullptr, nullptr},
        {R"({"offline":true})", "Sign in to start transcribing", "", "Sign in to use Auto AI"},
        {R"({"signedIn":true})", "Sign in to start transcribing", "", "Sign in to use Auto AI"},
        {R"({"valid":true,"credits":{"meetingsLeft":1,"passes":2,"trialAvailable":true}})", nullptr,
         "1 AI meeting left this month \u00B7 2 AI Meeting Passes \u00B7 free 10-minute AI trial available",
         "No AI meetings left \u2014 see Account"},
        {R"({"valid":true,"credits":{"meetingsLeft":3,"passes":1}})", nullptr,
         "3 AI meetings left this month \u00B7 1 AI Meeting Pass", nullptr},
        {R"({"valid":true,"credits":{"meetingsLeft":0,"passes":2}})", nullptr, "2 AI Meeting Passes", nullptr},
        {R"({"valid":true,"credits":{"meetingsLeft":0,"passes":0,"trialAvailable":true}})", nullptr,
         "Free 10-minute AI trial available", nullptr},
        {R"({"valid":true,"credits":{"meetingsLeft":0,"passes":0,"trialAvailable":false}})", nullptr,
         "No AI meetings left. Buy an AI Meeting Pass for your next one.", nullptr},
        {R"({"valid":true,"canStartMeeting":true})", nullptr, nullptr,
         "Start an AI meeting from Account when your call begins"},
        {runningJSON.constData(), nullptr, "AI meeting running until 14:30", "AI meeting running until 14:30"},
        {invalidRunningJSON.constData(), nullptr, "", "Sign in to use Auto AI"},
    };
    // The JSON goes into each failure message, since it is what tells the rows apart.
    for (const Case& c : cases) {
        const AccountState a = account(c.json);
        // The expected texts hold characters outside ASCII, such as the dash and the middle dot,
        // so they are decoded as UTF-8 before the comparison.
        if (c.summary)
            EXPECT_EQ(a.summary(), QString::fromUtf8(c.summary)) << c.json;
        if (c.credits)
            EXPECT_EQ(a.creditsLine(), QString::fromUtf8(c.credits)) << c.json;
        if (c.ai)
            EXPECT_EQ(a.aiLine(), QString::fromUtf8(c.ai)) << c.json;
    }
}

// A meeting end beyond 64-bit milliseconds reads as the nearest one that fits,
// as the integer fields do.
TEST(AccountStateTexts, MeetingEndsFarOutOfRange)
{
    // This is 2^63 - 1024, the largest double below 2^63: doubles of that size lie 1024 apart, and
    // 2^63 itself no longer fits a signed 64-bit integer.
    const QString latest = AccountState::meetingEndText(9223372036854774784.0);
    // -2^63 is exactly the smallest signed 64-bit value, so it needs no adjustment.
    const QString earliest = AccountState::meetingEndText(-9223372036854775808.0);
    EXPECT_EQ(AccountState::meetingEndText(1e300), latest);
    // Only just past the limit of about 9.22e18. Converting such a double to an integer without
    // clamping it first is undefined behaviour in C++.
    EXPECT_EQ(AccountState::meetingEndText(9.3e18), latest);
    EXPECT_EQ(AccountState::meetingEndText(-1e19), earliest);
    EXPECT_EQ(AccountState::meetingEndText(-1e300), earliest);
    EXPECT_TRUE(account(R"({"valid":true,"meeting":{"endsAt":1e300}})").creditsLine().startsWith(
        "AI meeting running until "));
}

// The provider must be a string. Without one there is no state, even if a model and a catalog are
// given.
TEST(AIStateParsing, ProviderDecidesWhetherThereIsAState)
{
    EXPECT_FALSE(AIState::fromJSON(std::nullopt));
    EXPECT_FALSE(AIState::fromJSON(QJsonObject()));
    EXPECT_FALSE(AIState::fromJSON(json(R"({"model":"m","catalog":[{"id":"x"}]})")));
    EXPECT_FALSE(AIState::fromJSON(json(R"({"provider":7})")));

    const auto only = AIState::fromJSON(json(R"({"provider":"claude"})"));
    ASSERT_TRUE(only);
    EXPECT_EQ(only->provider, "claude");
    EXPECT_EQ(only->model, "");
    EXPECT_FALSE(only->available);
    EXPECT_TRUE(only->catalog.isEmpty());

    // Once the provider is good, wrong types elsewhere fall back to defaults and do not cost the
    // state.
    const auto wrong = AIState::fromJSON(json(R"({"provider":"p","model":3,"available":"yes"})"));
    ASSERT_TRUE(wrong);
    EXPECT_EQ(wrong->model, "");
    EXPECT_FALSE(wrong->available);
}

// An entry without a string id is skipped and its neighbours are kept in order. A missing or
// mistyped name falls back to the id, so "c" with the name 4 is called "c"; a model's label does
// the same, so "m2" is labelled "m2".
TEST(AIStateParsing, CatalogEntries)
{
    const auto s = AIState::fromJSON(json(R"({"provider":"b","model":"m2","available":true,"catalog":[
        {"id":"a"},
        {"name":"no id"},
        {"id":5,"name":"number id"},
        {"id":"b","name":"Bee","hasKey":true,"keyHint":"get one","keyPrefix":"sk-","extra":1,
         "models":[{"id":"m1","label":"One"},{"label":"no id"},{"id":"m2"}]},
        {"id":"c","name":4,"hasKey":"true","keyHint":[],"keyPrefix":null,"models":{"id":"m"}},
        {"id":"d","models":[{"id":"m"},"x"]}]})"));
    ASSERT_TRUE(s);
    EXPECT_EQ(s->model, "m2");
    EXPECT_TRUE(s->available);
    const QList<AIProvider> want{
        {"a", "a", false, "", "", {}},
        {"b", "Bee", true, "get one", "sk-", {{"m1", "One"}, {"m2", "m2"}}},
        {"c", "c", false, "", "", {}},
        {"d", "d", false, "", "", {}},  // a non-object among the models: no models
    };
    EXPECT_EQ(s->catalog, want);
}

// Stricter than for an object without an id, which is skipped alone: one string among the entries
// empties the whole catalog, valid entries included.
TEST(AIStateParsing, ACatalogHoldingANonObjectCountsAsAbsent)
{
    const auto s = AIState::fromJSON(json(R"({"provider":"x","catalog":[{"id":"a"},"b",{"id":"c"}]})"));
    ASSERT_TRUE(s);
    EXPECT_TRUE(s->catalog.isEmpty());
    const auto notArray = AIState::fromJSON(json(R"({"provider":"x","catalog":{"id":"a"}})"));
    ASSERT_TRUE(notArray);
    EXPECT_TRUE(notArray->catalog.isEmpty());
}

// Changes one member at a time in a copy, at three depths: a model's label, a provider's hint and
// the state's own flag.
TEST(AIStateParsing, EqualityCoversEveryMember)
{
    const auto base = *AIState::fromJSON(
        json(R"({"provider":"p","model":"m","available":true,"catalog":[{"id":"a","models":[{"id":"x"}]}]})"));
    AIState other = base;
    EXPECT_EQ(base, other);
    other.catalog[0].models[0].label = "y";
    EXPECT_NE(base, other);
    // Starting again from the base keeps each inequality down to a single change.
    other = base;
    other.catalog[0].keyHint = "h";
    EXPECT_NE(base, other);
    other = base;
    other.available = false;
    EXPECT_NE(base, other);
}
