// The control window's shared widgets and the view builders every tab uses.
#include "ViewBuilders.h"

#include "ControlWindowController.h"
#include "TextFormatting.h"

#include <QAbstractButton>
#include <QApplication>
#include <QButtonGroup>
#include <QCloseEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTabBar>
#include <QVBoxLayout>

// --- ControlWindow ----------------------------------------------------------

ControlWindow::ControlWindow(QWidget* parent) : QWidget(parent, Qt::Window)
{
    // This replaces the whole set of window flags, so `Qt::Window` has to be named again. With
    // `Qt::CustomizeWindowHint` the default decorations are dropped and just the listed ones are
    // asked for, which leaves out a maximize button.
    setWindowFlags(Qt::Window | Qt::WindowTitleHint | Qt::WindowCloseButtonHint |
                   Qt::WindowMinimizeButtonHint | Qt::CustomizeWindowHint);
}

void ControlWindow::closeEvent(QCloseEvent* event)
{
    // Accepting only hides the window: it is not deleted on close. (A refused
    // close would also hold back the application's quit.)
    if (onWillClose)
        onWillClose();
    event->accept();
}

// --- SegmentedControl -------------------------------------------------------

SegmentedControl::SegmentedControl(const QStringList& labels, QWidget* parent)
    : QWidget(parent), group(new QButtonGroup(this))
{
    // Checking one button unchecks the others, and a click on the checked button cannot uncheck
    // it, so once a segment is selected the user cannot get back to none.
    group->setExclusive(true);
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(0);
    for (int i = 0; i < labels.size(); ++i) {
        auto* button = new QPushButton(labels[i], this);
        button->setCheckable(true);
        // The segments can be reached with the Tab key, but a mouse click does not take the
        // keyboard focus from another widget.
        button->setFocusPolicy(Qt::TabFocus);
        button->setFont(systemFont(12, QFont::Normal));
        button->setAccessibleName(labels[i]);
        // The id is the segment's position, which lets `checkedId()` serve directly as the
        // selected index. Without an explicit id the group would hand out negative ones.
        group->addButton(button, i);
        row->addWidget(button);
    }
    // Has to follow the loop, because the colour is written into the style sheet of each button
    // that exists at that moment.
    setSelectedSegmentColor(ControlWindowController::brand());
    // `idClicked` comes from clicks and not from `setChecked`, so selecting from code stays
    // silent. A click on the segment already selected does arrive here, so `onAction` can run
    // without a change of selection.
    QObject::connect(group, &QButtonGroup::idClicked, this, [this](int) {
        if (onAction)
            onAction();
    });
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
}

int SegmentedControl::segmentCount() const { return int(group->buttons().size()); }

int SegmentedControl::selectedSegment() const { return group->checkedId(); }

// An index without a button is ignored and the old selection stays. A disabled segment can still
// be selected this way, since disabling only blocks the user.
void SegmentedControl::setSelectedSegment(int index)
{
    if (QAbstractButton* b = group->button(index))
        b->setChecked(true);
}

// An unknown index answers false, the same as a disabled segment.
bool SegmentedControl::isEnabledForSegment(int index) const
{
    QAbstractButton* b = group->button(index);
    return b && b->isEnabled();
}

void SegmentedControl::setEnabledForSegment(bool enabled, int index)
{
    if (QAbstractButton* b = group->button(index))
        b->setEnabled(enabled);
}

QString SegmentedControl::labelForSegment(int index) const
{
    QAbstractButton* b = group->button(index);
    return b ? b->text() : QString();
}

QAbstractButton* SegmentedControl::segmentButton(int index) const { return group->button(index); }

