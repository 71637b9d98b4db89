// The overlay window, its rendering and the reader-aware scrolling.
#include "AppDelegate.h"

#include <QLabel>
#include <QWidget>

void AppDelegate::buildWindow() {}
void AppDelegate::render() {}
void AppDelegate::renderLive() {}
void AppDelegate::renderAppended() {}
void AppDelegate::renderRevised(int) {}
void AppDelegate::toggleClickThrough() {}
void AppDelegate::toggleScreenShare() {}
void AppDelegate::biggerFont() {}
void AppDelegate::smallerFont() {}
void AppDelegate::clearTranscript() {}
void AppDelegate::updateClickThroughArea(const QPoint&) {}

void AppDelegate::setStatusLine(const QString& text, const std::optional<QColor>& dotColor)
{
    if (statusLabel)
        statusLabel->setText(text);
    if (dot && dotColor)
        dot->setStyleSheet(QStringLiteral("background-color: %1; border-radius: 4px;")
                               .arg(dotColor->name()));
}

double AppDelegate::liveScrollOffset() { return 0; }
void AppDelegate::kickScroll() {}
void AppDelegate::scheduleSettle() {}
void AppDelegate::settleAfterScrolling() {}
void AppDelegate::resumeIfAtBottom() {}
void AppDelegate::jumpToLive() {}
void AppDelegate::updatePeek() {}
