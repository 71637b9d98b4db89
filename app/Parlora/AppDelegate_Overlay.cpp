// The overlay window, its rendering and the reader-aware scrolling.
#include "AppDelegate.h"

#include "ControlWindowController.h"
#include "ViewBuilders.h"

#include "FloatingWindow.h"
#include "GhostPanel.h"
#include "OutlineLayoutManager.h"
#include "ReadAloud.h"
#include "ReaderScrollView.h"
#include "ScreenCapture.h"
#include "SystemColors.h"
#include "TextFormatting.h"

#include <QAbstractTextDocumentLayout>
#include <QAction>
#include <QCursor>
#include <QHBoxLayout>
#include <QIcon>
#include <QJsonObject>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QPixmap>
#include <QPointer>
#include <QPushButton>
#include <QScrollBar>
#include <QSettings>
#include <QSizeGrip>
#include <QSlider>
#include <QSystemTrayIcon>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocument>
#include <QTimer>
#include <QWheelEvent>
#include <QWidget>

#include <cmath>
#include <cstdio>

namespace {

constexpr int kHeaderHeight = 34;
constexpr int kStripHeight = 36;
constexpr qreal kCornerRadius = 12;
constexpr int kDefaultWidth = 560;
constexpr int kDefaultHeight = 320;
// This name and the key below identify saved user settings. Renaming either one makes the app
// forget the window frame or opacity stored so far.
constexpr const char* kFrameName = "GhostViewerFrame";
constexpr const char* kOpacityKey = "BackgroundOpacity";

// The heads-up-display material: a dark, slightly translucent grey.
const QColor kHudColor(24, 24, 27, 235);

QString buttonStyle()
{
    return QStringLiteral(
        "QPushButton { color: white; background-color: rgba(255,255,255,36);"
        " border: 1px solid rgba(255,255,255,46); border-radius: 5px; padding: 2px 4px; }"
        "QPushButton:hover { background-color: rgba(255,255,255,56); }"
        "QPushButton:pressed { background-color: rgba(255,255,255,80); }"
        "QPushButton:checked { background-color: rgba(10,132,255,150); }"
        "QPushButton:disabled { color: rgba(255,255,255,85); background-color: rgba(255,255,255,12);"
        " border-color: rgba(255,255,255,22); }");
}

void setFontOf(QWidget* w, qreal points, QFont::Weight weight)
{
    w->setFont(systemFont(points, weight));
}

void setWhiteText(QWidget* w)
{
    QPalette pal = w->palette();
    pal.setColor(QPalette::WindowText, Qt::white);
    pal.setColor(QPalette::Text, Qt::white);
    w->setPalette(pal);
}

// A header action of the control requests, reached by name: those actions
// are slots (or invokable methods) of AppDelegate without arguments.
void invokeAction(QObject* target, const char* name)
{
    // As with the menu's actions by name, one that is not declared as a slot or invokable is
    // skipped without an error.
    const QByteArray signature = QByteArray(name) + "()";
    if (target->metaObject()->indexOfMethod(signature.constData()) >= 0)
        QMetaObject::invokeMethod(target, name);
}

// Read-aloud and the control window, as far as the overlay needs them.
bool readAloudIsOn(const AppDelegate& d) { return d.readAloud && d.readAloud->isOn; }
// A fraction in which 1.0 is full volume, also used when there is no read-aloud. The slider shows
// it multiplied by 100.
double readAloudVolumeLevel(const AppDelegate& d) { return d.readAloud ? d.readAloud->volume : 1.0; }
void controlSetClickThrough(ControlWindowController* c, bool on) { c->setClickThrough(on); }
void controlSetScreenShare(ControlWindowController* c, bool visible) { c->setScreenShare(visible); }

} // namespace

// With a null action the button is left unconnected and the caller connects it. The button has no
// parent yet; adding it to a layout provides one.
QPushButton* AppDelegate::makeButton(const QString& title, void (AppDelegate::*action)(),
                                     const QString& tooltip)
{
    auto* button = new QPushButton(title);
    setFontOf(button, 11, QFont::Normal);
    button->setStyleSheet(buttonStyle());
    button->setToolTip(tooltip);
    // Keeps a click on the header from taking the keyboard focus away from another widget.
    button->setFocusPolicy(Qt::NoFocus);
    button->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    if (action)
        QObject::connect(button, &QPushButton::clicked, this, [this, action] { (this->*action)(); });
    return button;
}

