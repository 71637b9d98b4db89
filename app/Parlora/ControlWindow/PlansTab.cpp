// The Plans tab: the price list as cards, two to a row, with the GST each
// price holds; below them "Buy a plan…" and the account summary.
#include "ControlWindowController.h"

#include "GhostPanel.h"
#include "PriceList.h"
#include "TextFormatting.h"
#include "ViewBuilders.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QVBoxLayout>
#include <QWidget>

namespace {

constexpr int kCardWidth = 232;
constexpr int kCardHeight = 168;

// The card's box: rounded, bordered, filled.
class CardBox : public QWidget {
public:
    CardBox(bool highlighted, int width)
        : m_highlighted(highlighted)
    {
        setFixedSize(width, kCardHeight);
    }

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        const qreal border = m_highlighted ? 2 : 1;
        const QRectF box = QRectF(rect()).adjusted(border / 2, border / 2, -border / 2, -border / 2);
        QPainterPath path;
        path.addRoundedRect(box, 9, 9);
        QColor fill = palette().color(QPalette::Base);
        if (m_highlighted) {
            fill = ControlWindowController::brand();
            fill.setAlphaF(0.06);
        }
        p.fillPath(path, fill);
        QColor stroke = m_highlighted ? ControlWindowController::brand() : palette().color(QPalette::Mid);
        p.setPen(QPen(stroke, border));
        p.drawPath(path);
    }

private:
    bool m_highlighted;
};

QLabel* label(const QString& text, qreal points, QFont::Weight weight, const std::optional<QColor>& color)
{
    auto* l = new QLabel(text);
    l->setFont(systemFont(points, weight));
    if (color)
        LabelColors::setTextColor(l, *color);
    l->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
    return l;
}

QLabel* tailTruncated(const QString& text, qreal points, QFont::Weight weight)
{
    auto* l = new ElidingLabel(Qt::ElideRight);
    l->setText(text);
    l->setFont(systemFont(points, weight));
    return l;
}

// The controller's plan and the price list's plan hold the same fields.
template <typename To, typename From>
To copyPlan(const From& p)
{
    To plan;
    plan.id = p.id;
    plan.name = p.name;
    plan.price = p.price;
    plan.period = p.period;
    plan.features = p.features;
    plan.highlight = p.highlight;
    plan.bestFor = p.bestFor;
    plan.alternateOf = p.alternateOf;
    return plan;
}

ControlWindowController::Plan toPlan(const PriceList::Plan& p)
{
    return copyPlan<ControlWindowController::Plan>(p);
}

PriceList::Plan fromPlan(const ControlWindowController::Plan& p)
{
    return copyPlan<PriceList::Plan>(p);
}

} // namespace

std::pair<QList<ControlWindowController::Plan>, double> ControlWindowController::loadPlans()
{
    const auto [plans, rate] = PriceList::load(PriceList::shippedPath());
    QList<Plan> out;
    for (const PriceList::Plan& p : plans)
        out << toPlan(p);
    return {out, rate};
}

QString ControlWindowController::rupees(double amount, bool paise)
{
    return PriceList::rupees(amount, paise);
}

