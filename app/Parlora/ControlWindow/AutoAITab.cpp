// The Auto AI tab: app mode, status line, meeting context, answer style and
// resume controls.
#include "ControlWindowController.h"
#include "ViewBuilders.h"

#include <QWidget>

QWidget* ControlWindowController::buildAIPane()
{
    return new QWidget;
}

void ControlWindowController::setAIState(const AIState& state)
{
    aiState = state;
}

void ControlWindowController::setAIStatus(bool, const std::optional<QString>&) {}
