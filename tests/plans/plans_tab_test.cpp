// The Plans tab built from price lists in the resource root, on a private X
// server, from an app folder of its own (run_in_app.sh --x11).
#include "ControlWindowController.h"
#include "qt_print.h"
#include "Resources.h"
#include "ViewBuilders.h"
#include "control_delegate.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QPushButton>
#include <QTabWidget>

#include <gtest/gtest.h>

#include <map>
#include <memory>

namespace {

// Counts the account requests the window passes on, so a test can check that one click on the buy
// button leads to exactly one request.
struct Requests : IgnoringControlDelegate {
    int account = 0;
    void controlDidRequestAccount() override { ++account; }
};

QString listPath()
{
    return Resources::root() + "/pricing/plans.json";
}

// Puts a price list where the controller will look for it, replacing any earlier one. Call it
// before constructing PlansTab, which builds the tab from the file. The data is flushed when f
// goes out of scope. A failed open ends only this function, since ASSERT_TRUE returns from ship
// and not from the calling test.
void ship(const QByteArray& json)
{
    QDir().mkpath(Resources::root() + "/pricing");
    QFile f(listPath());
    ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    f.write(json);
}

// The tab as built from the shipped list, laid out in its window.
struct PlansTab {
    std::unique_ptr<ControlWindowController> controller = std::make_unique<ControlWindowController>();
    Requests requests;
    QWidget* page = nullptr;

    PlansTab()
    {
        controller->delegate = &requests;
        const int index = controller->tabView->indexOf("plans");
        EXPECT_GE(index, 0);
        controller->tabView->selectTab(index, false);
        page = controller->tabView->widget(index);
        controller->window->show();
        // Handles the pending show and layout events, so the positions read by rows() and the card
        // sizes checked later are real ones.
        QApplication::processEvents();
    }
    // Members are destroyed in reverse order, so requests goes before controller. Clearing the
    // pointer keeps the controller from holding a dead delegate while it is torn down.
    ~PlansTab() { controller->delegate = nullptr; }

    QList<QWidget*> cards() const { return page->findChildren<QWidget*>("planCard"); }
    // Cards by row, top to bottom, each row left to right: the cards' names.
    QStringList rows() const
    {
        // Sorted maps keyed by y, then x, give reading order whatever order the cards were created
        // in. Cards share a row only if their y is exactly equal.
        std::map<int, std::map<int, QString>> byY;
        for (QWidget* card : cards()) {
            const QPoint at = card->mapTo(page, QPoint(0, 0));
            // A highlighted card starts with its badge, which moves the name from label 0 to label
            // 1.
            byY[at.y()][at.x()] = labelsOf(card).value(card->findChild<QLabel*>()->text() == "MOST POPULAR" ? 1 : 0);
        }
        QStringList out;
        for (const auto& [y, row] : byY) {
            QStringList names;
            for (const auto& [x, name] : row)
                names << name;
            out << names.join(" ");
        }
        return out;
    }
    static QStringList labelsOf(const QWidget* w)
    {
        QStringList out;
        for (QLabel* l : w->findChildren<QLabel*>())
            out << l->text();
        return out;
    }
    QLabel* labelWithText(const QString& text) const
    {
        for (QLabel* l : page->findChildren<QLabel*>())
            if (l->text() == text)
                return l;
        return nullptr;
    }
    // Matches a whole label, not part of one, so "Pro" does not find a card named "Pro yearly".
    // Null means no such card, which the tests also use to check absence.
    QWidget* card(const QString& name) const
    {
        for (QWidget* c : cards())
            if (labelsOf(c).contains(name))
                return c;
        return nullptr;
    }
};

} // namespace

