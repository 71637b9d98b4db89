// The Auto AI tab: app mode, status line, meeting context, answer style and
// resume controls.
#include "ControlWindowController.h"

#include "GhostPanel.h"
#include "SystemColors.h"
#include "TextFormatting.h"
#include "ViewBuilders.h"

#include <QApplication>
#include <QHBoxLayout>
#include <QKeySequence>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QThread>
#include <QVBoxLayout>

namespace {

// Shown by setAIStatus() while the status line has no other text.
const QString kSignInForAI = QStringLiteral("Sign in to use Auto AI");

// Same debug check as in the Account tab. Being in an unnamed namespace, each copy is private to
// its own source and the names do not clash at link time.
void assertMainThread()
{
    Q_ASSERT(!qApp || QThread::currentThread() == qApp->thread());
}

} // namespace

// Builds the tab from top to bottom and keeps in members the widgets that later calls read or
// change. The titles, rows and buttons are reached through the layout alone, with the pane as
// their owner once it is returned.
QWidget* ControlWindowController::buildAIPane()
{
    // 1: the app mode.
    appModeControl = new SegmentedControl({QStringLiteral("Transcription"), QStringLiteral("Auto AI")});
    appModeControl->setSelectedSegment(0);
    appModeControl->setSelectedSegmentColor(brand());
    appModeControl->setToolTip(QStringLiteral(
        "Transcription: the phone's microphone. Auto AI: this computer's meeting audio, with AWS answers."));
    // Connected after segment 0 is selected, so setting up the control cannot reach
    // appModeChanged().
    appModeControl->onAction = [this] { appModeChanged(); };

    // 2: the status line, starting as the sign-in hint.
    aiStatusLabel = new ElidingLabel(Qt::ElideRight);
    aiStatusLabel->setFont(systemFont(11, QFont::Normal));
    aiStatusLabel->setTextFormat(Qt::PlainText);
    aiStatusLabel->setMaximumWidth(360);
    aiStatusLabel->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    // The label is new and empty here, so this call without a message fills in the sign-in hint.
    // It must follow the creation of the label, as setAIStatus() returns early without one.
    setAIStatus(false, std::nullopt);

    auto* pane = new QWidget;
    auto* column = new QVBoxLayout(pane);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(6);
    column->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    column->addWidget(appModeControl, 0, Qt::AlignLeft);

    auto* statusRow = new QWidget;
    auto* statusLayout = new QHBoxLayout(statusRow);
    statusLayout->setContentsMargins(0, 0, 0, 0);
    statusLayout->setSpacing(8);
    statusLayout->addWidget(aiStatusLabel, 0, Qt::AlignVCenter);
    statusLayout->addWidget(smallButton(QStringLiteral("Account\u2026"), &ControlWindowController::openAccount),
                            0, Qt::AlignVCenter);
    // Takes up the spare width, so the label and button stay together at the left.
    statusLayout->addStretch(1);
    column->addWidget(statusRow, 0, Qt::AlignLeft);

    // 3-4: the context label and its example.
    auto* contextTitle = new QLabel(QStringLiteral("Context \u2014 who you are, the meeting, the customer:"));
    contextTitle->setFont(systemFont(11, QFont::Normal));
    contextTitle->setSizePolicy(QSizePolicy::Minimum, QSizePolicy::Fixed);
    column->addWidget(contextTitle, 0, Qt::AlignLeft);
    column->addWidget(wrapping(QStringLiteral("For example: I'm a solutions architect at Acme. The customer is a UK "
                                              "insurer moving from Avaya to Amazon Connect; they care about cost and "
                                              "disaster recovery."),
                               472),
                      0, Qt::AlignLeft);

    // 5: the context editor.
    auto [contextArea, contextText] = textArea(58);
    contextView = contextText;
    column->addWidget(contextArea, 0, Qt::AlignLeft);

    // 6-7: the answer style.
    auto* styleTitle = new QLabel(QStringLiteral("How to answer:"));
    styleTitle->setFont(systemFont(11, QFont::Normal));
    styleTitle->setSizePolicy(QSizePolicy::Minimum, QSizePolicy::Fixed);
    column->addWidget(styleTitle, 0, Qt::AlignLeft);
    auto [styleArea, styleText] = textArea(62);
    styleView = styleText;
    column->addWidget(styleArea, 0, Qt::AlignLeft);

    // 8: the resume row.
    auto* resumeRow = new QWidget;
    auto* resumeLayout = new QHBoxLayout(resumeRow);
    resumeLayout->setContentsMargins(0, 0, 0, 0);
    resumeLayout->setSpacing(6);
    auto* resumeTitle = new QLabel(QStringLiteral("Resume:"));
    resumeTitle->setFont(systemFont(11, QFont::Normal));
    resumeTitle->setSizePolicy(QSizePolicy::Minimum, QSizePolicy::Fixed);
    resumeLayout->addWidget(resumeTitle, 0, Qt::AlignVCenter);
    // Elided in the middle, so that both the start of a long text and its end, such as a file
    // extension, stay readable within 250 pixels.
    resumeLabel = new ElidingLabel(Qt::ElideMiddle);
    // Stands until refreshResumeLabel() asks ContextStore for the real text.
    resumeLabel->setText(QStringLiteral("No resume"));
    resumeLabel->setFont(systemFont(11, QFont::Normal));
    // Plain text, so characters such as < in a file name are shown and not taken as markup.
    resumeLabel->setTextFormat(Qt::PlainText);
    resumeLabel->setMaximumWidth(250);
    LabelColors::setTextColor(resumeLabel, LabelColors::secondary(resumeLabel));
    resumeLayout->addWidget(resumeLabel, 0, Qt::AlignVCenter);
    resumeLayout->addWidget(smallButton(QStringLiteral("Upload\u2026"), &ControlWindowController::uploadResume),
                            0, Qt::AlignVCenter);
    resumeLayout->addWidget(smallButton(QStringLiteral("Remove"), &ControlWindowController::removeResume), 0,
                            Qt::AlignVCenter);
    resumeLayout->addStretch(1);
    column->addWidget(resumeRow, 0, Qt::AlignLeft);

    // 9: Save (Ctrl+S) and the line beside it.
    auto* saveRow = new QWidget;
    auto* saveLayout = new QHBoxLayout(saveRow);
    saveLayout->setContentsMargins(0, 0, 0, 0);
    saveLayout->setSpacing(8);
    QPushButton* save = smallButton(QStringLiteral("Save"), &ControlWindowController::saveContextPressed);
    // Triggers the button itself, so the shortcut and a click take the same path. A button's
    // shortcut works while the button is visible and enabled, so it does nothing when this tab is
    // hidden.
    save->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_S));
    saveLayout->addWidget(save, 0, Qt::AlignVCenter);
    // Starts empty. It carries the outcome of saving, uploading and removing, and a successful
    // save clears it again after a short wait.
    savedLabel = new QLabel;
    savedLabel->setFont(systemFont(10.5, QFont::Normal));
    savedLabel->setTextFormat(Qt::PlainText);
    LabelColors::setTextColor(savedLabel, LabelColors::tertiary(savedLabel));
    saveLayout->addWidget(savedLabel, 0, Qt::AlignVCenter);
    saveLayout->addStretch(1);
    column->addWidget(saveRow, 0, Qt::AlignLeft);
    return pane;
}

// Stores the state without painting anything itself. Its effect on this tab is indirect:
// setAccount() stops writing the status line once a state is held.
void ControlWindowController::setAIState(const AIState& state)
{
    assertMainThread();
    if (aiState && *aiState == state)
        return;
    // A state with no catalog is dropped, so an earlier one with a catalog is kept and aiState,
    // when set here, has a catalog that is not empty.
    if (state.catalog.isEmpty())
        return;
    aiState = state;
}

void ControlWindowController::setAIStatus(bool /*hasKey*/, const std::optional<QString>& message)
{
    assertMainThread();
    if (!aiStatusLabel)
        return;
    if (message) {
        aiStatusLabel->setText(*message);
        LabelColors::setTextColor(aiStatusLabel, SystemColors::orange());
        aiLineFromAccount = false;
    } else if (aiStatusLabel->text().isEmpty()) {
        aiStatusLabel->setText(kSignInForAI);
        LabelColors::setTextColor(aiStatusLabel, SystemColors::orange());
        aiLineFromAccount = true;
    }
    aiStatusLabel->update();
}
