/*
 * Provides a frameless overlay window that stays above others, the filled, draggable and
 * self-arranging views for use inside it, and a label that shortens long text. The window keeps
 * one content view at its full size and, when that view is a container, asks it directly to run
 * its layout callback. Moves and resizes while visible write the frame to the settings once a name
 * is set. Keyboard focus is refused at first, granted by a click into a watched area and withdrawn
 * again on deactivation.
 */
#include "GhostPanel.h"

#include "FloatingWindow.h"

#include <QGuiApplication>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QScreen>
#include <QSettings>
#include <QWindow>

#include <algorithm>
#include <array>

GhostPanel::GhostPanel(QWidget* parent)
    : QWidget(parent, Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint
                          | Qt::WindowDoesNotAcceptFocus)
{
    setAttribute(Qt::WA_ShowWithoutActivating);
    // The window is rarely active; its controls' tooltips show all the same.
    setAttribute(Qt::WA_AlwaysShowToolTips);
    // Whatever the children leave unpainted stays see-through; a background filled by Qt would
    // show as a rectangle behind rounded fills.
    setAttribute(Qt::WA_TranslucentBackground);
    setAttribute(Qt::WA_NoSystemBackground);
    setAutoFillBackground(false);
}

void GhostPanel::setContentView(QWidget* view)
{
    m_content = view;
    // Reparenting hides a widget, hence the show() below. The window now owns the view, which must
    // not be null.
    view->setParent(this);
    view->setGeometry(rect());
    view->show();
}

void GhostPanel::setContentSize(const QSize& size)
{
    // Each side is raised on its own: with a minimum of 540 by 140, a request for 300 by 400 gives
    // 540 by 400.
    resize(size.expandedTo(minimumSize()));
    layoutNow();
}

void GhostPanel::layoutNow()
{
    // A hidden window gets no resize events: lay the views out here.
    if (!m_content)
        return;
    m_content->setGeometry(rect());
    // Setting an unchanged geometry sends no resize event, so a container is told to arrange its
    // children even when its size stays the same.
    if (auto* container = qobject_cast<ContainerView*>(m_content))
        container->layoutNow();
}

void GhostPanel::centerOnScreen()
{
    QScreen* screen = this->screen() ? this->screen() : QGuiApplication::primaryScreen();
    if (!screen)
        return;
    QRect r(QPoint(0, 0), size());
    r.moveCenter(screen->availableGeometry().center());
    move(r.topLeft());
}

void GhostPanel::moveClearOf(QWidget* other)
{
    QScreen* screen = this->screen() ? this->screen() : QGuiApplication::primaryScreen();
    if (!screen || !other)
        return;
    const QRect otherFrame = other->frameGeometry();
    if (otherFrame.isEmpty())
        return;
    const QRect area = screen->availableGeometry();
    const QSize size = frameGeometry().size();
    // A window that is already clear stays where it is, even if it is not beside `other`.
    if (!QRect(frameGeometry().topLeft(), size).intersects(otherFrame))
        return;
    const ClearPlacement placed = placeClearOf(area, otherFrame, size, frameGeometry().topLeft());
    if (placed.other != otherFrame.topLeft())
        other->move(placed.other + (other->pos() - otherFrame.topLeft()));
    move(placed.window + (pos() - frameGeometry().topLeft()));
}