// The inset grows with the text: a font size of 20 gives 20 × 2.6 = 52 pixels. It is part of
// liveScrollOffset, so it must be renewed whenever fontSize changes, before the next scroll.
void AppDelegate::applyBottomInset()
{
    if (scrollView)
        scrollView->setBottomInset(int(std::lround(fontSize * 2.6)));
}

void AppDelegate::applyBackgroundOpacity()
{
    if (backgroundView)
        backgroundView->setProperty("alphaValue", backgroundOpacity);
}

void AppDelegate::buildWindow()
{
    // 1-3: the panel.
    panel = new GhostPanel();
    panel->setWindowTitle(QStringLiteral("Parlora"));
    panel->setMinimumSize(GhostPanel::minimumWidth, GhostPanel::minimumHeight);
    panel->resize(kDefaultWidth, kDefaultHeight);
    showInScreenShare = config.visible;
    ScreenCapture::setSharingType(panel, showInScreenShare ? ScreenCapture::SharingType::readOnly
                                                           : ScreenCapture::SharingType::none);
    if (config.visible) {
        std::fputs("[Parlora] --visible: window IS capturable (debug mode)\n", stderr);
        std::fflush(stderr);
    }
    QPalette dark = panel->palette();
    dark.setColor(QPalette::Window, QColor(30, 30, 32));
    dark.setColor(QPalette::WindowText, Qt::white);
    dark.setColor(QPalette::Base, QColor(30, 30, 32));
    dark.setColor(QPalette::Text, Qt::white);
    dark.setColor(QPalette::Button, QColor(60, 60, 64));
    dark.setColor(QPalette::ButtonText, Qt::white);
    dark.setColor(QPalette::Highlight, SystemColors::blue());
    dark.setColor(QPalette::HighlightedText, Qt::white);
    panel->setPalette(dark);

    // 4: the container, clipped to rounded corners.
    auto* container = new ContainerView();
    panel->setContentView(container);

    // 5-6: the background and its opacity.
    auto* background = new FilledView(kHudColor, container);
    background->setWindowCornerRadius(kCornerRadius);
    backgroundView = background;
    if (config.backgroundOpacity) {
        backgroundOpacity = *config.backgroundOpacity;
    } else {
        QSettings settings(QStringLiteral("Parlora"), QStringLiteral("Parlora"));
        if (settings.contains(QLatin1String(kOpacityKey))) {
            bool ok = false;
            const double saved = settings.value(QLatin1String(kOpacityKey)).toDouble(&ok);
            if (ok)
                backgroundOpacity = saved;
        }
    }
    applyBackgroundOpacity();
    if (config.backgroundOpacity && !FloatingWindow::canBeSeeThrough()) {
        std::fputs("[Parlora] --opacity: this desktop shows no window see-through (no compositor); "
                   "only the background's shade changes\n", stderr);
        std::fflush(stderr);
    }

    // 7-9: header, separator, dot, status.
    auto* header = new FilledView(QColor(0, 0, 0, int(std::lround(0.72 * 255))), container);
    header->setWindowCornerRadius(kCornerRadius);
    header->setMovesWindow(true);
    headerView = header;
    auto* separator = new FilledView(QColor(255, 255, 255, 40), header);

    auto* dotView = new FilledView(SystemColors::gray(), header);
    dotView->setCornerRadius(4);
    dot = dotView;

    auto* status = new ElidingLabel(Qt::ElideRight, header);
    status->setText(QStringLiteral("Connecting\u2026"));
    setFontOf(status, 11.5, QFont::Medium);
    setWhiteText(status);
    status->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    status->setAttribute(Qt::WA_TransparentForMouseEvents);
    // Two lines in the header's height, so the longer messages fit beside
    // the buttons.
    status->setMaximumLineCount(2);
    statusLabel = status;

    // 10-13: the header controls.
    appModeButton = makeButton(QStringLiteral("Auto AI"), nullptr,
                               QStringLiteral("Auto AI: listen to this computer's meeting audio and answer AWS questions"));
    appModeButton->setCheckable(true);
    appModeButton->setChecked(false);
    QObject::connect(appModeButton, &QPushButton::clicked, this, [this] { invokeAction(this, "toggleAppMode"); });
    engineButton = makeButton(QStringLiteral("Whisper"), nullptr, QStringLiteral("Switch speech engine"));
    QObject::connect(engineButton, &QPushButton::clicked, this, [this] { invokeAction(this, "toggleEngine"); });
    modeButton = makeButton(QStringLiteral("Fast"), nullptr,
                            QStringLiteral("Switch between accurate and fast recognition"));
    QObject::connect(modeButton, &QPushButton::clicked, this, [this] { invokeAction(this, "toggleMode"); });
    QPushButton* opacityButton = makeButton(QStringLiteral("\u25D0"), nullptr,
                                            QStringLiteral("Cycle background strength"));
    QObject::connect(opacityButton, &QPushButton::clicked, this, [this] { invokeAction(this, "cycleOpacity"); });
    const bool readAloudOn = readAloudIsOn(*this);
    readAloudButton = makeButton(readAloudOn ? QStringLiteral("\U0001F50A") : QStringLiteral("\U0001F507"),
                                 nullptr,
                                 QStringLiteral("Read aloud: new lines in Transcription, the newest answer in Auto AI"));
    QObject::connect(readAloudButton, &QPushButton::clicked, this, [this] { invokeAction(this, "toggleReadAloud"); });

    readAloudVolume = new QSlider(Qt::Horizontal);
    readAloudVolume->setRange(10, 100);
    readAloudVolume->setSingleStep(10);
    readAloudVolume->setPageStep(10);
    readAloudVolume->setTickInterval(10);
    readAloudVolume->setTickPosition(QSlider::NoTicks);
    readAloudVolume->setValue(int(std::lround(readAloudVolumeLevel(*this) * 100)));
    readAloudVolume->setFixedWidth(64);
    readAloudVolume->setFocusPolicy(Qt::NoFocus);
    readAloudVolume->setToolTip(QStringLiteral("Read-aloud volume: %1%").arg(readAloudVolume->value()));
    readAloudVolume->setVisible(readAloudOn);
    QObject::connect(readAloudVolume, &QSlider::valueChanged, this, [this](int value) {
        // Only tick-mark values: 10, 20, ..., 100.
        const int snapped = std::clamp(int(std::lround(value / 10.0)) * 10, 10, 100);
        if (snapped != value) {
            readAloudVolume->setValue(snapped);
            return;
        }
        invokeAction(this, "changeReadAloudVolume");
    });

    // 12: what read-aloud is about to speak goes to the hub.
    if (readAloud) {
        QPointer<AppDelegate> weakSelf(this);
        readAloud->willSpeak = [weakSelf](const QString& spoken) {
            if (weakSelf && weakSelf->connection)
                weakSelf->connection->send(QJsonObject{{QStringLiteral("type"), QStringLiteral("speaking")},
                                                       {QStringLiteral("text"), spoken}});
        };
    }

    QPushButton* smaller = makeButton(QStringLiteral("A\u2212"), &AppDelegate::smallerFont,
                                      QStringLiteral("Smaller text"));
    QPushButton* larger = makeButton(QStringLiteral("A+"), &AppDelegate::biggerFont,
                                     QStringLiteral("Larger text"));
    QPushButton* through = makeButton(QStringLiteral("\U0001F441"), &AppDelegate::toggleClickThrough,
                                      QStringLiteral("Toggle click-through"));
    QPushButton* clear = makeButton(QStringLiteral("\u232B"), &AppDelegate::clearTranscript,
                                    QStringLiteral("Clear transcript"));
    QPushButton* quit = makeButton(QStringLiteral("\u2715"), &AppDelegate::quitApp, QStringLiteral("Quit"));

    auto* stack = new QWidget(header);
    auto* row = new QHBoxLayout(stack);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(4);
    // The volume slider leads the row, which keeps to the header's right
    // edge: shown or hidden, it moves none of the buttons under the pointer.
    for (QWidget* w : {static_cast<QWidget*>(readAloudVolume), static_cast<QWidget*>(appModeButton),
                       static_cast<QWidget*>(engineButton), static_cast<QWidget*>(modeButton),
                       static_cast<QWidget*>(opacityButton), static_cast<QWidget*>(readAloudButton),
                       static_cast<QWidget*>(smaller), static_cast<QWidget*>(larger),
                       static_cast<QWidget*>(through), static_cast<QWidget*>(clear),
                       static_cast<QWidget*>(quit)})
        row->addWidget(w);
    stack->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    container->followLayoutOf(stack);

    // 14-15: the scroll view and the text.
    scrollView = new ReaderScrollView(container);
    scrollView->verticalScrollBar()->setStyleSheet(QStringLiteral(
        "QScrollBar:vertical { background: transparent; width: 8px; margin: 2px; }"
        "QScrollBar::handle:vertical { background: rgba(255,255,255,90); border-radius: 2px; min-height: 24px; }"
        "QScrollBar::add-line, QScrollBar::sub-line { height: 0; }"
        "QScrollBar::add-page, QScrollBar::sub-page { background: transparent; }"));
    auto* text = new TranscriptTextView();
    textView = text;
    scrollView->setDocumentView(text);
    panel->takeFocusOnClickIn(text->viewport());
    applyBottomInset();

    // 16-18: the live strip.
    auto* strip = new FilledView(QColor(0, 0, 0, int(std::lround(0.85 * 255))), container);
    strip->setWindowCornerRadius(kCornerRadius);
    strip->hide();
    liveStrip = strip;
    auto* peek = new ElidingLabel(Qt::ElideLeft, strip);
    setFontOf(peek, 13, QFont::Medium);
    setWhiteText(peek);
    peek->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    peek->setAttribute(Qt::WA_TransparentForMouseEvents);
    livePeek = peek;
    auto* liveButton = new QPushButton(QStringLiteral("\u2193 Live"), strip);
    setFontOf(liveButton, 11.5, QFont::DemiBold);
    liveButton->setToolTip(QStringLiteral("Return to the newest words"));
    liveButton->setFocusPolicy(Qt::NoFocus);
    const QColor green = SystemColors::green();
    liveButton->setStyleSheet(QStringLiteral(
        "QPushButton { color: white; background-color: rgba(%1,%2,%3,%4); border: none;"
        " border-radius: 6px; padding: 3px 10px; }")
                                  .arg(green.red()).arg(green.green()).arg(green.blue())
                                  .arg(int(std::lround(0.9 * 255))));
    QPointer<AppDelegate> weak(this);
    QObject::connect(liveButton, &QPushButton::clicked, this, &AppDelegate::jumpToLive);
    strip->onClick = [weak] { if (weak) weak->jumpToLive(); };

    // A frameless window is resized from this grip in its corner.
    auto* grip = new QSizeGrip(container);
    grip->setFixedSize(14, 14);

    // 19: layout.
    container->layoutChildren = [=, this](const QSize& size) {
        const int w = size.width(), h = size.height();
        background->setGeometry(0, 0, w, h);
        header->setGeometry(0, 0, w, kHeaderHeight);
        separator->setGeometry(0, kHeaderHeight - 1, w, 1);
        dotView->setGeometry(12, (kHeaderHeight - 8) / 2, 8, 8);
        const QSize stackSize = stack->sizeHint();
        const int stackX = w - 8 - stackSize.width();
        stack->setGeometry(stackX, (kHeaderHeight - stackSize.height()) / 2, stackSize.width(),
                           stackSize.height());
        row->setGeometry(stack->rect());
        const int labelX = 12 + 8 + 8;
        const int labelW = std::max(0, std::min(status->sizeHint().width(), stackX - 8 - labelX));
        status->setGeometry(labelX, 0, labelW, kHeaderHeight);
        // A status cut to the room beside the buttons reads in full on hover.
        header->setToolTip(status->isCut() ? status->text() : QString());
        scrollView->setGeometry(0, kHeaderHeight, w, std::max(0, h - kHeaderHeight));
        scrollView->syncGeometry();
        strip->setGeometry(0, h - kStripHeight, w, kStripHeight);
        const QSize buttonSize = liveButton->sizeHint();
        const int buttonX = w - 12 - buttonSize.width();
        liveButton->setGeometry(buttonX, (kStripHeight - buttonSize.height()) / 2,
                                buttonSize.width(), buttonSize.height());
        peek->setGeometry(14, 0, std::max(0, buttonX - 10 - 14), kStripHeight);
        grip->move(w - grip->width(), h - grip->height());
    };
    strip->raise();
    grip->raise();

    // 20: scroll hooks.
    scrollView->onWheel = [weak](QWheelEvent* event) {
        if (!weak)
            return;
        const int dy = event->angleDelta().y() != 0 ? event->angleDelta().y() : event->pixelDelta().y();
        if (dy > 0) {
            weak->setFollowing(false);
            weak->readerHeadingDown = false;
        } else if (dy < 0) {
            weak->readerHeadingDown = true;
        }
        weak->scheduleSettle();
    };
    QObject::connect(scrollView, &ReaderScrollView::boundsChanged, this, [this] {
        if (readerHeadingDown)
            resumeIfAtBottom();
    });
    QObject::connect(scrollView, &ReaderScrollView::liveScrollStarted, this, [this] { setFollowing(false); });
    QObject::connect(scrollView, &ReaderScrollView::liveScrollEnded, this, &AppDelegate::scheduleSettle);
    QObject::connect(text, &TranscriptTextView::frameChanged, this, &AppDelegate::kickScroll);
    QObject::connect(panel, &GhostPanel::resized, this, &AppDelegate::kickScroll);

    // 21: the frame.
    bool restored = false;
    if (!config.selfTest) {
        panel->setFrameAutosaveName(QLatin1String(kFrameName));
        const QRect saved = panel->savedFrame();
        if (saved.isValid() && saved.width() >= GhostPanel::minimumWidth
            && saved.height() >= GhostPanel::minimumHeight) {
            panel->setGeometry(saved);
            restored = true;
        }
    }
    if (!restored) {
        panel->setContentSize(QSize(kDefaultWidth, kDefaultHeight));
        panel->centerOnScreen();
    }
    overlayPlaced = restored || config.selfTest;
    panel->layoutNow();

    // Alerts open above the overlay, which floats above other windows.
    FloatingWindow::keepDialogsAbove();
}

