#include "ReaderScrollView.h"

#include "TextFormatting.h"

#include <QAbstractTextDocumentLayout>
#include <QGlyphRun>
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

void OutlineLayoutManager::drawGlyphs(QPainter& painter, const QTextDocument& document,
                                      const QRectF& docRect)
{
    QAbstractTextDocumentLayout* layout = document.documentLayout();
    int first = layout->hitTest(QPointF(0, docRect.top()), Qt::FuzzyHit);
    QTextBlock block = document.findBlock(std::max(first, 0));
    // A hit inside a block can land past the top of the area; step back one.
    if (block.previous().isValid())
        block = block.previous();

    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    for (; block.isValid(); block = block.next()) {
        const QRectF br = layout->blockBoundingRect(block);
        if (br.bottom() < docRect.top())
            continue;
        if (br.top() > docRect.bottom())
            break;
        QTextLayout* tl = block.layout();
        if (!tl)
            continue;
        const QPointF origin = tl->position();
        for (int li = 0; li < tl->lineCount(); ++li) {
            const QTextLine line = tl->lineAt(li);
            const int lineStart = line.textStart();
            const int lineEnd = lineStart + line.textLength();
            for (QTextBlock::iterator it = block.begin(); !it.atEnd(); ++it) {
                const QTextFragment fragment = it.fragment();
                const int fs = fragment.position() - block.position();
                const int s = std::max(fs, lineStart);
                const int e = std::min(fs + fragment.length(), lineEnd);
                if (s >= e)
                    continue;
                const QTextCharFormat fmt = fragment.charFormat();
                const QColor fill = fmt.property(TextFormatting::fillColorProperty).value<QColor>();
                const qreal width = fmt.doubleProperty(TextFormatting::outlineWidthProperty);
                QPen outline(Qt::black, width, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
                const QList<QGlyphRun> runs = line.glyphRuns(s, e - s);
                for (const QGlyphRun& run : runs) {
                    if (width > 0) {
                        const QRawFont font = run.rawFont();
                        const QList<quint32> glyphs = run.glyphIndexes();
                        const QList<QPointF> positions = run.positions();
                        QPainterPath path;
                        for (qsizetype g = 0; g < glyphs.size(); ++g)
                            path.addPath(font.pathForGlyph(glyphs[g]).translated(positions[g]));
                        painter.strokePath(path.translated(origin), outline);
                    }
                    painter.setPen(fill);
                    painter.drawGlyphRun(origin, run);
                }
            }
        }
    }
    painter.restore();
}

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
    option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    doc->setDefaultTextOption(option);
    QTextFrameFormat root = doc->rootFrame()->frameFormat();
    root.setLeftMargin(insetX);
    root.setRightMargin(insetX);
    root.setTopMargin(insetY);
    root.setBottomMargin(insetY);
    doc->rootFrame()->setFrameFormat(root);
}

void TranscriptTextView::paintEvent(QPaintEvent* event)
{
    // Backgrounds and selection; the glyphs themselves are stored clear.
    QTextEdit::paintEvent(event);
    QPainter painter(viewport());
    const QPointF offset(horizontalScrollBar()->value(), verticalScrollBar()->value());
    painter.translate(-offset);
    OutlineLayoutManager::drawGlyphs(painter, *document(), QRectF(event->rect()).translated(offset));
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
    connect(bar, &QScrollBar::valueChanged, this, &ReaderScrollView::boundsChanged);
    connect(bar, &QScrollBar::sliderPressed, this, &ReaderScrollView::liveScrollStarted);
    connect(bar, &QScrollBar::sliderReleased, this, &ReaderScrollView::liveScrollEnded);
}

void ReaderScrollView::setDocumentView(TranscriptTextView* view)
{
    m_view = view;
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
    verticalScrollBar()->setValue(int(std::lround(y)));
}

qreal ReaderScrollView::visibleHeight() const
{
    return viewport()->height();
}

void ReaderScrollView::fitDocumentView()
{
    if (!m_view || m_fitting)
        return;
    m_fitting = true;
    const int w = viewport()->width();
    if (m_view->width() != w)
        m_view->resize(w, m_view->height());
    const qreal docHeight = m_view->document()->documentLayout()->documentSize().height();
    const int h = std::max(viewport()->height(), int(std::ceil(docHeight)) + m_bottomInset);
    if (m_view->height() != h)
        m_view->resize(w, h);
    m_fitting = false;
}

void ReaderScrollView::wheelEvent(QWheelEvent* event)
{
    if (onWheel)
        onWheel(event);
    QScrollArea::wheelEvent(event);
}

void ReaderScrollView::resizeEvent(QResizeEvent* event)
{
    QScrollArea::resizeEvent(event);
    fitDocumentView();
}