// Works on rectangles alone and moves no window. The first pass tries the four places around
// `other` where it stands; if each covers part of it, the second tries the same places around
// shifted copies of `other`. When that finds nothing clear either, the least-covering place of the
// first pass is the answer and `other` keeps its corner.
GhostPanel::ClearPlacement GhostPanel::placeClearOf(const QRect& area, const QRect& other, const QSize& size,
                                                    const QPoint& current)
{
    constexpr int gap = 12;
    // Kept on the screen.
    const auto onScreen = [&](QPoint p, const QSize& s) {
        // The inner max keeps the upper bound from dropping below the lower one, which std::clamp
        // requires; a window wider than the area sits at its left edge.
        p.setX(std::clamp(p.x(), area.left(), std::max(area.left(), area.right() + 1 - s.width())));
        p.setY(std::clamp(p.y(), area.top(), std::max(area.top(), area.bottom() + 1 - s.height())));
        return p;
    };
    const auto overlap = [&](const QPoint& p, const QRect& r) {
        const QRect covered = QRect(p, size).intersected(r);
        return covered.isEmpty() ? qint64(0) : qint64(covered.width()) * covered.height();
    };
    const auto besides = [&](const QRect& r) {
        const int midX = r.center().x() - size.width() / 2;
        const int midY = r.center().y() - size.height() / 2;
        // QRect::right() is left + width - 1, hence the + 1: for a left of 560 and a width of 800
        // it is 1359, so the place on the right starts at 1372, after 12 free pixels.
        return std::array<QPoint, 4>{{
            {r.right() + 1 + gap, midY},           // right
            {r.left() - gap - size.width(), midY}, // left
            {midX, r.bottom() + 1 + gap},          // below
            {midX, r.top() - gap - size.height()}, // above
        }};
    };

    ClearPlacement best{current, other.topLeft()};
    qint64 least = -1;
    for (const QPoint& candidate : besides(other)) {
        const QPoint p = onScreen(candidate, size);
        const qint64 covered = overlap(p, other);
        // The strict comparison leaves a tie with the earlier candidate, so the order right, left,
        // below, above is also the order of preference.
        if (least < 0 || covered < least) {
            least = covered;
            best.window = p;
        }
    }
    if (least == 0)
        return best;

    // No room beside the other window where it stands: when the screen
    // holds both side by side (or one above the other), the other window
    // moves as little as it takes to make that room.
    const QPoint shifts[] = {
        {area.right() + 1 - size.width() - gap - other.right() - 1, 0}, // room on its right
        {area.left() + size.width() + gap - other.left(), 0},          // room on its left
        {0, area.bottom() + 1 - size.height() - gap - other.bottom() - 1}, // room below
        {0, area.top() + size.height() + gap - other.top()},           // room above
    };
    // For example, on a 1920 by 1080 area at the origin, with `other` 1200 by 900 at (360, 90) and
    // a window of 540 by 140, the horizontal shifts are -192 and 192, the vertical ones -62 and
    // 62. The first of the shortest wins: `other` goes up to y 28 and the window below it at (689,
    // 940).
    qint64 shortest = -1;
    for (const QPoint& shift : shifts) {
        // The shifted copy is kept on the screen too, which can cut a shift short; the overlap
        // test below then decides whether it made enough room.
        const QRect moved(onScreen(other.topLeft() + shift, other.size()), other.size());
        for (const QPoint& candidate : besides(moved)) {
            const QPoint p = onScreen(candidate, size);
            const qint64 distance = (moved.topLeft() - other.topLeft()).manhattanLength();
            if (overlap(p, moved) == 0 && (shortest < 0 || distance < shortest)) {
                shortest = distance;
                best = {p, moved.topLeft()};
            }
        }
    }
    return best;
}

void GhostPanel::setFrameAutosaveName(const QString& name)
{
    m_autosaveName = name;
}

QRect GhostPanel::savedFrame() const
{
    if (m_autosaveName.isEmpty())
        return {};
    QSettings settings(QStringLiteral("Parlora"), QStringLiteral("Parlora"));
    const QVariant v = settings.value(m_autosaveName);
    // A missing or unconvertible value gives an empty rectangle. This only reads: the window
    // itself is not moved.
    return v.canConvert<QRect>() ? v.toRect() : QRect();
}

void GhostPanel::saveFrame()
{
    // Positions set while the window is hidden do not overwrite the stored frame.
    if (m_autosaveName.isEmpty() || !isVisible())
        return;
    QSettings settings(QStringLiteral("Parlora"), QStringLiteral("Parlora"));
    settings.setValue(m_autosaveName, geometry());
}

void GhostPanel::setIgnoresMouseEvents(bool ignore)
{
    // Remembered as well as applied, because showEvent applies it again on each show.
    m_ignoresMouse = ignore;
    FloatingWindow::setTransparentForInput(this, ignore);
}

void GhostPanel::takeFocusOnClickIn(QWidget* area)
{
    if (area)
        area->installEventFilter(this);
}

