// The meeting context, answer style and resume files behind the Auto AI tab.
#include "ControlWindowController.h"

void ControlWindowController::loadContextFiles() {}

bool ControlWindowController::saveContext()
{
    return true;
}

void ControlWindowController::saveContextPressed() {}
void ControlWindowController::uploadResume() {}
void ControlWindowController::removeResume() {}
void ControlWindowController::refreshResumeLabel() {}