void AppDelegate::showOverlay()
{
    if (!panel)
        return;
    if (!overlayPlaced) {
        overlayPlaced = true;
        QWidget* controlWindow = control ? control->window : nullptr;
        if (controlWindow && controlWindow->isVisible() && !controlWindow->isMinimized())
            panel->moveClearOf(controlWindow);
    }
    panel->show();
    panel->raise();
}

// --- rendering ---------------------------------------------------------------

void AppDelegate::render()
{
    if (!textView)
        return;
    if (holdingRenders) {
        pendingRender.full = true;
        return;
    }
    pendingRender = {};
    QTextDocument* doc = textView->document();
    QTextCursor cursor(doc);
    cursor.beginEditBlock();
    cursor.select(QTextCursor::Document);
    cursor.removeSelectedText();
    entryLengths.clear();
    for (const TranscriptEntry& entry : transcript.entries)
        entryLengths.append(TextFormatting::insertStyled(cursor, TextFormatting::textFor(entry, fontSize)));
    liveStart = cursor.position();
    TextFormatting::insertStyled(cursor, TextFormatting::liveText(
        transcript.partial, !transcript.entries.isEmpty(), fontSize, currentAppMode));
    TextFormatting::refreshParagraphs(doc, 0, TextFormatting::storageLength(doc));
    cursor.endEditBlock();
    renderedEntries = transcript.entries;
    renderedAppendCount = transcript.appendCount;
    kickScroll();
}

