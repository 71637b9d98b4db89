#pragma once

#include <QScrollArea>
#include <QTextEdit>

#include <functional>

class QTextDocument;

// The transcript text: read-only, selectable, no background, laid out and
// drawn by OutlineLayoutManager. It takes the height of its text and leaves
// scrolling to the ReaderScrollView around it.
class TranscriptTextView : public QTextEdit {
    Q_OBJECT

public:
    explicit TranscriptTextView(QWidget* parent = nullptr);

    static constexpr qreal insetX = 14;
    static constexpr qreal insetY = 10;

signals:
    void frameChanged();

protected:
    void resizeEvent(QResizeEvent* event) override;
    void wheelEvent(QWheelEvent* event) override;
};

// The overlay's scroll view. Its bottom content inset keeps that much room
// below the text; onWheel sees every wheel event before the view moves.
class ReaderScrollView : public QScrollArea {
    Q_OBJECT

public:
    explicit ReaderScrollView(QWidget* parent = nullptr);

    std::function<void(QWheelEvent*)> onWheel;

    void setDocumentView(TranscriptTextView* view);
    TranscriptTextView* documentView() const { return m_view; }

    void setBottomInset(int inset);
    int bottomInset() const { return m_bottomInset; }

    // The visible top of the text, in points from its top.
    qreal visibleTop() const;
    void setVisibleTop(qreal y);
    qreal visibleHeight() const;

    // Sizes the text view to its text, never shorter than the visible area,
    // as wide as the visible area.
    void fitDocumentView();
    // Lays the viewport out after a change of geometry while hidden.
    void syncGeometry();

signals:
    void boundsChanged();
    void liveScrollStarted();
    void liveScrollEnded();

protected:
    void wheelEvent(QWheelEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    TranscriptTextView* m_view = nullptr;
    int m_bottomInset = 0;
    bool m_fitting = false;
};