// Each button gets its own style sheet because its rounded corners depend on its position. With
// two segments, the first is rounded on the left and the second on the right; a single segment is
// rounded on both sides. The lighter shade marks a segment that is selected but disabled.
void SegmentedControl::setSelectedSegmentColor(const QColor& color)
{
    const int n = segmentCount();
    for (int i = 0; i < n; ++i) {
        const QString left = i == 0 ? QStringLiteral("5px") : QStringLiteral("0");
        const QString right = i == n - 1 ? QStringLiteral("5px") : QStringLiteral("0");
        group->button(i)->setStyleSheet(
            QStringLiteral("QPushButton { padding: 3px 12px; border: 1px solid #b8b8bd;"
                           " border-top-left-radius: %1; border-bottom-left-radius: %1;"
                           " border-top-right-radius: %2; border-bottom-right-radius: %2;"
                           " background: #ffffff; color: #1d1d1f; }"
                           "QPushButton:checked { background: %3; border-color: %3; color: white; }"
                           "QPushButton:disabled { color: #b0b0b5; background: #f2f2f4; }"
                           "QPushButton:checked:disabled { background: %4; color: #eeeeee; }")
                .arg(left, right, color.name(), color.lighter(150).name()));
    }
}

// --- TabView ----------------------------------------------------------------

TabView::TabView(QWidget* parent) : QTabWidget(parent)
{
    QObject::connect(this, &QTabWidget::currentChanged, this, [this](int index) { changed(index); });
}

// Hides the base class's `addTab`, which is not virtual: a tab added through a `QTabWidget`
// pointer would get no identifier, and `indexOf` could not find it.
void TabView::addTab(const QString& identifier, const QString& label, QWidget* page)
{
    const int index = QTabWidget::addTab(page, label);
    tabBar()->setTabData(index, identifier);
    // Gives `changed` a tab to return to before the user has made a first selection.
    if (shown < 0)
        shown = currentIndex();
}

int TabView::indexOf(const QString& identifier) const
{
    for (int i = 0; i < count(); ++i) {
        // Compares type as well as value, so a tab without an identifier does not match an empty
        // string. With duplicate identifiers the first tab wins.
        if (tabBar()->tabData(i) == QVariant(identifier))
            return i;
    }
    return -1;
}

QVariant TabView::identifierAt(int index) const
{
    if (index < 0 || index >= count())
        return {};
    return tabBar()->tabData(index);
}

QVariant TabView::selectedIdentifier() const { return identifierAt(currentIndex()); }

// Asks the gate before switching, so a refused tab is never shown. With `throughGate` false the
// gate is left out altogether. An index out of range changes nothing.
void TabView::selectTab(int index, bool throughGate)
{
    if (index < 0 || index >= count())
        return;
    if (throughGate && gate && !gate->shouldSelect(identifierAt(index)))
        return;
    // `setCurrentIndex` calls `changed` before it returns. The flag tells it that this switch is
    // already decided; otherwise the gate would be asked a second time, even for a selection meant
    // to bypass it.
    passing = true;
    setCurrentIndex(index);
    passing = false;
    shown = currentIndex();
}

// Qt has already switched when this runs, so `shown` is the only record of the tab to go back to.
// If tab 0 is shown and the user picks a refused tab 2, `setCurrentIndex(0)` brings this method in
// again with `passing` set, and `shown` stays 0.
void TabView::changed(int index)
{
    // A selection by the user (click, keyboard, wheel) that the gate refuses
    // is taken back before anything is drawn.
    if (!passing && gate && index != shown && !gate->shouldSelect(identifierAt(index))) {
        passing = true;
        setCurrentIndex(shown);
        passing = false;
        return;
    }
    shown = index;
}

// --- label colours ----------------------------------------------------------

namespace LabelColors {

QColor primary(const QWidget* w)
{
    // The palette the widget's class gets, not its own: a message may have
    // recoloured that one.
    return QApplication::palette(w).color(QPalette::WindowText);
}

QColor secondary(const QWidget* w)
{
    // The alpha replaces the one in the palette and is not multiplied with it. The result is a
    // copy, so it does not follow later palette changes.
    QColor c = primary(w);
    c.setAlphaF(0.62);
    return c;
}

QColor tertiary(const QWidget* w)
{
    QColor c = primary(w);
    c.setAlphaF(0.45);
    return c;
}

// Sets three roles because widgets draw their text with different ones: labels use `WindowText`,
// text editors `Text` and push buttons `ButtonText`.
void setTextColor(QWidget* w, const QColor& color)
{
    QPalette pal = w->palette();
    pal.setColor(QPalette::WindowText, color);
    pal.setColor(QPalette::Text, color);
    pal.setColor(QPalette::ButtonText, color);
    w->setPalette(pal);
}

} // namespace LabelColors