namespace {

// Replaces [from, end of storage) with the styled text.
int replaceToEnd(QTextDocument* doc, int from, const StyledText& text)
{
    QTextCursor cursor(doc);
    cursor.setPosition(from);
    cursor.movePosition(QTextCursor::End, QTextCursor::KeepAnchor);
    cursor.removeSelectedText();
    return TextFormatting::insertStyled(cursor, text);
}

} // namespace

void AppDelegate::replaceLive()
{
    QTextDocument* doc = textView->document();
    QTextCursor group(doc);
    group.beginEditBlock();
    replaceToEnd(doc, liveStart, TextFormatting::liveText(
        transcript.partial, !transcript.entries.isEmpty(), fontSize, currentAppMode));
    TextFormatting::refreshParagraphs(doc, liveStart, TextFormatting::storageLength(doc));
    group.endEditBlock();
}

void AppDelegate::renderLive()
{
    if (!textView)
        return;
    if (holdingRenders) {
        pendingRender.live = true;
        return;
    }
    replaceLive();
    kickScroll();
    textView->viewport()->repaint();
    if (!following)
        updatePeek();
}

void AppDelegate::appendPieces(int count)
{
    QTextDocument* doc = textView->document();
    const qsizetype first = std::max<qsizetype>(0, transcript.entries.size() - count);
    // The new entries and the live text go in as one edit at the end.
    // Entries dropped at the cap go in edits of their own at the start: one
    // edit spanning both ends would lay out the whole text again.
    QTextCursor cursor(doc);
    cursor.beginEditBlock();
    const int from = liveStart;
    QTextCursor end(doc);
    end.setPosition(liveStart);
    end.movePosition(QTextCursor::End, QTextCursor::KeepAnchor);
    end.removeSelectedText();
    for (qsizetype i = first; i < transcript.entries.size(); ++i) {
        const TranscriptEntry& entry = transcript.entries[i];
        const int added = TextFormatting::insertStyled(end, TextFormatting::textFor(entry, fontSize));
        entryLengths.append(added);
        renderedEntries.append(entry);
        liveStart += added;
    }
    TextFormatting::insertStyled(end, TextFormatting::liveText(
        transcript.partial, !transcript.entries.isEmpty(), fontSize, currentAppMode));
    TextFormatting::refreshParagraphs(doc, from, TextFormatting::storageLength(doc));
    cursor.endEditBlock();
    renderedAppendCount = transcript.appendCount;

    while (entryLengths.size() > transcript.entries.size()) {
        const int w = entryLengths.takeFirst();
        if (!renderedEntries.isEmpty())
            renderedEntries.removeFirst();
        // The text after the dropped entry moves up by the entry's height;
        // a reader who is not following is moved up by as much, so that the
        // words on screen stay in place.
        QAbstractTextDocumentLayout* layout = doc->documentLayout();
        const qreal before = layout->blockBoundingRect(doc->findBlock(w)).top();
        const qreal top = scrollView ? scrollView->visibleTop() : 0;
        QTextCursor cut(doc);
        cut.beginEditBlock();
        cut.setPosition(0);
        cut.setPosition(w, QTextCursor::KeepAnchor);
        cut.removeSelectedText();
        TextFormatting::refreshParagraphs(doc, 0, 0);
        cut.endEditBlock();
        liveStart -= w;
        if (!following && scrollView) {
            const qreal dropped = before - layout->blockBoundingRect(doc->begin()).top();
            scrollView->setVisibleTop(std::max(0.0, top - dropped));
        }
    }
}

