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

GhostPanel::GhostPanel(QWidget* parent)
    : QWidget(parent, Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint
                          | Qt::WindowDoesNotAcceptFocus)
{
    setAttribute(Qt::WA_ShowWithoutActivating);
    // The window is rarely active; its controls' tooltips show all the same.
    setAttribute(Qt::WA_AlwaysShowToolTips);
    setAttribute(Qt::WA_TranslucentBackground);
    setAttribute(Qt::WA_NoSystemBackground);
    setAutoFillBackground(false);
}

void GhostPanel::setContentView(QWidget* view)
{
    m_content = view;
    view->setParent(this);
    view->setGeometry(rect());
    view->show();
}

void GhostPanel::setContentSize(const QSize& size)
{
    resize(size.expandedTo(minimumSize()));
    layoutNow();
}

void GhostPanel::layoutNow()
{
    // A hidden window gets no resize events: lay the views out here.
    if (!m_content)
        return;
    m_content->setGeometry(rect());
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

void GhostPanel::moveClearOf(const QRect& other)
{
    QScreen* screen = this->screen() ? this->screen() : QGuiApplication::primaryScreen();
    if (!screen || other.isEmpty())
        return;
    const QRect area = screen->availableGeometry();
    const QSize size = frameGeometry().size();
    if (!QRect(frameGeometry().topLeft(), size).intersects(other))
        return;
    constexpr int gap = 12;
    const int midX = other.center().x() - size.width() / 2;
    const int midY = other.center().y() - size.height() / 2;
    const QPoint candidates[] = {
        {other.right() + 1 + gap, midY},              // right
        {other.left() - gap - size.width(), midY},    // left
        {midX, other.bottom() + 1 + gap},             // below
        {midX, other.top() - gap - size.height()},    // above
    };
    QPoint best = frameGeometry().topLeft();
    qint64 least = -1;
    for (QPoint p : candidates) {
        // Kept on the screen.
        p.setX(std::clamp(p.x(), area.left(), std::max(area.left(), area.right() + 1 - size.width())));
        p.setY(std::clamp(p.y(), area.top(), std::max(area.top(), area.bottom() + 1 - size.height())));
        const QRect covered = QRect(p, size).intersected(other);
        const qint64 overlap = covered.isEmpty() ? 0 : qint64(covered.width()) * covered.height();
        if (least < 0 || overlap < least) {
            least = overlap;
            best = p;
        }
    }
    move(best + (pos() - frameGeometry().topLeft()));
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
    return v.canConvert<QRect>() ? v.toRect() : QRect();
}

void GhostPanel::saveFrame()
{
    if (m_autosaveName.isEmpty() || !isVisible())
        return;
    QSettings settings(QStringLiteral("Parlora"), QStringLiteral("Parlora"));
    settings.setValue(m_autosaveName, geometry());
}

void GhostPanel::setIgnoresMouseEvents(bool ignore)
{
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
    if (!m_pressed || !m_movesWindow)
        return;
    const QPoint delta = event->globalPosition().toPoint() - m_pressGlobal;
    if (!m_dragged && delta.manhattanLength() < 3)
        return;
    if (!m_dragged) {
        m_dragged = true;
        // Let the window manager move the window when it can.
        if (window()->windowHandle() && window()->windowHandle()->startSystemMove()) {
            m_pressed = false;
            return;
        }
    }
    window()->move(m_pressWindowPos + delta);
}

void FilledView::mouseReleaseEvent(QMouseEvent* event)
{
    const bool click = m_pressed && !m_dragged && rect().contains(event->position().toPoint());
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
        for (int i = rest.indexOf(QLatin1Char(' ')); i > 0; i = rest.indexOf(QLatin1Char(' '), i + 1)) {
            if (fm.horizontalAdvance(rest.left(i)) > width)
                break;
            cut = i;
        }
        if (cut <= 0)
            break;
        lines << rest.left(cut);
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