TEST(PlansTab, CardsFromThePriceList)
{
    ship(R"({"gstRate":0.18,"plans":[
      {"id":"free","name":"Free","price":0,"period":"week","bestFor":"Trying it","features":["30 minutes a week"]},
      {"id":"pro","name":"Pro","price":499,"period":"month","highlight":true,"bestFor":"Weekly meetings",
       "features":["One","Two","Three","Four","Five"]},
      {"id":"pro-year","name":"Pro yearly","price":4999,"period":"year","alternateOf":"pro","bestFor":"Two months free"},
      {"id":"big","name":"Enterprise","price":123456,"period":"year"},
      {"id":"team","name":"Team","price":1180,"period":"month"},
      {"id":"lost","name":"Lost","price":1,"period":"day","alternateOf":"nobody"},
      {"id":"pass","name":"Pass","price":199,"period":"meeting"}
    ]})");
    PlansTab tab;
    EXPECT_TRUE(tab.labelWithText("Prices include 18% GST."));
    EXPECT_FALSE(tab.labelWithText("The price list could not be read."));
    // Seven plans give five cards, two to a row. "Pro yearly" becomes a line on the Pro card, and
    // "Lost" is dropped because it is an alternate of an id that isn't in the list.
    EXPECT_EQ(tab.rows(), (QStringList{"Free Pro", "Enterprise Team", "Pass"}));

    QWidget* pro = tab.card("Pro");
    // The price already contains the tax: 499 / 1.18 = 422.88, which leaves 76.12 as GST. Only the
    // first three of the five features are listed; the tooltip carries them all.
    ASSERT_TRUE(pro);
    EXPECT_EQ(PlansTab::labelsOf(pro),
              (QStringList{"MOST POPULAR", "Pro", "Weekly meetings", "₹499", "/ month", "Incl. ₹76.12 GST",
                           "or ₹4,999 / year", "✓ One", "✓ Two", "✓ Three"}));
    EXPECT_EQ(pro->toolTip(), "One · Two · Three · Four · Five");
    for (QLabel* l : pro->findChildren<QLabel*>()) {
        if (l->text() == "Incl. ₹76.12 GST")
            EXPECT_EQ(l->toolTip(), "₹422.88 + ₹76.12 GST (18%) = ₹499");
        if (l->text().startsWith("or "))
            EXPECT_EQ(l->toolTip(), "Two months free");
    }
    EXPECT_EQ(pro->width(), 232);
    EXPECT_EQ(pro->height(), 168);

    QWidget* free = tab.card("Free");
    ASSERT_TRUE(free);
    EXPECT_EQ(PlansTab::labelsOf(free),
              (QStringList{"Free", "Trying it", "₹0", "/ week", "No payment needed", "✓ 30 minutes a week"}));
    EXPECT_TRUE(free->findChildren<QLabel*>()[4]->toolTip().isEmpty());
    // Indian digit grouping: the last three digits, then pairs, so 123456 becomes 1,23,456.
    EXPECT_TRUE(PlansTab::labelsOf(tab.card("Enterprise")).contains("₹1,23,456"));
    EXPECT_FALSE(tab.card("Lost"));
    EXPECT_FALSE(tab.card("Pro yearly"));

    QLabel* summary = tab.controller->accountSummary;
    ASSERT_TRUE(summary);
    EXPECT_EQ(summary->text(), "Signed out");
    QPushButton* buy = nullptr;
    for (QPushButton* b : tab.page->findChildren<QPushButton*>())
        if (b->text() == "Buy a plan…")
            buy = b;
    ASSERT_TRUE(buy);
    buy->click();
    EXPECT_EQ(tab.requests.account, 1);

    const QString shots = qEnvironmentVariable("PLANS_SHOT_DIR");
    if (!shots.isEmpty())
        tab.controller->window->grab().save(shots + "/plans-tab.png", "PNG");
}

TEST(PlansTab, ListsThatShowNoCards)
{
    struct Case {
        const char* name;
        // No value means that no file is written at all.
        std::optional<QByteArray> json;
        QString note;
        bool emptyLabel;
    };
    const QList<Case> cases = {
        {"no file", std::nullopt, "Prices include 18% GST.", true},
        {"not JSON", QByteArray("plans"), "Prices include 18% GST.", true},
        {"an element not an object", QByteArray(R"({"gstRate":0.05,"plans":[{"id":"a","name":"A"},1]})"),
         "Prices include 5% GST.", true},
        {"every plan an alternate", QByteArray(R"({"gstRate":0.18,"plans":[{"id":"a","name":"A","alternateOf":"b"}]})"),
         "Prices include 18% GST.", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Clears what an earlier case or test left behind; otherwise the "no file" case would read
        // an old list.
        QFile::remove(listPath());
        if (c.json)
            ship(*c.json);
        PlansTab tab;
        EXPECT_TRUE(tab.cards().isEmpty());
        EXPECT_TRUE(tab.labelWithText(c.note));
        EXPECT_EQ(tab.labelWithText("The price list could not be read.") != nullptr, c.emptyLabel);
        EXPECT_TRUE(tab.controller->accountSummary);
    }
}

// Without a rate there is no tax to split out, so the paid card gets a plain line with no
// breakdown tooltip. A plan with no price counts as free.
TEST(PlansTab, WithoutARate)
{
    ship(R"({"plans":[{"id":"a","name":"Paid","price":499,"period":"month"},
                      {"id":"b","name":"Free","period":"week"}]})");
    PlansTab tab;
    EXPECT_TRUE(tab.labelWithText("Prices in rupees."));
    QLabel* line = tab.labelWithText("One price, nothing added");
    ASSERT_TRUE(line);
    EXPECT_TRUE(line->toolTip().isEmpty());
    EXPECT_EQ(PlansTab::labelsOf(tab.card("Free")), (QStringList{"Free", "₹0", "/ week", "No payment needed"}));
}

int main(int argc, char** argv)
{
    QApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
