#include "ReaderScrollView.h"

#include "TextFormatting.h"

#include <QAbstractTextDocumentLayout>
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

namespace {

// A glyph's outline, stroked once and kept as an image.
struct OutlineSprite {
    QImage image;
    QPoint offset; // of the image's top left from the glyph's whole-pixel origin
};

using OutlineCache = QHash<QString, OutlineSprite>;

OutlineCache& outlineCache()
{
    static OutlineCache cache;
    return cache;
}

// Glyph origins are kept to a quarter pixel; each quarter has its sprite.
constexpr int kSubpixels = 4;

const OutlineSprite& outlineSprite(const QRawFont& font, quint32 glyph, qreal width, int subX, int subY)
{
    const QString key = QStringLiteral("%1|%2|%3|%4|%5|%6|%7|%8")
                            .arg(font.familyName(), font.styleName())
                            .arg(font.pixelSize())
                            .arg(int(font.weight()))
                            .arg(glyph)
                            .arg(qRound(width * 1000))
                            .arg(subX)
                            .arg(subY);
    OutlineCache& cache = outlineCache();
    auto it = cache.constFind(key);
    if (it != cache.constEnd())
        return *it;
    if (cache.size() > 20000)
        cache.clear();

    OutlineSprite sprite;
    const QPainterPath path = font.pathForGlyph(glyph).translated(qreal(subX) / kSubpixels,
                                                                  qreal(subY) / kSubpixels);
    if (!path.isEmpty()) {
        const QRectF bounds = path.boundingRect().adjusted(-width, -width, width, width);
        const QRect pixels = bounds.toAlignedRect();
        sprite.offset = pixels.topLeft();
        sprite.image = QImage(pixels.size(), QImage::Format_ARGB32_Premultiplied);
        sprite.image.fill(Qt::transparent);
        QPainter p(&sprite.image);
        p.setRenderHint(QPainter::Antialiasing);
        p.translate(-pixels.topLeft());
        p.strokePath(path, QPen(Qt::black, width, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    }
    return *cache.insert(key, sprite);
}

} // namespace

void OutlineLayoutManager::drawGlyphs(QPainter& painter, const QTextDocument& document,
                                      const QRectF& docRect)
{
    QAbstractTextDocumentLayout* layout = document.documentLayout();
    int first = layout->hitTest(QPointF(0, docRect.top()), Qt::FuzzyHit);
    QTextBlock block = document.findBlock(std::max(first, 0));
    // A hit inside a block can land past the top of the area; step back one.
    if (block.previous().isValid())
        block = block.previous();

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
                const QList<QGlyphRun> runs = line.glyphRuns(s, e - s);
                for (const QGlyphRun& run : runs) {
                    // The run's outline first, then its fill over it.
                    if (width > 0) {
                        const QRawFont font = run.rawFont();
                        const QList<quint32> glyphs = run.glyphIndexes();
                        const QList<QPointF> positions = run.positions();
                        for (qsizetype g = 0; g < glyphs.size(); ++g) {
                            const QPointF at = origin + positions[g];
                            const QPointF whole(std::floor(at.x()), std::floor(at.y()));
                            const int subX = int((at.x() - whole.x()) * kSubpixels);
                            const int subY = int((at.y() - whole.y()) * kSubpixels);
                            const OutlineSprite& sprite = outlineSprite(font, glyphs[g], width, subX, subY);
                            if (!sprite.image.isNull())
                                painter.drawImage(whole.toPoint() + sprite.offset, sprite.image);
                        }
                    }
                    painter.setPen(fill);
                    painter.drawGlyphRun(origin, run);
                }
            }
        }
    }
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
    option.setTabStopDistance(28);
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
    // One wheel notch moves three steps: about two short lines of text.
    bar->setSingleStep(12);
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
