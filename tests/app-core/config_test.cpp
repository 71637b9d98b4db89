/*
 * Checks how Config turns a command line into settings. Most of the work is one table: each row
 * gives arguments and the settings expected from them, and a single parameterised test compares
 * field by field. An expectation starts from the defaults and names just its differences, so a row
 * also shows that the other options stayed untouched. Separate tests cover the lookup of an
 * option's value, the reading of floating-point text and the process's own arguments.
 */
#include "Config.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace {

// These defaults are what parse must give for an empty command line, so a changed default in
// Config has to be changed here too. Opacity has no default: an empty value means that the option
// was absent or unreadable.
struct Expect {
    qint64 port = 8424;
    std::optional<double> opacity;
    double font = 18;
    QString mode = QStringLiteral("fast");
    QString locale = QStringLiteral("en_US");
    bool visible = false, selfTest = false, noMenuBar = false, verbose = false;
};

// The name becomes part of the test's name, so it must be unique in the table and made of letters
// and digits.
struct Case {
    const char* name;
    QStringList args;  // without the program
    Expect expect;
};

// Applies `f` to a default Expect, so that with([](Expect& e) { e.port = 9000; }) differs from the
// defaults in the port alone.
Expect with(std::function<void(Expect&)> f)
{
    Expect e;
    f(e);
    return e;
}

class ConfigTable : public ::testing::TestWithParam<Case> {};

TEST_P(ConfigTable, Parses)
{
    const Case& c = GetParam();
    // The program path takes the first place, as in a real argument list, so the rows can leave it
    // out.
    const Config config = Config::parse(QStringList{QStringLiteral("/app/Parlora")} + c.args);
    const Expect& e = c.expect;
    EXPECT_EQ(config.port, e.port);
    // This has to stop the test on a mismatch, because the next lines dereference both optionals.
    ASSERT_EQ(config.backgroundOpacity.has_value(), e.opacity.has_value());
    if (e.opacity) {
        EXPECT_DOUBLE_EQ(*config.backgroundOpacity, *e.opacity);
    }
    EXPECT_DOUBLE_EQ(config.fontSize, e.font);
    EXPECT_EQ(config.mode, e.mode);
    EXPECT_EQ(config.locale, e.locale);
    EXPECT_EQ(config.visible, e.visible);
    EXPECT_EQ(config.selfTest, e.selfTest);
    EXPECT_EQ(config.noMenuBar, e.noMenuBar);
    EXPECT_EQ(config.verbose, e.verbose);
}

#define ARGS(...) QStringList{__VA_ARGS__}

