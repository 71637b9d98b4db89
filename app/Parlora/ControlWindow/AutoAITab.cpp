// The Auto AI tab: app mode, status line, meeting context, answer style and
// resume controls.
#include "ControlWindowController.h"

#include "SystemColors.h"
#include "TextFormatting.h"
#include "ViewBuilders.h"

#include <QApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPushButton>
#include <QThread>
#include <QVBoxLayout>

namespace {

const QString kSignInForAI = QStringLiteral("Sign in to use Auto AI");

void assertMainThread()
{
    Q_ASSERT(!qApp || QThread::currentThread() == qApp->thread());
}

// A one-line label that cuts its text at the tail with an ellipsis.
class TailTruncatingLabel : public QLabel {
public:
    using QLabel::QLabel;

    QSize minimumSizeHint() const override
    {
        return {0, QLabel::minimumSizeHint().height()};
    }

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter p(this);
        p.setPen(palette().color(QPalette::WindowText));
        const QRect r = contentsRect();
        const QString shown = fontMetrics().elidedText(text(), Qt::ElideRight, r.width());
        p.drawText(r, int(alignment()), shown);
    }
};

} // namespace

QWidget* ControlWindowController::buildAIPane()
{
    // 1: the app mode.
    appModeControl = new SegmentedControl({QStringLiteral("Transcription"), QStringLiteral("Auto AI")});
    appModeControl->setSelectedSegment(0);
    appModeControl->setSelectedSegmentColor(brand());
    appModeControl->setToolTip(QStringLiteral(
        "Transcription: the phone's microphone. Auto AI: this computer's meeting audio, with AWS answers."));
    appModeControl->onAction = [this] { appModeChanged(); };

    // 2: the status line, starting as the sign-in hint.
    aiStatusLabel = new TailTruncatingLabel;
    aiStatusLabel->setFont(systemFont(11, QFont::Normal));
    aiStatusLabel->setTextFormat(Qt::PlainText);
    aiStatusLabel->setMaximumWidth(360);
    aiStatusLabel->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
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
    statusLayout->addStretch(1);
    column->addWidget(statusRow, 0, Qt::AlignLeft);

    // Rows 3 to 9, below the status row: the meeting context with its
    // example, the answer style, the resume row and Save.
    return pane;
}

void ControlWindowController::setAIState(const AIState& state)
{
    assertMainThread();
    if (aiState && *aiState == state)
        return;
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
    } else if (aiStatusLabel->text().isEmpty()) {
        aiStatusLabel->setText(kSignInForAI);
        LabelColors::setTextColor(aiStatusLabel, SystemColors::orange());
    }
    aiStatusLabel->update();
}