void AppDelegate::renderAppended()
{
    if (!textView || transcript.entries.isEmpty())
        return;
    if (holdingRenders) {
        pendingRender.entries = true;
        return;
    }
    appendPieces(1);
    kickScroll();
    textView->viewport()->repaint();
    if (!following)
        updatePeek();
}

void AppDelegate::replacePiece(int index)
{
    QTextDocument* doc = textView->document();
    int start = 0;
    for (int i = 0; i < index; ++i)
        start += entryLengths[i];
    const int oldLength = entryLengths[index];

    QTextCursor cursor(doc);
    cursor.beginEditBlock();
    cursor.setPosition(start);
    cursor.setPosition(start + oldLength, QTextCursor::KeepAnchor);
    cursor.removeSelectedText();
    const int newLength = TextFormatting::insertStyled(cursor, TextFormatting::textFor(transcript.entries[index], fontSize));
    TextFormatting::refreshParagraphs(doc, start, start + newLength);
    cursor.endEditBlock();

    liveStart += newLength - oldLength;
    entryLengths[index] = newLength;
    if (index < renderedEntries.size())
        renderedEntries[index] = transcript.entries[index];
}

void AppDelegate::renderRevised(int index)
{
    if (!textView || index < 0 || index >= entryLengths.size() || index >= transcript.entries.size())
        return;
    if (holdingRenders) {
        pendingRender.entries = true;
        return;
    }
    replacePiece(index);
    kickScroll();
    textView->viewport()->repaint();
}