// An option's value is the argument right after its first occurrence, whatever that argument looks
// like. Thus "--port --port 9100" reads "--port" as the number, fails and keeps 8424. Flags are
// looked for separately over the whole list, so "--mode --visible" leaves the mode at fast and
// still sets visible. A value that can't be read falls back to the default. The overflow row is
// 2^63, one more than the largest qint64, and must not wrap or clamp.
INSTANTIATE_TEST_SUITE_P(
    Options, ConfigTable,
    ::testing::Values(
        Case{"NoArguments", {}, Expect{}},
        Case{"ModeIsCaseSensitive", ARGS("--mode", "Accurate"), Expect{}},
        Case{"ModeDictation", ARGS("--mode", "dictation"),
             with([](Expect& e) { e.mode = "dictation"; })},
        Case{"ModeAccurate", ARGS("--mode", "accurate"),
             with([](Expect& e) { e.mode = "accurate"; })},
        Case{"ModeWithBlankIsRejected", ARGS("--mode", "fast "), Expect{}},
        Case{"PortFirstOccurrenceWins", ARGS("--port", "9000", "--port", "9100"),
             with([](Expect& e) { e.port = 9000; })},
        Case{"PortAsLastArgumentIsAbsent", ARGS("--port"), Expect{}},
        Case{"PortLastEvenWhenALaterOneHasAValue", ARGS("--mode", "dictation", "--port"),
             with([](Expect& e) { e.mode = "dictation"; })},
        Case{"FirstPortLastMeansLaterIgnored", ARGS("--port", "--port", "9100"),
             Expect{}},  // the value of the first --port is "--port": not a number
        Case{"PortNotDecimal", ARGS("--port", "12ab"), Expect{}},
        Case{"PortPlusSign", ARGS("--port", "+9001"), with([](Expect& e) { e.port = 9001; })},
        Case{"PortMinusSign", ARGS("--port", "-5"), with([](Expect& e) { e.port = -5; })},
        Case{"PortSignOnly", ARGS("--port", "+"), Expect{}},
        Case{"PortEmpty", ARGS("--port", ""), Expect{}},
        Case{"PortBlank", ARGS("--port", " 9000"), Expect{}},
        Case{"PortOverflow", ARGS("--port", "9223372036854775808"), Expect{}},
        Case{"PortLargest", ARGS("--port", "9223372036854775807"),
             with([](Expect& e) { e.port = std::numeric_limits<qint64>::max(); })},
        Case{"PortEqualsFormIsNotAnOption", ARGS("--port=9000"), Expect{}},
        Case{"OptionNamesAreCaseSensitive", ARGS("--PORT", "9000", "--Verbose"), Expect{}},
        Case{"OpacityNumber", ARGS("--opacity", "0.35"),
             with([](Expect& e) { e.opacity = 0.35; })},
        Case{"OpacityExponent", ARGS("--opacity", "5e-1"),
             with([](Expect& e) { e.opacity = 0.5; })},
        Case{"OpacityNotANumber", ARGS("--opacity", "half"), Expect{}},
        Case{"OpacityTrailingJunk", ARGS("--opacity", "0.5x"), Expect{}},
        Case{"OpacityCommaIsNotADecimalPoint", ARGS("--opacity", "0,5"), Expect{}},
        Case{"FontNumber", ARGS("--font", "24.5"), with([](Expect& e) { e.font = 24.5; })},
        Case{"FontNoRangeCheck", ARGS("--font", "-3"), with([](Expect& e) { e.font = -3; })},
        Case{"FontBad", ARGS("--font", "big"), Expect{}},
        Case{"FontLastArgument", ARGS("--font"), Expect{}},
        Case{"LocaleUnchanged", ARGS("--locale", "de_CH"),
             with([](Expect& e) { e.locale = "de_CH"; })},
        Case{"LocaleAnyText", ARGS("--locale", "--verbose"),
             with([](Expect& e) { e.locale = "--verbose"; e.verbose = true; })},
        Case{"Flags", ARGS("--visible", "--selftest", "--no-menubar", "--verbose"),
             with([](Expect& e) {
                 // The chained assignment sets all four flags to true in one go.
                 e.visible = e.selfTest = e.noMenuBar = e.verbose = true;
             })},
        Case{"FlagAnywhereEvenAsAValue", ARGS("--mode", "--visible"),
             with([](Expect& e) { e.visible = true; })},
        Case{"UnknownArgumentsIgnored", ARGS("-psn_0_1234", "--snapshot-control", "/tmp/x", "extra"),
             Expect{}}),
    [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

TEST(ConfigValueAfter, SnapshotFolderFollowsFirstOccurrence)
{
    const QStringList args = {"/app/Parlora", "--snapshot-control", "/tmp/a", "--snapshot-control",
                              "/tmp/b"};
    EXPECT_EQ(Config::valueAfter(args, "--snapshot-control"), QString("/tmp/a"));
    // The option is present but nothing follows it, which counts the same as an absent option: no
    // value, and no read past the end of the list.
    EXPECT_FALSE(Config::valueAfter({"/app/Parlora", "--snapshot-control"}, "--snapshot-control"));
    EXPECT_FALSE(Config::valueAfter({"/app/Parlora"}, "--snapshot-control"));
}

TEST(ConfigParse, NonFiniteFloatsAreNumbers)
{
    // A floating-point reading accepts what the platform's number parser
    // accepts, and nothing around it.
    EXPECT_TRUE(std::isinf(*Config::parseDouble("inf")));
    // NaN is unequal even to itself, so an equality check could not pass here.
    EXPECT_TRUE(std::isnan(*Config::parseDouble("nan")));
    // Hexadecimal notation with a binary exponent: 1 times 2^3 is 8.
    EXPECT_DOUBLE_EQ(*Config::parseDouble("0x1p3"), 8.0);
    EXPECT_DOUBLE_EQ(*Config::parseDouble("+.5"), 0.5);
    // Blanks on either side make the text invalid instead of being trimmed, and the empty text is
    // no number.
    EXPECT_FALSE(Config::parseDouble(" 1"));
    EXPECT_FALSE(Config::parseDouble("1 "));
    EXPECT_FALSE(Config::parseDouble(""));
}

TEST(ConfigParse, ProcessArgumentsStartWithTheProgram)
{
    const QStringList args = Config::processArguments();
    ASSERT_FALSE(args.isEmpty());
    // This ties the test to the name of its executable: a renamed build target needs the same
    // change here.
    EXPECT_TRUE(args.first().endsWith("app_config"));
}

} // namespace
