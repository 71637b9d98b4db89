#pragma once

#include <QList>
#include <QString>
#include <QStringList>

#include <optional>
#include <utility>

// The price list that ships in the resource root (pricing/plans.json) and
// the rules by which the Plans tab shows it: rupee amounts, GST splits and
// the texts of a card.
namespace PriceList {

struct Plan {
    QString id;
    QString name;
    double price = 0;   // rupees, GST included
    QString period;
    QStringList features;
    bool highlight = false;
    QString bestFor;
    std::optional<QString> alternateOf;
};

// The plans and the GST rate of the file; (none, 0.18) when the file cannot
// be read or is not a JSON object.
std::pair<QList<Plan>, double> load(const QString& path);
// The shipped file: Resources.root + "/pricing/plans.json".
QString shippedPath();

// "₹" and the amount with Indian digit grouping (1,23,456), with exactly two
// fraction digits when paise is set and none otherwise, halves to even.
QString rupees(double amount, bool paise);

// The price's share without and with GST, in whole paise (halves away from
// zero), and the rate as a whole percentage.
struct Split {
    double base = 0;
    double tax = 0;
};
Split split(double price, double rate);
long long percent(double rate);

// The note above the cards.
QString note(double rate);
// The tax line of a card and its tooltip (empty for none).
QString taxLine(double price, double rate);
QString taxTooltip(double price, double rate);
// The line naming the alternate billing period.
QString alternateLine(const Plan& alternate);

// The cards in order: every plan that is not an alternate, with its
// alternate (the first plan whose alternateOf names it), two to a row.
using Card = std::pair<Plan, std::optional<Plan>>;
QList<QList<Card>> rows(const QList<Plan>& plans);

} // namespace PriceList
