// The price list's reading rules and the Plans tab's texts, as tables.
#include "PriceList.h"
#include "qt_print.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace {

// A plan file in its own temporary folder, which is removed together with this object. Each load()
// truncates and rewrites the same plans.json, so one object can serve a whole table of cases in
// turn.
struct PriceListFile {
    QTemporaryDir dir;
    QString path() const { return dir.filePath("plans.json"); }
    std::pair<QList<PriceList::Plan>, double> load(const QByteArray& json)
    {
        QFile f(path());
        EXPECT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        f.write(json);
        // Closed before the read, so that buffered bytes have reached the file when
        // PriceList::load opens the same path.
        f.close();
        return PriceList::load(path());
    }
};

QStringList ids(const QList<PriceList::Plan>& plans)
{
    QStringList out;
    for (const auto& p : plans)
        out << p.id;
    return out;
}

} // namespace

TEST(PriceList, Rupees)
{
    // Digits group the Indian way, the last three first and then pairs, so 12345678 reads
    // 1,23,45,678. The flag asks for two decimals; without it the amount is rounded to whole
    // rupees.
    const QList<std::tuple<double, bool, QString>> cases = {
        {0, false, "₹0"},
        {499, false, "₹499"},
        {1180, false, "₹1,180"},
        {123456, false, "₹1,23,456"},
        {12345678, false, "₹1,23,45,678"},
        {76.12, true, "₹76.12"},
        {422.88, true, "₹422.88"},
        {1000, true, "₹1,000.00"},
        {123456.5, true, "₹1,23,456.50"},
        // Halves go to the even neighbour.
        {2.5, false, "₹2"},
        {3.5, false, "₹4"},
        {0.125, true, "₹0.12"},
        {-499, false, "-₹499"},
    };
    for (const auto& [amount, paise, text] : cases) {
        const QString got = PriceList::rupees(amount, paise);
        // The minus sign may stand on either side of the rupee sign, so negative amounts accept
        // two texts.
        if (amount < 0)
            EXPECT_TRUE(got == text || got == "₹-499") << qPrintable(got);
        else
            EXPECT_EQ(got, text) << amount << " " << paise;
    }
}

TEST(PriceList, GstSplit)
{
    // The price already includes the tax. The base is price / (1 + rate) rounded to paise and the
    // tax is the remainder: 499 / 1.18 = 422.881, which gives 422.88 and 76.12. A rate of 0.125 is
    // 12.5 percent and must give 13, so percent() does not share the half-to-even rule of
    // rupees(), which would give 12.
    const QList<std::tuple<double, double, double, double, long long>> cases = {
        {1180, 0.18, 1000.00, 180.00, 18},
        {499, 0.18, 422.88, 76.12, 18},
        {199, 0.18, 168.64, 30.36, 18},
        {4999, 0.18, 4236.44, 762.56, 18},
        {100, 0.05, 95.24, 4.76, 5},
        {100, 0, 100, 0, 0},
        {105, 0.125, 93.33, 11.67, 13},
    };
    for (const auto& [price, rate, base, tax, pct] : cases) {
        const auto s = PriceList::split(price, rate);
        EXPECT_DOUBLE_EQ(s.base, base) << price << " at " << rate;
        EXPECT_DOUBLE_EQ(s.tax, tax) << price << " at " << rate;
        EXPECT_EQ(PriceList::percent(rate), pct) << rate;
    }
    // A percentage too large for a 64-bit integer gives 0.
    EXPECT_EQ(PriceList::percent(1e300), 0);
}