QWidget* ControlWindowController::planCard(const Plan& plan, const std::optional<Plan>& alternate, double rate,
                                           int width)
{
    auto* card = new CardBox(plan.highlight, width);
    card->setObjectName(QStringLiteral("planCard"));
    auto* column = new QVBoxLayout(card);
    column->setContentsMargins(10, 9, 10, 9);
    column->setSpacing(2);
    column->setAlignment(Qt::AlignLeft | Qt::AlignTop);

    if (plan.highlight)
        column->addWidget(label(QStringLiteral("MOST POPULAR"), 8.5, QFont::Bold, brand()));
    QLabel* name = tailTruncated(plan.name, 12, QFont::DemiBold);
    column->addWidget(name);
    if (!plan.bestFor.isEmpty()) {
        QLabel* bestFor = tailTruncated(plan.bestFor, 10, QFont::Normal);
        LabelColors::setTextColor(bestFor, LabelColors::secondary(bestFor));
        column->addWidget(bestFor);
    }

    auto* priceRow = new QHBoxLayout;
    priceRow->setSpacing(3);
    priceRow->setContentsMargins(0, 0, 0, 0);
    QLabel* price = label(rupees(plan.price, false), 19, QFont::Bold, std::nullopt);
    if (plan.highlight)
        LabelColors::setTextColor(price, brand());
    QLabel* period = label(QStringLiteral("/ ") + plan.period, 10.5, QFont::Normal, std::nullopt);
    LabelColors::setTextColor(period, LabelColors::secondary(period));
    priceRow->addWidget(price, 0, Qt::AlignBottom);
    priceRow->addWidget(period, 0, Qt::AlignBottom);
    priceRow->addStretch(1);
    column->addLayout(priceRow);

    QLabel* tax = label(PriceList::taxLine(plan.price, rate), 9.5, QFont::Normal, std::nullopt);
    LabelColors::setTextColor(tax, LabelColors::tertiary(tax));
    tax->setToolTip(PriceList::taxTooltip(plan.price, rate));
    column->addWidget(tax);

    if (alternate) {
        QLabel* alt = label(PriceList::alternateLine(fromPlan(*alternate)), 10, QFont::Medium, brand());
        alt->setToolTip(alternate->bestFor);
        column->addWidget(alt);
    }

    for (const QString& feature : plan.features.mid(0, 3)) {
        QLabel* line = label(QStringLiteral("\u2713 ") + feature, 10, QFont::Normal, std::nullopt);
        LabelColors::setTextColor(line, LabelColors::secondary(line));
        line->setWordWrap(true);
        line->setFixedWidth(width - 20);
        column->addWidget(line);
    }
    column->addStretch(1);
    card->setToolTip(plan.features.join(QStringLiteral(" \u00B7 ")));
    return card;
}

QWidget* ControlWindowController::buildPlansPane()
{
    const auto [plans, rate] = loadPlans();

    auto* pane = new QWidget;
    auto* column = new QVBoxLayout(pane);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(8);
    column->setAlignment(Qt::AlignLeft | Qt::AlignTop);

    QLabel* note = label(PriceList::note(rate), 11, QFont::Normal, std::nullopt);
    LabelColors::setTextColor(note, LabelColors::secondary(note));
    note->setSizePolicy(QSizePolicy::Minimum, QSizePolicy::Fixed);
    column->addWidget(note);

    QList<PriceList::Plan> list;
    for (const Plan& p : plans)
        list << fromPlan(p);
    for (const auto& cards : PriceList::rows(list)) {
        auto* row = new QHBoxLayout;
        row->setSpacing(8);
        row->setContentsMargins(0, 0, 0, 0);
        for (const auto& [plan, alternate] : cards)
            row->addWidget(planCard(toPlan(plan), alternate ? std::optional(toPlan(*alternate)) : std::nullopt,
                                    rate, kCardWidth));
        row->addStretch(1);
        column->addLayout(row);
    }

    if (plans.isEmpty()) {
        QLabel* empty = label(QStringLiteral("The price list could not be read."), 12, QFont::Normal, std::nullopt);
        empty->setSizePolicy(QSizePolicy::Minimum, QSizePolicy::Fixed);
        column->addWidget(empty);
    }

    accountSummary = label(QStringLiteral("Signed out"), 11, QFont::Normal, std::nullopt);
    LabelColors::setTextColor(accountSummary, LabelColors::secondary(accountSummary));
    accountSummary->setSizePolicy(QSizePolicy::Minimum, QSizePolicy::Fixed);
    auto* bottom = new QHBoxLayout;
    bottom->setSpacing(8);
    bottom->setContentsMargins(0, 0, 0, 0);
    bottom->addWidget(smallButton(QStringLiteral("Buy a plan\u2026"), &ControlWindowController::openAccount));
    bottom->addWidget(accountSummary);
    bottom->addStretch(1);
    column->addLayout(bottom);
    return pane;
}
