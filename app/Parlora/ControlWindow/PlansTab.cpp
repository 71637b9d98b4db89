// The Plans tab: the price list as cards and the account summary.
#include "ControlWindowController.h"
#include "ViewBuilders.h"

#include <QWidget>

QWidget* ControlWindowController::buildPlansPane()
{
    return new QWidget;
}

std::pair<QList<ControlWindowController::Plan>, double> ControlWindowController::loadPlans()
{
    return {{}, 0.18};
}

QString ControlWindowController::rupees(double, bool)
{
    return {};
}

QWidget* ControlWindowController::planCard(const Plan&, const std::optional<Plan>&, double, int)
{
    return new QWidget;
}