TEST(PriceList, CardTexts)
{
    EXPECT_EQ(PriceList::note(0.18), "Prices include 18% GST.");
    EXPECT_EQ(PriceList::note(0), "Prices in rupees.");
    // A negative rate reads like no tax at all.
    EXPECT_EQ(PriceList::note(-0.1), "Prices in rupees.");

    struct Case {
        double price, rate;
        QString line, tooltip;
    };
    // A zero price is decided before the rate, which is why the last case says that no payment is
    // needed rather than that nothing is added. The tooltip is empty whenever there is no tax to
    // split off. Base and tax show paise, the total does not.
    const QList<Case> cases = {
        {499, 0.18, "Incl. ₹76.12 GST", "₹422.88 + ₹76.12 GST (18%) = ₹499"},
        {1180, 0.18, "Incl. ₹180.00 GST", "₹1,000.00 + ₹180.00 GST (18%) = ₹1,180"},
        {0, 0.18, "No payment needed", ""},
        {499, 0, "One price, nothing added", ""},
        {0, 0, "No payment needed", ""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(PriceList::taxLine(c.price, c.rate), c.line) << c.price << " at " << c.rate;
        EXPECT_EQ(PriceList::taxTooltip(c.price, c.rate), c.tooltip) << c.price << " at " << c.rate;
    }
    PriceList::Plan yearly;
    yearly.price = 4999;
    yearly.period = "year";
    EXPECT_EQ(PriceList::alternateLine(yearly), "or ₹4,999 / year");
}

TEST(PriceList, ReadingRules)
{
    PriceListFile file;
    {
        // A file that cannot be opened gives no plans but still the default rate of 0.18.
        const auto [plans, rate] = PriceList::load(file.dir.filePath("missing.json"));
        EXPECT_TRUE(plans.isEmpty());
        EXPECT_DOUBLE_EQ(rate, 0.18);
    }
    struct Case {
        const char* name;
        QByteArray json;
        QStringList ids;
        double rate;
    };
    // The rate has two fallbacks: text that does not parse to an object keeps 0.18, while an
    // object whose gstRate is missing or not a number gives 0. The plans differ too: one element
    // that is not an object empties the whole list, but an object without a text id and name drops
    // just itself.
    const QList<Case> cases = {
        {"not JSON", "{plans: [", {}, 0.18},
        {"an array at the top", "[{\"id\":\"a\",\"name\":\"A\"}]", {}, 0.18},
        {"no rate", R"({"plans":[{"id":"a","name":"A"}]})", {"a"}, 0},
        {"rate as text", R"({"gstRate":"0.18","plans":[{"id":"a","name":"A"}]})", {"a"}, 0},
        {"plans not an array", R"({"gstRate":0.18,"plans":{"id":"a"}})", {}, 0.18},
        {"one element not an object", R"({"gstRate":0.18,"plans":[{"id":"a","name":"A"},7]})", {}, 0.18},
        {"plans without id or name skipped",
         R"({"gstRate":0.05,"plans":[{"id":"a"},{"name":"B"},{"id":1,"name":"C"},{"id":"d","name":"D"}]})",
         {"d"}, 0.05},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto [plans, rate] = file.load(c.json);
        EXPECT_EQ(ids(plans), c.ids);
        EXPECT_DOUBLE_EQ(rate, c.rate);
    }

    // The second plan has a wrong type in each field except id and name. It must still be kept,
    // with defaults in those fields.
    const auto [plans, rate] = file.load(R"({"gstRate":0.18,"plans":[
        {"id":"full","name":"Full","price":499,"period":"month","features":["a","b"],
         "highlight":true,"bestFor":"Teams","alternateOf":"other"},
        {"id":"bare","name":"Bare","price":"499","period":3,"features":["a",2],"highlight":"yes",
         "bestFor":null,"alternateOf":5}]})");
    // Fatal on a wrong count, since both plans are indexed below.
    ASSERT_EQ(plans.size(), 2);
    const PriceList::Plan& full = plans[0];
    EXPECT_EQ(full.name, "Full");
    EXPECT_DOUBLE_EQ(full.price, 499);
    EXPECT_EQ(full.period, "month");
    EXPECT_EQ(full.features, (QStringList{"a", "b"}));
    EXPECT_TRUE(full.highlight);
    EXPECT_EQ(full.bestFor, "Teams");
    EXPECT_EQ(full.alternateOf, QString("other"));
    const PriceList::Plan& bare = plans[1];
    EXPECT_DOUBLE_EQ(bare.price, 0);
    EXPECT_EQ(bare.period, "");
    // One feature that is not text discards the whole list, including the valid "a".
    EXPECT_TRUE(bare.features.isEmpty());
    EXPECT_FALSE(bare.highlight);
    EXPECT_EQ(bare.bestFor, "");
    EXPECT_FALSE(bare.alternateOf.has_value());
}

TEST(PriceList, CardsTwoToARowWithAlternates)
{
    auto plan = [](const QString& id, std::optional<QString> alternateOf = std::nullopt) {
        PriceList::Plan p;
        p.id = id;
        p.name = id;
        p.alternateOf = alternateOf;
        return p;
    };
    // Writes the rows as one line of text: a space between cards, a bar between rows, and a plus
    // sign before a card's alternate.
    auto shape = [](const QList<QList<PriceList::Card>>& rows) {
        QStringList out;
        for (const auto& row : rows) {
            QStringList cards;
            for (const auto& [p, alt] : row)
                cards << (alt ? p.id + "+" + alt->id : p.id);
            out << cards.join(" ");
        }
        return out.join(" | ");
    };
    EXPECT_EQ(shape(PriceList::rows({plan("a"), plan("b"), plan("c"), plan("d"), plan("e")})), "a b | c d | e");
    // The first alternate joins its main plan's card. The second is left out and takes no place in
    // the row.
    EXPECT_EQ(shape(PriceList::rows({plan("pro"), plan("pro-y", "pro"), plan("pro-y2", "pro"), plan("team")})),
              "pro+pro-y team");
    // An alternate whose main plan is not in the list gets no card.
    EXPECT_EQ(shape(PriceList::rows({plan("a"), plan("lost", "nobody")})), "a");
    // Plans that name each other are both alternates, so no main plan remains to carry a card.
    EXPECT_EQ(shape(PriceList::rows({plan("x", "y"), plan("y", "x")})), "");
    EXPECT_EQ(shape(PriceList::rows({})), "");
}

TEST(PriceList, ShippedSampleReads)
{
    const auto [plans, rate] = PriceList::load(SHIPPED_PLANS);
    EXPECT_DOUBLE_EQ(rate, 0.18);
    EXPECT_EQ(ids(plans), (QStringList{"free", "pro", "pro-year", "team", "pass"}));
    // Five separate cards would need three rows, so two rows mean that at least one plan has no
    // card of its own.
    EXPECT_EQ(PriceList::rows(plans).size(), 2);
}