// --- TabGate ----------------------------------------------------------------

bool TabGate::shouldSelect(const QVariant& identifier)
{
    // While locked, just the "account" tab may be selected. The type check keeps an invalid
    // identifier on the refused side, and `onRefused` runs on every refusal, so one attempt should
    // ask only once.
    if (!locked)
        return true;
    if (identifier.typeId() == QMetaType::QString && identifier.toString() == QLatin1String("account"))
        return true;
    if (onRefused)
        onRefused();
    return false;
}

// --- the controller's view builders -----------------------------------------

QColor ControlWindowController::brand()
{
    static const QColor c = QColor::fromRgbF(0.36f, 0.31f, 0.93f, 1.0f);
    return c;
}

QColor ControlWindowController::brandEnd()
{
    static const QColor c = QColor::fromRgbF(0.62f, 0.29f, 0.95f, 1.0f);
    return c;
}

QPushButton* ControlWindowController::smallButton(const QString& title, Action action)
{
    auto* button = new QPushButton(title);
    button->setFont(systemFont(11, QFont::Normal));
    button->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    // A null action leaves the button unconnected. The connection ends with the button, but the
    // lambda holds `this`, so the controller must outlive any button that can still be clicked.
    if (action) {
        QObject::connect(button, &QPushButton::clicked, button, [this, action] { (this->*action)(); });
    }
    return button;
}

QLabel* ControlWindowController::textLabel(const QString& text, qreal points, QFont::Weight weight)
{
    auto* label = new QLabel(text);
    label->setTextFormat(Qt::PlainText);
    label->setFont(systemFont(points, weight));
    label->setSizePolicy(QSizePolicy::Minimum, QSizePolicy::Preferred);
    return label;
}

QLabel* ControlWindowController::wrapping(const QString& text, int width)
{
    auto* label = new QLabel(text);
    label->setTextFormat(Qt::PlainText);
    label->setWordWrap(true);
    label->setFont(systemFont(10.5, QFont::Normal));
    LabelColors::setTextColor(label, LabelColors::tertiary(label));
    label->setFixedWidth(width);
    label->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    return label;
}

// The holder's layout becomes the owner of the widgets passed in. Vertical centring keeps each at
// its own height, and the stretch at the end takes the spare width so they stay together on the
// left.
QWidget* ControlWindowController::row(int spacing, std::initializer_list<QWidget*> views)
{
    auto* holder = new QWidget;
    auto* layout = new QHBoxLayout(holder);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(spacing);
    for (QWidget* v : views)
        layout->addWidget(v, 0, Qt::AlignVCenter);
    layout->addStretch(1);
    return holder;
}

std::pair<QAbstractScrollArea*, QPlainTextEdit*> ControlWindowController::textArea(int height)
{
    // The plain text editor is its own bordered, vertically scrolling area.
    auto* text = new QPlainTextEdit;
    text->setFrameShape(QFrame::StyledPanel);
    text->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    text->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    text->setFixedSize(472, height);
    text->setFont(systemFont(11.5, QFont::Normal));
    text->setUndoRedoEnabled(true);
    text->setLineWrapMode(QPlainTextEdit::WidgetWidth);
    text->document()->setDocumentMargin(4);
    // Both halves of the pair are the same widget, once as a scroll area and once as an editor, so
    // it must be placed or deleted only once.
    return {text, text};
}

void ControlWindowController::tab(const QString& identifier, const QString& label, QWidget* pane)
{
    auto* container = new QWidget;
    auto* column = new QVBoxLayout(container);
    // 14 in from the leading edge; the trailing margin gives way to the
    // pane's frame so a 472-wide pane fits.
    column->setContentsMargins(14, 12, 8, 12);
    column->setSpacing(0);
    // The alignment keeps the pane at its own size in the top left corner instead of stretching it
    // over the tab. `tabView` is used below without a check, so it must exist before the first tab
    // is built.
    column->addWidget(pane, 0, Qt::AlignLeft | Qt::AlignTop);
    column->addStretch(1);
    tabView->addTab(identifier, label, container);
}