void GhostPanel::setAcceptsFocus(bool accepts)
{
    // On the platform window, which updates its hints without re-mapping.
    if (QWindow* handle = windowHandle())
        handle->setFlag(Qt::WindowDoesNotAcceptFocus, !accepts);
}

bool GhostPanel::eventFilter(QObject* watched, QEvent* event)
{
    if (event->type() == QEvent::MouseButtonPress && !isActiveWindow() && windowHandle()) {
        // The refusal has to be lifted before activation is requested, or the window would still
        // be declining the focus it asks for. The press is not consumed, so `area` handles it too
        // and can start a selection.
        setAcceptsFocus(true);
        windowHandle()->requestActivate();
        if (auto* area = qobject_cast<QWidget*>(watched))
            area->setFocus(Qt::MouseFocusReason);
    }
    return QWidget::eventFilter(watched, event);
}

void GhostPanel::changeEvent(QEvent* event)
{
    QWidget::changeEvent(event);
    if (event->type() == QEvent::ActivationChange && !isActiveWindow())
        setAcceptsFocus(false);
}

void GhostPanel::resizeEvent(QResizeEvent* event)
{
    QWidget::resizeEvent(event);
    if (m_content)
        m_content->setGeometry(rect());
    saveFrame();
    emit resized();
}

void GhostPanel::moveEvent(QMoveEvent* event)
{
    QWidget::moveEvent(event);
    saveFrame();
}

void GhostPanel::showEvent(QShowEvent* event)
{
    QWidget::showEvent(event);
    FloatingWindow::joinAllDesktops(this);
    FloatingWindow::setTransparentForInput(this, m_ignoresMouse);
}

FilledView::FilledView(const QColor& color, QWidget* parent)
    : QWidget(parent), m_color(color)
{
    setAttribute(Qt::WA_NoSystemBackground);
}

void FilledView::setFillColor(const QColor& color)
{
    m_color = color;
    update();
}

void FilledView::setAlphaValue(qreal alpha)
{
    // A factor, not a replacement: a colour alpha of 0.5 with a factor of 0.5 is painted at 0.25.
    m_alpha = std::clamp(alpha, 0.0, 1.0);
    update();
}

void FilledView::setCornerRadius(qreal radius)
{
    m_radius = radius;
    update();
}

void FilledView::setWindowCornerRadius(qreal radius)
{
    m_windowRadius = radius;
    update();
}

void FilledView::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    QPainterPath shape;
    shape.addRoundedRect(QRectF(rect()), m_radius, m_radius);
    if (m_windowRadius > 0 && window()) {
        const QRect win = window()->rect();
        // The window's rectangle is expressed in this view's coordinates, so only a view reaching
        // into a window corner loses anything to the rounding.
        const QPoint topLeft = mapFrom(window(), win.topLeft());
        QPainterPath clip;
        clip.addRoundedRect(QRectF(QRect(topLeft, win.size())), m_windowRadius, m_windowRadius);
        shape = shape.intersected(clip);
    }
    QColor c = m_color;
    c.setAlphaF(float(c.alphaF() * m_alpha));
    p.fillPath(shape, c);
}

void FilledView::mousePressEvent(QMouseEvent* event)
{
    if (event->button() != Qt::LeftButton) {
        QWidget::mousePressEvent(event);
        return;
    }
    m_pressed = true;
    m_dragged = false;
    m_pressGlobal = event->globalPosition().toPoint();
    m_pressWindowPos = window()->pos();
    event->accept();
}

void FilledView::mouseMoveEvent(QMouseEvent* event)
{
    // Without window moving, m_dragged stays false, so a press that wanders and is released inside
    // the view still counts as a click.
    if (!m_pressed || !m_movesWindow)
        return;
    const QPoint delta = event->globalPosition().toPoint() - m_pressGlobal;
    // Small jitter remains a click: an offset of (1, 1) has length 2 and is ignored, (2, 1) has
    // length 3 and starts the drag.
    if (!m_dragged && delta.manhattanLength() < 3)
        return;
    if (!m_dragged) {
        m_dragged = true;
        // Let the window manager move the window when it can.
        if (window()->windowHandle() && window()->windowHandle()->startSystemMove()) {
            // The window manager has the pointer from here on; ending the press keeps later moves
            // and the release from acting on it.
            m_pressed = false;
            return;
        }
    }
    // Measured from the press, not from the last event, so rounding and skipped events do not add
    // up.
    window()->move(m_pressWindowPos + delta);
}

