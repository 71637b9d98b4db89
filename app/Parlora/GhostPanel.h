#pragma once

#include <QColor>
#include <QLabel>
#include <QPoint>
#include <QWidget>

#include <functional>

// The overlay's floating window: frameless, translucent, above other
// windows, on every desktop, and never activating the app.
class GhostPanel : public QWidget {
    Q_OBJECT

public:
    explicit GhostPanel(QWidget* parent = nullptr);

    static constexpr int minimumWidth = 540;
    static constexpr int minimumHeight = 140;

    // The one child that fills the window.
    void setContentView(QWidget* view);
    QWidget* contentView() const { return m_content; }
    void setContentSize(const QSize& size);
    // Lays the content out at once, shown or not.
    void layoutNow();
    void centerOnScreen();
    // Moves the window, on its screen, to where it does not cover `other`
    // (beside, below or above it). Where the screen has no such room with
    // `other` where it stands but would hold both, `other` moves aside as
    // little as it takes; otherwise the window covers the least of it.
    void moveClearOf(QWidget* other);

    // Where a window of `size` at `current` goes by that rule, and where the
    // other window's frame `other` goes, on the screen area `area`.
    struct ClearPlacement {
        QPoint window;
        QPoint other;
    };
    static ClearPlacement placeClearOf(const QRect& area, const QRect& other, const QSize& size,
                                       const QPoint& current);

    // Saves the frame under the name on every move and resize from now on.
    void setFrameAutosaveName(const QString& name);
    // Applies the frame saved under the autosave name; answers the frame
    // found, or an empty rectangle.
    QRect savedFrame() const;

    // A click into `area` gives the window the keyboard focus (to select
    // and copy text); until then, and again once another window has it,
    // the window never takes it, neither when shown nor when it changes.
    void takeFocusOnClickIn(QWidget* area);

    // Mouse events pass through the whole window while set.
    void setIgnoresMouseEvents(bool ignore);
    bool ignoresMouseEvents() const { return m_ignoresMouse; }

signals:
    void resized();

protected:
    void resizeEvent(QResizeEvent* event) override;
    void moveEvent(QMoveEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void changeEvent(QEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void setAcceptsFocus(bool accepts);

    void saveFrame();

    QWidget* m_content = nullptr;
    QString m_autosaveName;
    bool m_ignoresMouse = false;
};

// A view filled with one colour, optionally with rounded corners, clipped to
// the rounded corners of the window's content view.
class FilledView : public QWidget {
    Q_OBJECT
    // The fill's own alpha, a factor on the colour's alpha.
    Q_PROPERTY(qreal alphaValue READ alphaValue WRITE setAlphaValue)
    Q_PROPERTY(QColor fillColor READ fillColor WRITE setFillColor)

public:
    explicit FilledView(const QColor& color, QWidget* parent = nullptr);

    QColor fillColor() const { return m_color; }
    void setFillColor(const QColor& color);
    qreal alphaValue() const { return m_alpha; }
    void setAlphaValue(qreal alpha);
    void setCornerRadius(qreal radius);
    // Radius of the window corners to clip to; 0 for none.
    void setWindowCornerRadius(qreal radius);
    // Dragging the view moves the window.
    void setMovesWindow(bool moves) { m_movesWindow = moves; }

    std::function<void()> onClick;

protected:
    void paintEvent(QPaintEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;

private:
    QColor m_color;
    qreal m_alpha = 1.0;
    qreal m_radius = 0;
    qreal m_windowRadius = 0;
    bool m_movesWindow = false;
    bool m_pressed = false;
    bool m_dragged = false;
    QPoint m_pressGlobal;
    QPoint m_pressWindowPos;
};

// A view that lays out its children in code whenever it is resized.
class ContainerView : public QWidget {
    Q_OBJECT

public:
    using QWidget::QWidget;
    std::function<void(const QSize&)> layoutChildren;
    void layoutNow();
    // Lays the children out again whenever the size the child's own layout
    // asks for changes (a control shown or hidden, a new title).
    void followLayoutOf(QWidget* child);

protected:
    void resizeEvent(QResizeEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;
};

// A one-line label that cuts a text too long for it where its mode says;
// text() keeps the whole text.
class ElidingLabel : public QLabel {
    Q_OBJECT

public:
    ElidingLabel(Qt::TextElideMode mode, QWidget* parent = nullptr);
    QSize minimumSizeHint() const override;
    // A text too long for one line wraps onto up to this many lines, the
    // last one cut; 1 (the default) keeps it on one line.
    void setMaximumLineCount(int lines);
    // Whether the text as drawn at the current size is cut.
    bool isCut() const;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    // The lines drawn in `width`, the last one cut where the mode says.
    QStringList shownLines(int width) const;

    Qt::TextElideMode m_mode;
    int m_maxLines = 1;
};
