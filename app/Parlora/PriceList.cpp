/*
 * Reads plans and a tax rate from a JSON file and turns them into the texts and rows of the price
 * cards. load() builds the plans through planFrom(), rows() pairs them with their alternates, and
 * the text functions combine split(), percent() and rupees(). Nothing is kept between calls, and
 * unusable input leads to defaults or skipped plans, not to errors.
 */
#include "PriceList.h"

#include "Resources.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <unicode/unum.h>

#include <cmath>
#include <limits>

namespace PriceList {

namespace {

// Applies only when the file cannot be used at all; a readable file without a numeric rate gives
// 0, which hides the tax texts.
constexpr double kDefaultRate = 0.18;

// Only id and name are required. Other fields of the wrong type fall back to empty, 0 or false,
// and the plan is kept.
std::optional<Plan> planFrom(const QJsonObject& o)
{
    if (!o.value(QLatin1String("id")).isString() || !o.value(QLatin1String("name")).isString())
        return std::nullopt;
    Plan p;
    p.id = o.value(QLatin1String("id")).toString();
    p.name = o.value(QLatin1String("name")).toString();
    p.price = o.value(QLatin1String("price")).isDouble() ? o.value(QLatin1String("price")).toDouble() : 0;
    p.period = o.value(QLatin1String("period")).toString();
    if (o.value(QLatin1String("features")).isArray()) {
        QStringList features;
        bool allText = true;
        for (const QJsonValue& v : o.value(QLatin1String("features")).toArray()) {
            // One entry that is not text discards the whole feature list, so a card never shows
            // part of it.
            if (!v.isString()) {
                allText = false;
                break;
            }
            features << v.toString();
        }
        if (allText)
            p.features = features;
    }
    p.highlight = o.value(QLatin1String("highlight")).toBool(false);
    p.bestFor = o.value(QLatin1String("bestFor")).toString();
    // Left unset, not empty, when absent: rows() takes any set value as the mark of an alternate
    // and gives that plan no card of its own.
    if (o.value(QLatin1String("alternateOf")).isString())
        p.alternateOf = o.value(QLatin1String("alternateOf")).toString();
    return p;
}

// Rounds to whole paise, halves away from zero.
double toPaise(double amount)
{
    return std::round(amount * 100) / 100;
}

} // namespace

QString shippedPath()
{
    return Resources::root() + QStringLiteral("/pricing/plans.json");
}

std::pair<QList<Plan>, double> load(const QString& path)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return {{}, kDefaultRate};
    const QJsonDocument doc = QJsonDocument::fromJson(f.readAll());
    if (!doc.isObject())
        return {{}, kDefaultRate};
    const QJsonObject top = doc.object();
    const double rate = top.value(QLatin1String("gstRate")).isDouble()
                            ? top.value(QLatin1String("gstRate")).toDouble()
                            : 0;
    QList<Plan> plans;
    const QJsonValue list = top.value(QLatin1String("plans"));
    if (list.isArray()) {
        for (const QJsonValue& v : list.toArray()) {
            // An entry that is no object empties the whole list, whereas an object without id or
            // name is merely skipped. The rate is returned in both cases.
            if (!v.isObject()) {
                plans.clear();
                break;
            }
            if (auto p = planFrom(v.toObject()))
                plans << *p;
        }
    }
    return {plans, rate};
}

QString rupees(double amount, bool paise)
{
    const QString sign = QStringLiteral("\u20B9");
    UErrorCode status = U_ZERO_ERROR;
    UNumberFormat* format = unum_open(UNUM_DECIMAL, nullptr, 0, "en_IN", nullptr, &status);
    // ICU warnings, such as one about a fallback locale, count as success here.
    if (U_SUCCESS(status)) {
        const int digits = paise ? 2 : 0;
        unum_setAttribute(format, UNUM_MIN_FRACTION_DIGITS, digits);
        unum_setAttribute(format, UNUM_MAX_FRACTION_DIGITS, digits);
        // Exact halves go to the even neighbour: without paise, 2.5 shows as 2 and 3.5 as 4.
        unum_setAttribute(format, UNUM_ROUNDING_MODE, UNUM_ROUND_HALFEVEN);
        UChar buffer[128];
        const int32_t n = unum_formatDouble(format, amount, buffer, 128, nullptr, &status);
        unum_close(format);
        // n excludes the terminator, so a value below 128 means that the text fitted the buffer
        // completely.
        if (U_SUCCESS(status) && n > 0 && n < 128)
            return sign + QString(reinterpret_cast<const QChar*>(buffer), n);
    } else if (format) {
        unum_close(format);
    }
    // Reached when ICU could not open the formatter or format the amount; these digits have no
    // grouping.
    return sign + QString::number(amount, 'f', 0);
}

Split split(double price, double rate)
{
    Split s;
    // The tax is taken as the remainder, not computed from the rate, so both parts add up to a
    // price in whole paise. 499 at 0.18 gives 422.88 and 76.12. The second rounding removes what
    // binary subtraction leaves behind.
    s.base = std::round(price / (rate + 1) * 100) / 100;
    s.tax = toPaise(price - s.base);
    return s;
}

long long percent(double rate)
{
    // 0.18 gives 18, and 0.125 gives 12.5, which rounds to 13. The range is checked before the
    // cast, because casting a double that does not fit is undefined.
    const double p = std::round(rate * 100);
    // A rate whose percentage has no whole-number value reads as 0 %.
    if (!std::isfinite(p) || std::abs(p) > double(std::numeric_limits<long long>::max() / 2))
        return 0;
    return static_cast<long long>(p);
}

QString note(double rate)
{
    if (rate > 0)
        return QStringLiteral("Prices include ") + QString::number(percent(rate)) + QStringLiteral("% GST.");
    return QStringLiteral("Prices in rupees.");
}

QString taxLine(double price, double rate)
{
    // A free plan is tested first, so it gets this text whatever the rate.
    if (price == 0)
        return QStringLiteral("No payment needed");
    if (rate > 0)
        return QStringLiteral("Incl. ") + rupees(split(price, rate).tax, true) + QStringLiteral(" GST");
    return QStringLiteral("One price, nothing added");
}

QString taxTooltip(double price, double rate)
{
    if (price == 0 || rate == 0)
        return {};
    const Split s = split(price, rate);
    // For 499 at 0.18 this reads "₹422.88 + ₹76.12 GST (18%) = ₹499".
    return rupees(s.base, true) + QStringLiteral(" + ") + rupees(s.tax, true) + QStringLiteral(" GST (")
         + QString::number(percent(rate)) + QStringLiteral("%) = ") + rupees(price, false);
}

QString alternateLine(const Plan& alternate)
{
    return QStringLiteral("or ") + rupees(alternate.price, false) + QStringLiteral(" / ") + alternate.period;
}

QList<QList<Card>> rows(const QList<Plan>& plans)
{
    QList<QList<Card>> out;
    for (const Plan& plan : plans) {
        if (plan.alternateOf)
            continue;
        std::optional<Plan> alternate;
        for (const Plan& other : plans) {
            // An unset alternateOf equals no id, so ordinary plans never match here. An alternate
            // that names an unknown id appears on no card.
            if (other.alternateOf == plan.id) {
                alternate = other;
                break;
            }
        }
        // A row is opened only when a card needs it: three cards give rows of two and one, and no
        // cards give no rows.
        if (out.isEmpty() || out.last().size() == 2)
            out.append(QList<Card>());
        out.last().append({plan, alternate});
    }
    return out;
}

} // namespace PriceList