void FilledView::mouseReleaseEvent(QMouseEvent* event)
{
    const bool click = m_pressed && !m_dragged && rect().contains(event->position().toPoint());
    // The press is over before the callback runs, whatever that callback does to the view.
    m_pressed = false;
    if (click && onClick)
        onClick();
}

void ContainerView::layoutNow()
{
    if (layoutChildren)
        layoutChildren(size());
}

void ContainerView::resizeEvent(QResizeEvent* event)
{
    QWidget::resizeEvent(event);
    layoutNow();
}

void ContainerView::followLayoutOf(QWidget* child)
{
    if (child)
        child->installEventFilter(this);
}

bool ContainerView::eventFilter(QObject* watched, QEvent* event)
{
    if (event->type() == QEvent::LayoutRequest) {
        // The child still receives the event afterwards, so its own layout runs as usual.
        const bool handled = QWidget::eventFilter(watched, event);
        layoutNow();
        return handled;
    }
    return QWidget::eventFilter(watched, event);
}

ElidingLabel::ElidingLabel(Qt::TextElideMode mode, QWidget* parent)
    : QLabel(parent), m_mode(mode)
{
}

QSize ElidingLabel::minimumSizeHint() const
{
    // A width of 0 lets a layout squeeze the label below its text's width, which is when the
    // cutting comes in.
    return QSize(0, QLabel::minimumSizeHint().height());
}

void ElidingLabel::setMaximumLineCount(int lines)
{
    m_maxLines = std::max(1, lines);
    update();
}

QStringList ElidingLabel::shownLines(int width) const
{
    const QFontMetrics fm = fontMetrics();
    const QString all = text();
    if (m_maxLines == 1 || fm.horizontalAdvance(all) <= width)
        return {fm.elidedText(all, m_mode, width)};
    // Word by word onto the lines; the rest goes on the last line, cut.
    QStringList lines;
    QString rest = all;
    while (lines.size() < m_maxLines - 1 && fm.horizontalAdvance(rest) > width) {
        int cut = -1;
        // Finds the last space whose preceding text still fits. If even the first word is too
        // wide, `cut` stays -1 and the remaining text is elided on the current line.
        for (int i = rest.indexOf(QLatin1Char(' ')); i > 0; i = rest.indexOf(QLatin1Char(' '), i + 1)) {
            if (fm.horizontalAdvance(rest.left(i)) > width)
                break;
            cut = i;
        }
        if (cut <= 0)
            break;
        lines << rest.left(cut);
        // The space at the break is dropped; isCut() puts it back by joining the lines with one,
        // so wrapping alone does not count as cutting.
        rest = rest.mid(cut + 1);
    }
    lines << fm.elidedText(rest, m_mode, width);
    return lines;
}

bool ElidingLabel::isCut() const
{
    return shownLines(contentsRect().width()).join(QLatin1Char(' ')) != text();
}

void ElidingLabel::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    p.setFont(font());
    p.setPen(palette().color(QPalette::WindowText));
    const QRect r = contentsRect();
    const QStringList lines = shownLines(r.width());
    if (lines.size() == 1) {
        p.drawText(r, int(alignment()) | Qt::TextSingleLine, lines.first());
        return;
    }
    // The block of lines sits where the alignment puts one line.
    const int lineHeight = fontMetrics().height();
    // With a height of 50 and two lines of 16, the block is 32 high and, centred, starts 9 below
    // the top.
    QRect block(r.left(), 0, r.width(), lineHeight * int(lines.size()));
    if (alignment() & Qt::AlignVCenter)
        block.moveTop(r.top() + (r.height() - block.height()) / 2);
    else if (alignment() & Qt::AlignBottom)
        block.moveBottom(r.bottom());
    else
        block.moveTop(r.top());
    for (int i = 0; i < lines.size(); ++i)
        p.drawText(QRect(block.left(), block.top() + i * lineHeight, block.width(), lineHeight),
                   int(alignment() & Qt::AlignHorizontal_Mask) | Qt::AlignVCenter | Qt::TextSingleLine,
                   lines[i]);
}
