#pragma once

#include <QAbstractTextDocumentLayout>
#include <QTextBlock>

#include <vector>

// Lays the transcript's paragraphs out one under the other, each with its
// own indent, spacing and line breaking, and draws every glyph outlined:
// first the glyph's outline in black, with round joins and caps and a width
// of 0.13 times its font size, then the glyph filled in its colour over it.
//
// One turn of the event loop lays out a bounded amount of text: paragraphs
// beyond it get an estimated height and are laid out when they are drawn,
// hit or measured, or in later turns, newest first.
class OutlineLayoutManager : public QAbstractTextDocumentLayout {
    Q_OBJECT

public:
    explicit OutlineLayoutManager(QTextDocument* document);

    // Lays out the paragraphs at the end of the text that fill `height`.
    void layOutTail(qreal height);

    void draw(QPainter* painter, const PaintContext& context) override;
    int hitTest(const QPointF& point, Qt::HitTestAccuracy accuracy) const override;
    int pageCount() const override { return 1; }
    QSizeF documentSize() const override;
    QRectF frameBoundingRect(QTextFrame* frame) const override;
    QRectF blockBoundingRect(const QTextBlock& block) const override;

protected:
    void documentChanged(int from, int charsRemoved, int charsAdded) override;

private:
    qreal textWidth() const;
    qreal availableWidth(const QTextBlock& block) const;
    qreal estimatedHeight(const QTextBlock& block) const;
    // Whether the turn's share of layout work is used up; counts `chars`.
    bool spend(int chars);
    // Lays the paragraph out if its height is an estimate; true when its
    // height changed.
    bool makeExact(int n);
    // Tops from paragraph `from` on, and the size; tells of a new size.
    void restack(int from);
    void layOutLater();
    void layOutSome();
    // Lays one paragraph out; answers its height with its spacing.
    qreal layoutBlock(const QTextBlock& block);
    void relayout(int from, int to);
    int blockIndexAt(qreal y) const;
    // Where the paragraph's layout sits in the document.
    QPointF origin(const QTextBlock& block) const;
    void drawGlyphs(QPainter* painter, const QTextBlock& block, const QRectF& clip) const;

    // Top and height of every paragraph, by block number.
    std::vector<qreal> m_tops;
    std::vector<qreal> m_heights;
    // Whether each paragraph's layout and height are current.
    std::vector<char> m_exact;
    qreal m_width = -1;
    QSizeF m_size;
    int m_budgetLeft = 0;
    bool m_budgetRefill = false;
    bool m_later = false;
    bool m_drawing = false;
    bool m_sizeNotePending = false;
};
