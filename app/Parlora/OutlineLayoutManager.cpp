#include "OutlineLayoutManager.h"

#include "TextFormatting.h"

#include <QFontMetricsF>
#include <QGlyphRun>
#include <QHash>
#include <QImage>
#include <QPainter>
#include <QPainterPath>
#include <QRawFont>
#include <QTextCursor>
#include <QTextDocument>
#include <QTextFrame>
#include <QTextLayout>
#include <QTextBoundaryFinder>
#include <QTransform>
#include <QTimer>
#include <QElapsedTimer>

#include <algorithm>
#include <cmath>

namespace {

// A glyph's outline, stroked once and kept as an image.
struct OutlineSprite {
    QImage image;
    QPoint offset; // of the image's top left from the glyph's whole device pixel
};

using OutlineCache = QHash<QString, OutlineSprite>;

// The cache lives until the program ends and has no lock, so painting through it has to stay on
// one thread.
OutlineCache& outlineCache()
{
    static OutlineCache cache;
    return cache;
}

// Glyph origins are kept to a quarter of a device pixel; each quarter has
// its sprite, drawn at the device's pixel ratio.
constexpr int kSubpixels = 4;

// The reference points into the cache and holds only until the next call, which may insert an
// entry or empty the cache.
const OutlineSprite& outlineSprite(const QRawFont& font, quint32 glyph, qreal width, int subX, int subY,
                                   qreal dpr)
{
    // Fractions are rounded to whole numbers so that equal sizes give equal keys: a width of 1.56
    // becomes 1560 and a pixel ratio of 1.5 becomes 150. Whatever changes the drawn pixels has to
    // be part of this key, or a glyph would get another one's image.
    const QString key = QStringLiteral("%1|%2|%3|%4|%5|%6|%7|%8|%9")
                            .arg(font.familyName(), font.styleName())
                            .arg(font.pixelSize())
                            .arg(int(font.weight()))
                            .arg(glyph)
                            .arg(qRound(width * 1000))
                            .arg(subX)
                            .arg(subY)
                            .arg(qRound(dpr * 100));
    OutlineCache& cache = outlineCache();
    auto it = cache.constFind(key);
    if (it != cache.constEnd())
        return *it;
    // Dropping everything bounds the memory without tracking use; sprites still needed are drawn
    // again on their next lookup. It comes after the lookup because clearing invalidates the
    // iterator.
    if (cache.size() > 20000)
        cache.clear();

    // A glyph without an outline, such as a space, is stored with a null image, so it is not asked
    // for again and the caller skips it.
    OutlineSprite sprite;
    // Scaling comes before the shift, so the shift counts in device pixels: subX 3 moves the
    // outline 0.75 of a pixel to the right at whatever ratio.
    const QPainterPath path = QTransform::fromScale(dpr, dpr)
                                  .map(font.pathForGlyph(glyph))
                                  .translated(qreal(subX) / kSubpixels, qreal(subY) / kSubpixels);
    if (!path.isEmpty()) {
        // The stroke reaches w / 2 beyond the path, so growing the box by w leaves room for soft
        // edges too. With width 2 at ratio 2, w is 4: the stroke reaches 2 pixels out and the box
        // grows by 4. toAlignedRect() then rounds outwards to whole pixels.
        const qreal w = width * dpr;
        const QRect pixels = path.boundingRect().adjusted(-w, -w, w, w).toAlignedRect();
        sprite.offset = pixels.topLeft();
        sprite.image = QImage(pixels.size(), QImage::Format_ARGB32_Premultiplied);
        sprite.image.fill(Qt::transparent);
        {
            QPainter p(&sprite.image);
            p.setRenderHint(QPainter::Antialiasing);
            p.translate(-pixels.topLeft());
            p.strokePath(path, QPen(Qt::black, w, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
        }
        // Set only after painting: the path is already in device pixels, and a ratio on the image
        // would make the painter scale it a second time.
        sprite.image.setDevicePixelRatio(dpr);
    }
    return *cache.insert(key, sprite);
}

// Whether some word of the paragraph is wider than `available`. Breaking
// such a word at a word boundary costs the toolkit a pass over the whole
// word for every line it fills, so a long unbroken text takes quadratic time.
bool hasWordWiderThan(const QTextBlock& block, qreal available)
{
    const QString text = block.text();
    qsizetype longestStart = 0, longest = 0;
    // The loop runs one step past the text so that a word at its very end is closed as well.
    // Length is counted in characters, and of equally long words the first is kept: "ab cdef"
    // gives start 3 and length 4.
    for (qsizetype i = 0, start = 0; i <= text.size(); ++i) {
        if (i == text.size() || text.at(i).isSpace()) {
            if (i - start > longest) {
                longest = i - start;
                longestStart = start;
            }
            start = i + 1;
        }
    }
    if (longest == 0)
        return false;
    // The font of the word's first character measures all of it.
    QFont font = block.charFormat().font();
    // Fragment positions count from the start of the document, the word's from the start of the
    // paragraph, hence the subtraction.
    for (QTextBlock::iterator it = block.begin(); !it.atEnd(); ++it) {
        const QTextFragment f = it.fragment();
        const qsizetype from = f.position() - block.position();
        if (longestStart >= from && longestStart < from + f.length()) {
            font = f.charFormat().font();
            break;
        }
    }
    return QFontMetricsF(font).horizontalAdvance(text.mid(longestStart, longest)) > available;
}

} // namespace

OutlineLayoutManager::OutlineLayoutManager(QTextDocument* document)
    : QAbstractTextDocumentLayout(document)
{
}

// QTextDocument reports -1 until a width is set; 520 stands in so that layout always has a
// positive width.
qreal OutlineLayoutManager::textWidth() const
{
    const qreal w = document()->textWidth();
    return w > 0 ? w : 520;
}

qreal OutlineLayoutManager::availableWidth(const QTextBlock& block) const
{
    const QTextFrameFormat root = document()->rootFrame()->frameFormat();
    const QTextBlockFormat bf = block.blockFormat();
    return std::max<qreal>(1, textWidth() - root.leftMargin() - root.rightMargin() - bf.leftMargin()
                                  - bf.textIndent() - bf.rightMargin());
}

qreal OutlineLayoutManager::estimatedHeight(const QTextBlock& block) const
{
    const QTextBlockFormat bf = block.blockFormat();
    const QTextBlock::iterator first = block.begin();
    const QFontMetricsF metrics(first.atEnd() ? block.charFormat().font() : first.fragment().charFormat().font());
    const qreal perLine = std::max<qreal>(1, availableWidth(block) / std::max<qreal>(1, metrics.averageCharWidth()));
    const qreal lines = std::max<qreal>(1, std::ceil(qreal(block.length() - 1) / perLine));
    return bf.topMargin() + lines * metrics.height() + bf.bottomMargin();
}

namespace {
// Characters laid out in one turn of the event loop before the rest waits.
constexpr int kCharsPerTurn = 131072;
// Time spent on waiting paragraphs in one later turn.
constexpr qint64 kLaterMs = 8;
} // namespace

bool OutlineLayoutManager::spend(int chars)
{
    if (!m_budgetRefill) {
        // A new turn began since the budget was last used.
        m_budgetRefill = true;
        m_budgetLeft = kCharsPerTurn;
        QTimer::singleShot(0, this, [this] { m_budgetRefill = false; });
    }
    if (m_budgetLeft <= 0)
        return false;
    m_budgetLeft -= chars;
    return true;
}

qreal OutlineLayoutManager::layoutBlock(const QTextBlock& block)
{
    const QTextBlockFormat bf = block.blockFormat();
    const auto kind = ParagraphKind(bf.intProperty(TextFormatting::paragraphProperty));
    QTextLayout* tl = block.layout();
    const qreal indent = bf.leftMargin() + bf.textIndent();
    const qreal available = availableWidth(block);
    QTextOption option = document()->defaultTextOption();
    // Snippets and code break anywhere; prose at word boundaries, and inside
    // a word only where the word is longer than the line.
    const bool breaksAnywhere = kind == ParagraphKind::snippet || kind == ParagraphKind::code;
    const bool longWord = !breaksAnywhere && hasWordWiderThan(block, available);
    option.setWrapMode(breaksAnywhere || longWord ? QTextOption::WrapAnywhere
                                                  : QTextOption::WrapAtWordBoundaryOrAnywhere);
    tl->setTextOption(option);
    // With a long word each line is filled anywhere first, then taken back
    // to the last word boundary on it, if it has one.
    const QString text = longWord ? block.text() : QString();
    QTextBoundaryFinder breaks(QTextBoundaryFinder::Line, text);
    qreal y = 0;
    tl->beginLayout();
    for (;;) {
        QTextLine line = tl->createLine();
        if (!line.isValid())
            break;
        line.setLineWidth(available);
        if (longWord) {
            const int start = line.textStart(), end = start + line.textLength();
            // Looked for on this line only, so each line costs its length.
            int boundary = end;
            for (; boundary > start && boundary < text.size(); --boundary) {
                breaks.setPosition(boundary);
                if (breaks.isAtBoundary())
                    break;
            }
            if (boundary > start && boundary < end)
                line.setNumColumns(boundary - start, available);
        }
        line.setPosition(QPointF(indent, y));
        y += line.height();
    }
    tl->endLayout();
    return bf.topMargin() + y + bf.bottomMargin();
}

void OutlineLayoutManager::relayout(int from, int to)
{
    QTextDocument* doc = document();
    const int count = doc->blockCount();
    const bool full = textWidth() != m_width || m_heights.empty();
    m_width = textWidth();

    // Paragraphs before the change and after it keep their layout and
    // height; only those the change touched are laid out again, and the
    // tops from the first of them on are summed anew.
    int first = 0, last = count - 1;
    if (!full) {
        first = std::max(0, doc->findBlock(std::max(0, from)).blockNumber());
        const QTextBlock end = doc->findBlock(std::min(to, doc->characterCount() - 1));
        last = end.isValid() ? end.blockNumber() : count - 1;
        first = std::min(first, last);
    }
    const int oldCount = int(m_heights.size());
    const int shift = oldCount - count; // paragraphs the change removed
    std::vector<qreal> heights(static_cast<size_t>(count), -1.0);
    std::vector<char> exact(static_cast<size_t>(count), 0);
    for (int n = 0; n < count; ++n) {
        const int old = n > last ? n + shift : n;
        if (!full && (n < first || n > last) && old >= 0 && old < oldCount) {
            heights[size_t(n)] = m_heights[size_t(old)];
            exact[size_t(n)] = m_exact[size_t(old)];
        }
    }
    // What needs laying out: the touched paragraphs, those after them whose
    // layout Qt dropped, and any still unknown.
    std::vector<int> needed;
    QTextBlock block = doc->findBlockByNumber(first);
    for (int n = first; block.isValid() && n < count; block = block.next(), ++n) {
        if (heights[size_t(n)] < 0 || (exact[size_t(n)] && block.layout()->lineCount() == 0))
            needed.push_back(n);
        else if (n > last)
            break;
    }
    for (int n = 0; n < first; ++n)
        if (heights[size_t(n)] < 0)
            needed.push_back(n);
    std::sort(needed.begin(), needed.end());
    // Newest first, within the turn's share; the others get an estimate.
    bool waiting = false;
    for (auto it = needed.rbegin(); it != needed.rend(); ++it) {
        const QTextBlock b = doc->findBlockByNumber(*it);
        if (spend(b.length())) {
            heights[size_t(*it)] = layoutBlock(b);
            exact[size_t(*it)] = 1;
        } else {
            if (heights[size_t(*it)] < 0)
                heights[size_t(*it)] = estimatedHeight(b);
            exact[size_t(*it)] = 0;
            waiting = true;
        }
    }
    m_heights = std::move(heights);
    m_exact = std::move(exact);
    m_tops.resize(size_t(count));
    restack(full ? 0 : first);
    if (waiting)
        layOutLater();
    emit update(QRectF(0, 0, 1e9, 1e9));
}

void OutlineLayoutManager::restack(int from)
{
    const QTextFrameFormat root = document()->rootFrame()->frameFormat();
    const int count = int(m_heights.size());
    from = std::clamp(from, 0, count);
    qreal top = from > 0 ? m_tops[size_t(from - 1)] + m_heights[size_t(from - 1)] : root.topMargin();
    for (int n = from; n < count; ++n) {
        m_tops[size_t(n)] = top;
        top += m_heights[size_t(n)];
    }
    const QSizeF size(m_width, top + root.bottomMargin());
    if (size == m_size)
        return;
    m_size = size;
    if (!m_drawing) {
        emit documentSizeChanged(m_size);
    } else if (!m_sizeNotePending) {
        // Not while a view paints: the views resize on it.
        m_sizeNotePending = true;
        QTimer::singleShot(0, this, [this] {
            m_sizeNotePending = false;
            emit documentSizeChanged(m_size);
        });
    }
}

bool OutlineLayoutManager::makeExact(int n)
{
    if (n < 0 || n >= int(m_exact.size()) || m_exact[size_t(n)])
        return false;
    const qreal h = layoutBlock(document()->findBlockByNumber(n));
    m_exact[size_t(n)] = 1;
    if (h == m_heights[size_t(n)])
        return false;
    m_heights[size_t(n)] = h;
    restack(n);
    return true;
}

void OutlineLayoutManager::layOutLater()
{
    if (m_later)
        return;
    m_later = true;
    QTimer::singleShot(0, this, [this] {
        m_later = false;
        layOutSome();
    });
}

void OutlineLayoutManager::layOutSome()
{
    if (m_width != textWidth() || int(m_tops.size()) != document()->blockCount())
        return; // the next relayout starts over
    QElapsedTimer elapsed;
    elapsed.start();
    int lowest = -1;
    bool left = false;
    for (int n = int(m_exact.size()) - 1; n >= 0; --n) {
        if (m_exact[size_t(n)])
            continue;
        if (elapsed.elapsed() >= kLaterMs) {
            left = true;
            break;
        }
        m_heights[size_t(n)] = layoutBlock(document()->findBlockByNumber(n));
        m_exact[size_t(n)] = 1;
        lowest = n;
    }
    if (lowest >= 0) {
        restack(lowest);
        emit update(QRectF(0, 0, 1e9, 1e9));
    }
    if (left)
        layOutLater();
}

void OutlineLayoutManager::layOutTail(qreal height)
{
    documentSize();
    qreal covered = 0;
    for (int n = int(m_exact.size()) - 1; n >= 0 && covered < height; --n) {
        makeExact(n);
        covered += m_heights[size_t(n)];
    }
}

// Reads m_tops unchecked, so the block must be valid and the layout current; callers run
// documentSize() first.
QPointF OutlineLayoutManager::origin(const QTextBlock& block) const
{
    const QTextFrameFormat root = document()->rootFrame()->frameFormat();
    return QPointF(root.leftMargin(), m_tops[size_t(block.blockNumber())] + block.blockFormat().topMargin());
}

// The number of removed characters is not needed: relayout() finds lost paragraphs by comparing
// the old and new paragraph counts.
void OutlineLayoutManager::documentChanged(int from, int /*charsRemoved*/, int charsAdded)
{
    relayout(from, from + charsAdded);
}

// Const for its callers, yet it may lay out on demand, so a query never works with tops of another
// width or paragraph count.
QSizeF OutlineLayoutManager::documentSize() const
{
    if (m_width != textWidth() || int(m_tops.size()) != document()->blockCount())
        const_cast<OutlineLayoutManager*>(this)->relayout(0, document()->characterCount());
    return m_size;
}

// All frames get the whole document's rectangle; paragraphs are stacked without regard to nested
// frames.
QRectF OutlineLayoutManager::frameBoundingRect(QTextFrame*) const
{
    return QRectF(QPointF(0, 0), documentSize());
}

QRectF OutlineLayoutManager::blockBoundingRect(const QTextBlock& block) const
{
    documentSize();
    const int n = block.blockNumber();
    if (n < 0 || n >= int(m_tops.size()))
        return {};
    const_cast<OutlineLayoutManager*>(this)->makeExact(n);
    const QTextBlockFormat bf = block.blockFormat();
    return QRectF(origin(block), QSizeF(m_width, m_heights[size_t(n)] - bf.topMargin() - bf.bottomMargin()));
}

// Finds the last paragraph whose top is at or above y. With tops 10, 40 and 90, y 60 gives 1; y 5
// is clamped to 0 and y 500 to 2, so a point outside the text still gets the nearest end.
int OutlineLayoutManager::blockIndexAt(qreal y) const
{
    if (m_tops.empty())
        return 0;
    auto it = std::upper_bound(m_tops.begin(), m_tops.end(), y);
    const int i = int(it - m_tops.begin()) - 1;
    return std::clamp(i, 0, int(m_tops.size()) - 1);
}

int OutlineLayoutManager::hitTest(const QPointF& point, Qt::HitTestAccuracy accuracy) const
{
    documentSize();
    auto* self = const_cast<OutlineLayoutManager*>(this);
    for (int guard = 0; guard < 16 && self->makeExact(blockIndexAt(point.y())); ++guard) {
    }
    const QTextBlock block = document()->findBlockByNumber(blockIndexAt(point.y()));
    if (!block.isValid())
        return -1;
    const QTextLayout* tl = block.layout();
    const QPointF local = point - origin(block);
    for (int i = 0; i < tl->lineCount(); ++i) {
        const QTextLine line = tl->lineAt(i);
        if (local.y() >= line.y() + line.height() && i + 1 < tl->lineCount())
            continue;
        if (accuracy == Qt::ExactHit
            && (local.x() < line.x() || local.x() > line.x() + line.naturalTextWidth()
                || local.y() < line.y() || local.y() > line.y() + line.height()))
            return -1;
        return block.position() + line.xToCursor(local.x());
    }
    return accuracy == Qt::ExactHit ? -1 : block.position();
}

void OutlineLayoutManager::draw(QPainter* painter, const PaintContext& context)
{
    documentSize();
    QTextDocument* doc = document();
    const QRectF clip = context.clip.isValid() ? context.clip : QRectF(QPointF(0, 0), m_size);
    if (m_tops.empty())
        return;
    // What shows is laid out now; heights that change move what follows.
    m_drawing = true;
    for (bool changed = true; changed;) {
        changed = false;
        for (int n = blockIndexAt(clip.top()); n < int(m_tops.size()) && m_tops[size_t(n)] <= clip.bottom(); ++n)
            changed = makeExact(n) || changed;
    }
    m_drawing = false;
    QTextBlock block = doc->findBlockByNumber(blockIndexAt(clip.top()));
    for (; block.isValid(); block = block.next()) {
        const int n = block.blockNumber();
        if (m_tops[size_t(n)] > clip.bottom())
            break;
        QTextLayout* tl = block.layout();
        tl->setPosition(origin(block));
        // Backgrounds and the selection; the stored glyphs are clear.
        QList<QTextLayout::FormatRange> selections;
        const int bpos = block.position(), bend = bpos + block.length();
        for (const Selection& s : context.selections) {
            const int a = std::max(s.cursor.selectionStart(), bpos);
            const int b = std::min(s.cursor.selectionEnd(), bend);
            if (a < b)
                selections.append(QTextLayout::FormatRange{a - bpos, b - a, s.format});
        }
        tl->draw(painter, QPointF(0, 0), selections, clip);
        drawGlyphs(painter, block, clip);
    }
}

void OutlineLayoutManager::drawGlyphs(QPainter* painter, const QTextBlock& block, const QRectF& clip) const
{
    QTextLayout* tl = block.layout();
    const QPointF origin = tl->position();
    const qreal dpr = painter->device() ? painter->device()->devicePixelRatioF() : 1.0;
    // Only the lines inside the clip: a long paragraph has many more.
    const qreal top = clip.top() - origin.y(), bottom = clip.bottom() - origin.y();
    int li = 0;
    for (int lo = 0, hi = tl->lineCount(); lo < hi;) {
        const int mid = (lo + hi) / 2;
        const QTextLine probe = tl->lineAt(mid);
        if (probe.y() + probe.height() < top)
            lo = li = mid + 1;
        else
            hi = mid;
    }
    for (; li < tl->lineCount(); ++li) {
        const QTextLine line = tl->lineAt(li);
        if (line.y() > bottom)
            break;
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
                        const QPointF at = (origin + positions[g]) * dpr;
                        // Floor, not a cast, keeps the remainder between 0 and 1 for negative
                        // positions too: 10.6 splits into 10 and quarter 2, and -0.3 into -1 and
                        // quarter 2.
                        const QPointF whole(std::floor(at.x()), std::floor(at.y()));
                        const int subX = int((at.x() - whole.x()) * kSubpixels);
                        const int subY = int((at.y() - whole.y()) * kSubpixels);
                        const OutlineSprite& sprite = outlineSprite(font, glyphs[g], width, subX, subY, dpr);
                        if (!sprite.image.isNull())
                            painter->drawImage((whole + QPointF(sprite.offset)) / dpr, sprite.image);
                    }
                }
                // Filling waits until the run's outlines are all down, otherwise a glyph's outline
                // would cover part of the fill of its neighbour.
                painter->setPen(fill);
                painter->drawGlyphRun(origin, run);
            }
        }
    }
}
