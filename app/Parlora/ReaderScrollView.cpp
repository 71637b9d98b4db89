/*
 * Shows a read-only transcript at its full height inside a scroll area, so the outer area does the
 * scrolling and the text view none. Changes of document size, bottom inset or viewport lead to
 * fitDocumentView(), which sets the wrap width, measures the text and resizes the view. Hidden
 * widgets are sent their resize events by hand, so measurements also work before the first show.
 */
#include "ReaderScrollView.h"

#include "OutlineLayoutManager.h"
#include "TextFormatting.h"

#include <QAbstractTextDocumentLayout>
#include <QCoreApplication>
#include <QResizeEvent>
#include <QGlyphRun>
#include <QHash>
#include <QImage>
#include <QPaintEvent>
#include <QPainter>
#include <QPainterPath>
#include <QRawFont>
#include <QScrollBar>
#include <QTextBlock>
#include <QTextDocument>
#include <QTextFrame>
#include <QTextLayout>
#include <QWheelEvent>

#include <cmath>

TranscriptTextView::TranscriptTextView(QWidget* parent)
    : QTextEdit(parent)
{
    setReadOnly(true);
    setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    setFrameShape(QFrame::NoFrame);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setLineWrapMode(QTextEdit::WidgetWidth);
    setAutoFillBackground(false);
    viewport()->setAutoFillBackground(false);
    QPalette pal = palette();
    pal.setColor(QPalette::Base, Qt::transparent);
    pal.setColor(QPalette::Window, Qt::transparent);
    setPalette(pal);

    QTextDocument* doc = document();
    doc->setUndoRedoEnabled(false);
    QTextOption option = doc->defaultTextOption();
    // The layout manager sets the wrap mode anew for each paragraph; from these options it keeps
    // the tab distance.
    option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    option.setTabStopDistance(28);
    doc->setDefaultTextOption(option);
    QTextFrameFormat root = doc->rootFrame()->frameFormat();
    root.setLeftMargin(insetX);
    root.setRightMargin(insetX);
    root.setTopMargin(insetY);
    root.setBottomMargin(insetY);
    // The margins live on the root frame, where OutlineLayoutManager reads them on each pass to
    // place text and to size the document.
    doc->rootFrame()->setFrameFormat(root);
    // The document takes ownership of the layout. It has to be in place before setDocumentView(),
    // which connects to the layout it finds then.
    doc->setDocumentLayout(new OutlineLayoutManager(doc));
}

void TranscriptTextView::resizeEvent(QResizeEvent* event)
{
    QTextEdit::resizeEvent(event);
    emit frameChanged();
}

void TranscriptTextView::wheelEvent(QWheelEvent* event)
{
    event->ignore(); // the scroll view around scrolls
}

ReaderScrollView::ReaderScrollView(QWidget* parent)
    : QScrollArea(parent)
{
    setFrameShape(QFrame::NoFrame);
    // The area must not size its widget, since fitDocumentView() decides both width and height.
    setWidgetResizable(false);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    setAutoFillBackground(false);
    viewport()->setAutoFillBackground(false);
    QPalette pal = palette();
    pal.setColor(QPalette::Window, Qt::transparent);
    pal.setColor(QPalette::Base, Qt::transparent);
    setPalette(pal);
    viewport()->setPalette(pal);

    QScrollBar* bar = verticalScrollBar();
    // One wheel notch moves three steps: about two short lines of text.
    bar->setSingleStep(12);
    // Fires for any change of position, also one made by setVisibleTop(); the two slider signals
    // below come only from the user dragging the handle.
    connect(bar, &QScrollBar::valueChanged, this, &ReaderScrollView::boundsChanged);
    connect(bar, &QScrollBar::sliderPressed, this, &ReaderScrollView::liveScrollStarted);
    connect(bar, &QScrollBar::sliderReleased, this, &ReaderScrollView::liveScrollEnded);
}

void ReaderScrollView::setDocumentView(TranscriptTextView* view)
{
    m_view = view;
    // The scroll area takes ownership of the view, and deletes it when another one is set.
    setWidget(view);
    connect(view->document()->documentLayout(), &QAbstractTextDocumentLayout::documentSizeChanged,
            this, &ReaderScrollView::fitDocumentView);
    fitDocumentView();
}

void ReaderScrollView::setBottomInset(int inset)
{
    m_bottomInset = inset;
    fitDocumentView();
}

qreal ReaderScrollView::visibleTop() const
{
    return verticalScrollBar()->value();
}

void ReaderScrollView::setVisibleTop(qreal y)
{
    // The bar limits the value to its current range, so after the text has grown the view must be
    // fitted before scrolling to the new part.
    verticalScrollBar()->setValue(int(std::lround(y)));
}

qreal ReaderScrollView::visibleHeight() const
{
    return viewport()->height();
}

namespace {

// A hidden widget gets no resize events, yet the overlay lays itself out
// and measures before it is first shown: deliver the event here.
void resizeNow(QWidget* w, const QSize& size)
{
    const QSize old = w->size();
    w->resize(size);
    // A visible widget gets its event from resize() itself; sending another would run its handlers
    // twice.
    if (!w->isVisible() && old != size) {
        QResizeEvent event(size, old);
        QCoreApplication::sendEvent(w, &event);
    }
}

} // namespace

void ReaderScrollView::syncGeometry()
{
    if (!isVisible()) {
        // Old and new size are equal on purpose: the event serves to run the resize handlers, and
        // with them fitDocumentView(), before the area is shown.
        QResizeEvent event(size(), size());
        QCoreApplication::sendEvent(this, &event);
    }
}

void ReaderScrollView::fitDocumentView()
{
    // Setting the text width or measuring can emit documentSizeChanged, which is connected to this
    // very method; the flag stops that from recursing.
    if (!m_view || m_fitting)
        return;
    m_fitting = true;
    // Width comes before height, because the width decides where lines wrap and so how tall the
    // text is.
    const int w = viewport()->width();
    if (m_view->width() != w)
        resizeNow(m_view, QSize(w, m_view->height()));
    // The text wraps at the view's width, also before it is first shown.
    QTextDocument* doc = m_view->document();
    if (doc->textWidth() != m_view->viewport()->width())
        doc->setTextWidth(m_view->viewport()->width());
    const qreal docHeight = m_view->document()->documentLayout()->documentSize().height();
    // The view fills at least the viewport. A text height of 812.3 with inset 60 gives 873 in a
    // viewport of 600, but 900 in one of 900. Rounding up keeps the last pixel row from being cut
    // off.
    const int h = std::max(viewport()->height(), int(std::ceil(docHeight)) + m_bottomInset);
    if (m_view->height() != h)
        resizeNow(m_view, QSize(w, h));
    m_fitting = false;
}

void ReaderScrollView::wheelEvent(QWheelEvent* event)
{
    // Called before the base class moves the bar, so the callback still sees the old position.
    if (onWheel)
        onWheel(event);
    QScrollArea::wheelEvent(event);
}

void ReaderScrollView::resizeEvent(QResizeEvent* event)
{
    QScrollArea::resizeEvent(event);
    // A new viewport width wraps the text anew, and a new height changes the least height of the
    // view.
    fitDocumentView();
}
