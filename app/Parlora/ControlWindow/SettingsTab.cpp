// The Settings tab: recognition mode, speech engine, the overlay switches,
// saved transcripts, Restart Server and Quit.
#include "ControlWindowController.h"

#include "TextFormatting.h"
#include "ViewBuilders.h"

#include <QApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QThread>
#include <QVBoxLayout>

// Builds the whole tab and hands it back without a parent, so the caller must place it somewhere
// that owns it. The layouts take every control into the pane, while the member pointers keep the
// controls that other methods read later.
QWidget* ControlWindowController::buildSettingsPane()
{
    modeControl = new SegmentedControl({QStringLiteral("Fast"), QStringLiteral("Accurate")});
    // Selecting a segment from code does not run `onAction`, so this starting choice sends no mode
    // request to the delegate.
    modeControl->setSelectedSegment(0);
    modeControl->setSelectedSegmentColor(brand());
    modeControl->onAction = [this] { modeChanged(); };

    // The engine id stays "apple"; the user reads the platform's own name.
    engineControl = new SegmentedControl({QStringLiteral("Whisper"), QStringLiteral("System")});
    // Starts on the first engine, again without sending a request.
    engineControl->setSelectedSegment(0);
    engineControl->setSelectedSegmentColor(brand());
    engineControl->onAction = [this] { engineChanged(); };

    // The titles given here are only the starting ones: the click handlers send a request and
    // leave the button's text as it is.
    clickThroughButton =
        smallButton(QStringLiteral("Turn On Click-through"), &ControlWindowController::clickThroughChanged);
    screenShareButton = smallButton(QStringLiteral("Show Transcript in Screen Share"),
                                    &ControlWindowController::screenShareChanged);
    restartButton = smallButton(QStringLiteral("Restart Server"), &ControlWindowController::restartServer);

    auto* pane = new QWidget;
    auto* column = new QVBoxLayout(pane);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(10);
    column->addWidget(row(8, {textLabel(QStringLiteral("Recognition:"), 12), modeControl}));
    column->addWidget(row(8, {textLabel(QStringLiteral("Speech engine:"), 12), engineControl}));
    column->addWidget(row(6, {smallButton(QStringLiteral("Show Transcript"), &ControlWindowController::showTranscript),
                              smallButton(QStringLiteral("Open Saved Transcripts"),
                                          &ControlWindowController::openSaved)}));
    column->addWidget(row(6, {clickThroughButton, screenShareButton}));
    column->addWidget(row(6, {restartButton, smallButton(QStringLiteral("Quit"), &ControlWindowController::quit)}));
    return pane;
}

void ControlWindowController::modeChanged()
{
    // A missing control and an empty selection both give -1, which the range check below turns
    // away. Segment 0 asks for `modes()[0]` and segment 1 for `modes()[1]`, so the labels in
    // `buildSettingsPane` must keep the order of that list.
    const int index = modeControl ? modeControl->selectedSegment() : -1;
    if (delegate && (index == 0 || index == 1))
        delegate->controlDidRequestMode(modes()[size_t(index)]);
}

void ControlWindowController::engineChanged()
{
    // Works as in `modeChanged`: the segment number is the index into `engines()`, so reordering
    // the labels means reordering that list too.
    const int index = engineControl ? engineControl->selectedSegment() : -1;
    if (delegate && (index == 0 || index == 1))
        delegate->controlDidRequestEngine(engines()[size_t(index)]);
}

void ControlWindowController::showTranscript()
{
    if (delegate)
        delegate->controlDidRequestShowTranscript();
}

void ControlWindowController::openSaved()
{
    if (delegate)
        delegate->controlDidRequestSavedTranscripts();
}

// The request carries no on or off value, so the delegate has to know the present state to decide
// what a click means. Without a delegate the click does nothing.
void ControlWindowController::clickThroughChanged()
{
    if (delegate)
        delegate->controlDidRequestClickThrough();
}

void ControlWindowController::screenShareChanged()
{
    if (delegate)
        delegate->controlDidRequestScreenShare();
}

void ControlWindowController::restartServer()
{
    if (delegate)
        delegate->controlDidRequestRestartServer();
}

// Nothing is closed here; ending the application is left entirely to the delegate.
void ControlWindowController::quit()
{
    if (delegate)
        delegate->controlDidRequestQuit();
}