void AppDelegate::hubWillDeliver()
{
    holdingRenders = true;
}

void AppDelegate::hubDidDeliver()
{
    holdingRenders = false;
    flushRenders();
}

void AppDelegate::flushRenders()
{
    const PendingRender pending = std::exchange(pendingRender, PendingRender{});
    if (!textView || holdingRenders)
        return;
    if (pending.full) {
        render();
        return;
    }
    if (pending.entries) {
        // Since the last render: `appended` entries came at the end and the
        // cap took `dropped` from the front; any other entry that differs
        // from what is shown was revised in place.
        const qsizetype count = transcript.entries.size();
        const qsizetype shown = renderedEntries.size();
        if (transcript.appendCount < renderedAppendCount || shown != entryLengths.size()) {
            render();
            return;
        }
        const quint64 appended = transcript.appendCount - renderedAppendCount;
        if (appended > quint64(count)) {
            render();
            return;
        }
        const qsizetype dropped = shown + qsizetype(appended) - count;
        if (dropped < 0 || dropped > shown || (appended == 0 && dropped > 0)) {
            render();
            return;
        }
        QList<int> revised;
        for (qsizetype i = 0; i + dropped < shown; ++i)
            if (transcript.entries[i] != renderedEntries[i + dropped])
                revised.append(int(i));
        if (appended > 0)
            appendPieces(int(appended));
        for (int i : revised)
            replacePiece(i);
        if (appended == 0 && pending.live)
            replaceLive();
    } else if (pending.live) {
        replaceLive();
    } else {
        return;
    }
    kickScroll();
    textView->viewport()->repaint();
    if (!following)
        updatePeek();
}

// --- overlay commands --------------------------------------------------------

void AppDelegate::setStatusItemTitle(const QString& title)
{
    if (!statusItem)
        return;
    statusItem->setProperty("title", title);
    QPixmap pixmap(32, 32);
    pixmap.fill(Qt::transparent);
    {
        QPainter p(&pixmap);
        p.setRenderHint(QPainter::Antialiasing);
        p.setRenderHint(QPainter::TextAntialiasing);
        // A light glyph with a dark outline reads on light and dark panels.
        const QFont font = systemFont(26, QFont::Normal);
        QPainterPath glyph;
        glyph.addText(0, 0, font, title);
        const QRectF box = glyph.boundingRect();
        glyph.translate(QPointF(pixmap.width(), pixmap.height()) / 2 - box.center());
        p.setPen(QPen(QColor(0, 0, 0, 220), 2.5, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
        p.setBrush(Qt::NoBrush);
        p.drawPath(glyph);
        p.fillPath(glyph, Qt::white);
    }
    statusItem->setIcon(QIcon(pixmap));
}

void AppDelegate::toggleClickThrough()
{
    clickThrough = !clickThrough;
    if (clickThroughMenuItem) {
        clickThroughMenuItem->setCheckable(true);
        clickThroughMenuItem->setChecked(clickThrough);
    }
    setStatusItemTitle(clickThrough ? QStringLiteral("\u25CE") : QStringLiteral("\u25CD"));
    if (control)
        controlSetClickThrough(control.get(), clickThrough);
    // The previous timer is dropped on each call, so switching on and off repeatedly never leaves
    // two of them running.
    if (clickThroughTimer) {
        clickThroughTimer->stop();
        clickThroughTimer->deleteLater();
        clickThroughTimer = nullptr;
    }
    if (clickThrough) {
        // A window that ignores the mouse gets no mouse events and cannot notice the pointer
        // returning to its header. The position is therefore polled, 20 times a second.
        clickThroughTimer = new QTimer(this);
        clickThroughTimer->setInterval(50);
        QObject::connect(clickThroughTimer, &QTimer::timeout, this,
                         [this] { updateClickThroughArea(QCursor::pos()); });
        clickThroughTimer->start();
        // Applies the state at once rather than after the first 50 milliseconds.
        updateClickThroughArea(QCursor::pos());
        setStatusLine(QStringLiteral("Click-through ON \u2014 click \U0001F441 here to turn off"), std::nullopt);
    } else {
        // The last poll may have left the panel ignoring the mouse, so this has to be reset once
        // the timer is gone.
        if (panel)
            panel->setIgnoresMouseEvents(false);
        setStatusLine(QStringLiteral("Click-through OFF"), std::nullopt);
    }
}

// The header stays clickable while the rest lets clicks through. Without that exception the button
// that turns click-through off could not be reached.
void AppDelegate::updateClickThroughArea(const QPoint& pointer)
{
    if (!panel || !headerView)
        return;
    const QRect headerOnScreen(headerView->mapToGlobal(QPoint(0, 0)), headerView->size());
    const bool ignore = !headerOnScreen.contains(pointer);
    // Runs on each poll, so the window is changed only when the pointer has crossed the header's
    // edge.
    if (ignore != panel->ignoresMouseEvents())
        panel->setIgnoresMouseEvents(ignore);
}

void AppDelegate::toggleScreenShare()
{
    showInScreenShare = !showInScreenShare;
    // Answers false where the desktop cannot leave the window out of capture.
    const bool applied =
        panel && ScreenCapture::setSharingType(panel, showInScreenShare ? ScreenCapture::SharingType::readOnly
                                                                        : ScreenCapture::SharingType::none);
    if (screenShareMenuItem) {
        screenShareMenuItem->setCheckable(true);
        screenShareMenuItem->setChecked(showInScreenShare);
    }
    if (control)
        controlSetScreenShare(control.get(), showInScreenShare);
    QString status;
    if (showInScreenShare)
        status = QStringLiteral("Visible in screen share");
    else if (applied)
        status = QStringLiteral("Hidden from screen share");
    else
        status = QStringLiteral("Still visible in screen share \u2014 this desktop can't hide windows");
    setStatusLine(status, std::nullopt);
}

void AppDelegate::biggerFont()
{
    // Sizes go in steps of 2 and stop at 48. The size is part of the styled text, so all of it has
    // to be rendered again; the inset is renewed first because render() ends by scrolling.
    fontSize = std::min(fontSize + 2, 48.0);
    applyBottomInset();
    render();
}

void AppDelegate::smallerFont()
{
    fontSize = fontSize - 2;
    // The lower limit is 10: from 11 the step gives 9, which is raised to 10.
    if (fontSize <= 10)
        fontSize = 10;
    applyBottomInset();
    render();
}

// Clears this window's transcript and sends nothing to the hub. Following is switched on before
// render(), whose closing kickScroll would otherwise return without moving.
void AppDelegate::clearTranscript()
{
    transcript.entries.clear();
    transcript.partial.clear();
    setFollowing(true);
    render();
}

// Without a colour the dot keeps the one it has, so messages about local settings do not hide the
// connection state.
void AppDelegate::setStatusLine(const QString& text, const std::optional<QColor>& dotColor)
{
    if (statusLabel) {
        statusLabel->setText(text);
        // The label's width comes from its text when the container is laid out, so new text needs
        // a new layout or it would be cut to the old width.
        if (auto* container = qobject_cast<ContainerView*>(panel ? panel->contentView() : nullptr))
            container->layoutNow();
    }
    if (dot && dotColor)
        dot->setProperty("fillColor", *dotColor);
}

// --- reader-aware scrolling --------------------------------------------------

void AppDelegate::setFollowing(bool value)
{
    following = value;
    if (liveStrip)
        liveStrip->setVisible(!value);
    if (!value)
        updatePeek();
}

double AppDelegate::liveScrollOffset()
{
    if (!textView || !scrollView)
        return 0;
    const qreal h = scrollView->visibleHeight();
    // What shows at the live position is laid out; text above it may still
    // have estimated heights.
    if (auto* layout = qobject_cast<OutlineLayoutManager*>(textView->document()->documentLayout()))
        layout->layOutTail(h + scrollView->bottomInset());
    scrollView->fitDocumentView();
    const qreal docHeight = textView->document()->documentLayout()->documentSize().height();
    // The end of the text is above the text view's bottom inset.
    const qreal end = docHeight - TranscriptTextView::insetY;
    return std::max(0.0, end + scrollView->bottomInset() - h);
}

void AppDelegate::kickScroll()
{
    if (!following || pinning || !scrollView)
        return;
    // Fitting the view and moving it can raise the signals that lead back to this method. The flag
    // makes such a nested call return at once.
    pinning = true;
    const double x = liveScrollOffset();
    // Differences under half a pixel are not worth a move.
    if (std::abs(scrollView->visibleTop() - x) >= 0.5)
        scrollView->setVisibleTop(x);
    pinning = false;
}

// Waits until scrolling has paused. Each call discards the timer before it and starts a new one,
// so settleAfterScrolling runs 350 milliseconds after the last movement and not during it.
void AppDelegate::scheduleSettle()
{
    if (settleWork) {
        settleWork->stop();
        settleWork->deleteLater();
        settleWork = nullptr;
    }
    auto* work = new QTimer(this);
    work->setSingleShot(true);
    QObject::connect(work, &QTimer::timeout, this, [this, work] {
        // Clears the field only if it still refers to this timer, so that a newer one is not
        // forgotten.
        if (settleWork == work)
            settleWork = nullptr;
        work->deleteLater();
        settleAfterScrolling();
    });
    settleWork = work;
    work->start(350);
}

void AppDelegate::settleAfterScrolling()
{
    if (following || !scrollView)
        return;
    const double d = liveScrollOffset() - scrollView->visibleTop();
    // Once the scrolling has paused, ending up near the end is enough to follow again: with a font
    // size of 20, within 60 pixels of it. Further away the reader stays where they are.
    if (d <= 3 * fontSize) {
        readerHeadingDown = false;
        setFollowing(true);
        kickScroll();
    }
}

void AppDelegate::resumeIfAtBottom()
{
    if (following || !scrollView)
        return;
    // Acts during the movement and so is stricter than settleAfterScrolling: if the end is at 766,
    // following resumes from 760.
    if (scrollView->visibleTop() >= liveScrollOffset() - 6) {
        readerHeadingDown = false;
        setFollowing(true);
        kickScroll();
    }
}

void AppDelegate::jumpToLive()
{
    // Must come first, because kickScroll does nothing while following is off.
    setFollowing(true);
    kickScroll();
}

void AppDelegate::updatePeek()
{
    if (!livePeek)
        return;
    // The words being spoken come first, then the last entry if it is a spoken line. If the last
    // entry is of another kind, the text shown before stays.
    if (!transcript.partial.isEmpty())
        livePeek->setText(transcript.partial);
    else if (!transcript.entries.isEmpty() && transcript.entries.last().isLine())
        livePeek->setText(transcript.entries.last().text);
}
