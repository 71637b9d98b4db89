// The layout self-test (--selftest): lays the overlay out at several sizes,
// simulates speech and a reader scrolling back, switches click-through and
// screen-share visibility, splits answers into code and prose, checks and
// presses the paste shortcut in a text field, and prints a report.
#include "AppDelegate.h"

#include "GhostPanel.h"
#include "ReaderScrollView.h"
#include "ScreenCapture.h"
#include "TextFormatting.h"

#include <QAbstractTextDocumentLayout>
#include <QAction>
#include <QApplication>
#include <QClipboard>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMenuBar>
#include <QMimeData>
#include <QScrollBar>
#include <QTextDocument>
#include <QTimer>
#include <QWheelEvent>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include <xcb/xcb.h>

namespace {

// Flushes after each line, so the lines already reported are out even if a later step crashes or
// hangs.
void say(const QString& line)
{
    const QByteArray bytes = line.toUtf8() + '\n';
    std::fwrite(bytes.constData(), 1, size_t(bytes.size()), stdout);
    std::fflush(stdout);
}

const char* yesNo(bool value)
{
    return value ? "true" : "false";
}

// Runs the event loop for the given time: layout, timers and delayed work.
void runLoop(double seconds)
{
    // The do-while handles events at least once even for a zero time. Each pass may spend about 5
    // ms, so the wait can run slightly past the requested time.
    QElapsedTimer t;
    t.start();
    const qint64 ms = qint64(seconds * 1000);
    do {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    } while (t.elapsed() < ms);
}

// A key press and release as the window system delivers them. On X11 the
// events are sent to the window's X window, so that they take the path of
// typed keys (shortcuts included); elsewhere they go to the window.
void pressKey(QWidget* window, Qt::Key key, Qt::KeyboardModifiers modifiers)
{
    auto* x11 = qApp->nativeInterface<QNativeInterface::QX11Application>();
    xcb_connection_t* c = x11 ? x11->connection() : nullptr;
    xcb_keycode_t code = 0;
    if (c) {
        // The key code whose first symbol is the key's lower-case letter.
        const xcb_setup_t* setup = xcb_get_setup(c);
        const int count = setup->max_keycode - setup->min_keycode + 1;
        xcb_get_keyboard_mapping_reply_t* map = xcb_get_keyboard_mapping_reply(
            c, xcb_get_keyboard_mapping(c, setup->min_keycode, uint8_t(count)), nullptr);
        if (map) {
            const xcb_keysym_t* syms = xcb_get_keyboard_mapping_keysyms(map);
            const xcb_keysym_t want = xcb_keysym_t(QChar(key).toLower().unicode());
            for (int i = 0; i < count && !code; ++i) {
                if (syms[i * map->keysyms_per_keycode] == want)
                    code = xcb_keycode_t(setup->min_keycode + i);
            }
            std::free(map);
        }
    }
    if (!code) {
        QKeyEvent press(QEvent::KeyPress, key, modifiers, QString(QChar(key).toLower()));
        QKeyEvent release(QEvent::KeyRelease, key, modifiers, QString(QChar(key).toLower()));
        QWidget* target = QApplication::focusWidget() ? QApplication::focusWidget() : window;
        QCoreApplication::sendEvent(target, &press);
        QCoreApplication::sendEvent(target, &release);
        return;
    }
    const xcb_window_t id = xcb_window_t(window->winId());
    xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
    for (const uint8_t type : {uint8_t(XCB_KEY_PRESS), uint8_t(XCB_KEY_RELEASE)}) {
        xcb_key_press_event_t e{};
        e.response_type = type;
        e.detail = code;
        e.time = XCB_CURRENT_TIME;
        e.root = screen ? screen->root : 0;
        e.event = id;
        e.child = XCB_NONE;
        e.same_screen = 1;
        e.state = (modifiers & Qt::ControlModifier) ? uint16_t(XCB_MOD_MASK_CONTROL) : uint16_t(0);
        xcb_send_event(c, 0, id, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char*>(&e));
    }
    xcb_flush(c);
}

// Presses Ctrl+V in a text field of a window of its own and tells whether
// the clipboard's text arrived. A one-line text already on the clipboard is
// used as it is; otherwise a text of our own goes there until the end.
bool pasteArrives()
{
    QClipboard* clipboard = QApplication::clipboard();
    QString words = clipboard->text();
    const bool oneLine = !words.isEmpty() && words.size() < 1000
                      && std::all_of(words.cbegin(), words.cend(), [](QChar c) { return c.isPrint(); });
    QMimeData* saved = nullptr;
    if (!oneLine) {
        saved = new QMimeData;
        if (const QMimeData* was = clipboard->mimeData()) {
            for (const QString& format : was->formats())
                saved->setData(format, was->data(format));
        }
        words = QStringLiteral("Parlora self-test paste");
        clipboard->setText(words);
    }

    QWidget window;
    window.setWindowTitle(QStringLiteral("Parlora self-test"));
    auto* field = new QLineEdit(&window);
    window.resize(320, 60);
    window.show();
    window.activateWindow();
    field->setFocus();
    QElapsedTimer t;
    t.start();
    while (QApplication::focusWidget() != field && t.elapsed() < 3000)
        runLoop(0.02);
    pressKey(&window, Qt::Key_V, Qt::ControlModifier);
    t.restart();
    while (field->text() != words && t.elapsed() < 3000)
        runLoop(0.02);
    const bool arrived = field->text() == words;
    window.hide();
    if (saved)
        clipboard->setMimeData(saved);
    return arrived;
}

} // namespace

void AppDelegate::runSelfTest()
{
    // 1: the sample transcript.
    for (int i = 1; i <= 12; ++i) {
        transcript.addFinal(QStringLiteral("Sample transcript line number %1 for layout verification.").arg(i), i);
        if (i == 6)
            transcript.addSnippet(QStringLiteral("async function handler(event) {\n"
                                                 "\tconst table = process.env.TABLE;\n"
                                                 "    return { statusCode: 200 };\n"
                                                 "}"),
                                  QStringLiteral("handler.js"));
    }
    render();
    if (panel)
        panel->show();

    // 2-4: layout at five sizes.
    say(QStringLiteral("\u2500\u2500 Parlora layout self-test \u2500\u2500"));
    auto check = [this](const char* name, double width, double height) {
        if (!panel || !panel->contentView() || !headerView || !scrollView)
            return false;
        panel->setContentSize(QSize(int(width), int(height)));
        panel->layoutNow();
        // Measured with y growing upward from the content view's bottom.
        const QRect content = panel->contentView()->rect();
        const QRect header = headerView->geometry();
        const QRect scroll = scrollView->geometry();
        const double h = content.height();
        const double headerTop = h - header.y();
        const double headerBottom = h - (header.y() + header.height());
        const double scrollTop = h - scroll.y();
        const double scrollBottom = h - (scroll.y() + scroll.height());
        const double above = h - headerTop;
        const double mid = headerBottom - scrollTop;
        const double below = scrollBottom;
        const bool pass = std::abs(header.width() - content.width()) < 0.5
                       && std::abs(scroll.width() - content.width()) < 0.5 && std::abs(above) < 0.5
                       && std::abs(mid) < 0.5 && std::abs(below) < 0.5;
        say(QString::asprintf("%-16s content %.0fx%.0f | header y=%.0f h=%.0f | scroll h=%.0f | gaps: "
                              "above=%.1f mid=%.1f below=%.1f | %s",
                              name, double(content.width()), double(content.height()), headerBottom,
                              double(header.height()), double(scroll.height()), above, mid, below,
                              pass ? "PASS" : "FAIL"));
        return pass;
    };
    bool allPassed = true;
    allPassed &= check("default", 560, 320);
    allPassed &= check("wide", 900, 400);
    allPassed &= check("tall", 540, 780);
    allPassed &= check("minimum", 540, 140);
    allPassed &= check("very wide", 1400, 240);
    say(allPassed ? QStringLiteral("\u2705 layout adapts at every size") : QStringLiteral("\u274C layout broken"));

    // 5: reader-aware scrolling.
    runScrollTest();

    // 6: click-through.
    say(QStringLiteral("\n\u2500\u2500 click-through \u2500\u2500"));
    if (panel) {
        panel->setContentSize(QSize(520, 320));
        panel->layoutNow();
    }
    toggleClickThrough();
    if (clickThroughTimer) {
        // The test drives the hit test itself.
        clickThroughTimer->stop();
        clickThroughTimer->deleteLater();
        clickThroughTimer = nullptr;
    }
    bool textPasses = false;
    bool headerIgnores = true;
    if (panel) {
        const QRect frame = panel->frameGeometry();
        // 40 points below the middle (over the text), and 12 below the top
        // edge 40 from the right (over the header's buttons).
        updateClickThroughArea(QPoint(frame.center().x(), frame.center().y() + 40));
        textPasses = panel->ignoresMouseEvents();
        updateClickThroughArea(QPoint(frame.right() - 40, frame.top() + 12));
        headerIgnores = panel->ignoresMouseEvents();
    }
    const bool menuOn = clickThroughMenuItem && clickThroughMenuItem->isChecked();
    say(QStringLiteral("clicks pass through the text : ") + yesNo(textPasses));
    say(QStringLiteral("header buttons still work    : ") + yesNo(!headerIgnores));
    say(QStringLiteral("menu shows it as on          : ") + yesNo(menuOn));
    toggleClickThrough();
    const bool offAgain = panel && !panel->ignoresMouseEvents() && !clickThroughTimer;
    say(QStringLiteral("turned off again             : ") + yesNo(offAgain));
    say(textPasses && offAgain && menuOn && !headerIgnores
            ? QStringLiteral("\u2705 click-through can be undone from the window")
            : QStringLiteral("\u274C enabling click-through would lock the user out"));

    // 7: code in answers.
    say(QStringLiteral("\n\u2500\u2500 code in answers \u2500\u2500"));
    const QList<AnswerSegment> first = TextFormatting::answerSegments(
        QStringLiteral("Here:\n```python\ndef f():\n    return 1\n```\nDone."));
    const bool firstOK = first.size() == 3 && first[1].code && first[1].lang == QLatin1String("python")
                      && first[1].text == QLatin1String("def f():\n    return 1");
    const QList<AnswerSegment> second = TextFormatting::answerSegments(QStringLiteral("```js\nconst a = 1"));
    const bool secondOK = !second.isEmpty() && second.last().code;
    say(firstOK && secondOK ? QStringLiteral("\u2705 code blocks keep their indentation")
                            : QStringLiteral("\u274C code blocks are not recognised"));

    // 8: the paste shortcut: the Edit menu has it, and Ctrl+V pressed in a
    // text field brings the clipboard's text.
    say(QStringLiteral("\n\u2500\u2500 paste shortcuts \u2500\u2500"));
    bool pasteFound = false;
    if (QMenuBar* main = mainMenu(); main && !main->actions().isEmpty()) {
        if (QMenu* edit = main->actions().first()->menu()) {
            for (QAction* a : edit->actions()) {
                if (a->data().toByteArray() == "paste" && a->shortcut() == QKeySequence(Qt::CTRL | Qt::Key_V))
                    pasteFound = true;
            }
        }
    }
    say(pasteFound && pasteArrives() ? QStringLiteral("\u2705 Ctrl+V reaches text fields")
                                     : QStringLiteral("\u274C Ctrl+V has no Edit menu to go through"));

    // 9: screen share.
    say(QStringLiteral("\n\u2500\u2500 screen share \u2500\u2500"));
    using Sharing = ScreenCapture::SharingType;
    const bool startHidden = ScreenCapture::sharingType(panel) == Sharing::none;
    toggleScreenShare();
    const bool shows = ScreenCapture::sharingType(panel) == Sharing::readOnly && screenShareMenuItem
                    && screenShareMenuItem->isChecked();
    toggleScreenShare();
    const bool hides = ScreenCapture::sharingType(panel) == Sharing::none && screenShareMenuItem
                    && !screenShareMenuItem->isChecked();
    say(QStringLiteral("starts hidden from sharing   : ") + yesNo(startHidden));
    say(QStringLiteral("switch shows it              : ") + yesNo(shows));
    say(QStringLiteral("switch hides it again        : ") + yesNo(hides));
    say(startHidden && shows && hides ? QStringLiteral("\u2705 screen share switch works")
                                      : QStringLiteral("\u274C screen share switch is broken"));
    if (!ScreenCapture::canExcludeWindows())
        say(QStringLiteral("note: this desktop captures every window; the switch is kept as a setting"));
}

// Streams speech while following, scrolls back while speech goes on, returns to the bottom, then
// nudges the wheel. Each phase starts from the scroll position and following state left by the one
// before, so they cannot be reordered. Existing transcript content is discarded.
void AppDelegate::runScrollTest()
{
    say(QStringLiteral("\n\u2500\u2500 auto-scroll \u2500\u2500"));
    if (panel) {
        panel->setContentSize(QSize(520, 220));
        panel->layoutNow();
    }
    transcript.entries.clear();
    transcript.partial.clear();
    render();
    setFollowing(true);
    runLoop(0.2);

    // How far the end of the text lies below the top of the clear band kept
    // under it; negative when it ends above.
    auto hiddenBelow = [this]() -> double {
        if (!scrollView || !textView)
            return 0;
        QWidget* viewport = scrollView->viewport();
        const double docHeight = textView->document()->documentLayout()->documentSize().height();
        // Mapping to the viewport takes the current scroll offset into account. Example: with a
        // viewport 200 high, an end at 150 and a bottom inset of 60, above is 50 and the result is
        // 10 hidden; an end at 130 gives -10.
        const double end = textView->mapTo(viewport, QPoint(0, 0)).y() + docHeight
                         - TranscriptTextView::insetY;
        const double above = viewport->height() - end;  // text end above the bottom edge
        return scrollView->bottomInset() - above;
    };
    // A turn of the wheel by `amount` lines (positive towards earlier text),
    // delivered as a wheel delivers it: one event a notch of three lines,
    // each seen by onWheel and then scrolled by the scroll view.
    auto wheel = [this](qint32 amount) {
        if (!scrollView)
            return;
        QWidget* viewport = scrollView->viewport();
        const QPoint local(viewport->width() / 2, viewport->height() / 2);
        const qint32 linesPerNotch = 3;
        // The clamp never overshoots, so left reaches exactly 0 for either sign. An amount of 40
        // becomes thirteen notches of 3 lines (angle 120) and one of 1 line (angle 40).
        for (qint32 left = amount; left != 0;) {
            const qint32 lines = std::clamp(left, -linesPerNotch, linesPerNotch);
            left -= lines;
            QWheelEvent event(QPointF(local), QPointF(viewport->mapToGlobal(local)), QPoint(),
                              QPoint(0, lines * 120 / linesPerNotch), Qt::NoButton, Qt::NoModifier,
                              Qt::NoScrollPhase, false);
            // sendEvent delivers before returning, so the event can live on the stack and the
            // notches arrive in order.
            QCoreApplication::sendEvent(viewport, &event);
        }
    };
    auto visibleTop = [this] { return scrollView ? scrollView->visibleTop() : 0.0; };

    // Starts at the lowest value so that the first sample replaces it, even a negative one.
    double maxHidden = -DBL_MAX;
    for (int n = 1; n <= 14; ++n) {
        QStringList words;
        for (int i = 1; i <= 9; ++i) {
            words << QStringLiteral("word%1x%2").arg(n).arg(i);
            // The partial is replaced by the whole line so far, one word longer each time, rather
            // than appended to.
            transcript.partial = Transcript::trimmed(words.join(QLatin1Char(' ')));
            renderLive();
            runLoop(0.01);
            // Samples count only once the view has scrolled; until then the text has not outgrown
            // the window.
            if (visibleTop() > 0)
                maxHidden = std::max(maxHidden, hiddenBelow());
        }
        // The finished line goes in and the partial is cleared before rendering, so the transcript
        // does not hold the same words twice when the view updates.
        transcript.addFinal(words.join(QLatin1Char(' ')), 1000 + n);
        transcript.partial.clear();
        renderAppended();
        runLoop(0.01);
    }
    say(QString::asprintf("most text hidden below window during speech: %.1f pt", maxHidden));
    // With an inset of 60 and at most 10 hidden, 50 is left clear; a zero or negative maximum
    // leaves the full 60.
    const double inset = scrollView ? scrollView->bottomInset() : 0;
    say(QString::asprintf("clear space kept under the text: %.0f pt", inset - (maxHidden > 0 ? maxHidden : 0)));

    for (int k = 1; k <= 4; ++k) {
        transcript.addFinal(QStringLiteral("A longer finished line so there is plenty to read back through, number %1.").arg(k),
                            2000 + k);
        renderAppended();
    }
    runLoop(0.1);
    wheel(40);
    // Lets delayed scrolling settle first, because start is the reference for all the drift
    // measured below.
    runLoop(0.6);
    const double start = visibleTop();

    double maxMoved = 0;
    QStringList words;
    for (int w = 1; w <= 60; ++w) {
        words << QStringLiteral("word%1").arg(w);
        transcript.partial = Transcript::trimmed(QStringLiteral("reader scrolled up ") + words.join(QLatin1Char(' ')));
        renderLive();
        runLoop(0.02);
        // Keeps the largest drift over all 60 updates, so a jump that later corrects itself is
        // still caught.
        maxMoved = std::max(maxMoved, std::abs(visibleTop() - start));
    }
    say(QString::asprintf("reader's position moved while speech continued: %.1f pt", maxMoved));
    // isHidden reports only whether the strip itself was hidden, not whether its parents are on
    // screen. The text must end with the last word streamed by the loop above.
    const bool stripOK = liveStrip && !liveStrip->isHidden() && livePeek
                      && livePeek->text().endsWith(QLatin1String("word60"));
    say(QStringLiteral("strip shows the newest words  : ") + yesNo(stripOK));
    say(QStringLiteral("following paused while reading : ") + yesNo(!following));

    // Far more lines than the text holds, so the view is sure to reach the bottom.
    wheel(-400);
    runLoop(0.2);
    say(QStringLiteral("following resumed at the bottom: ") + yesNo(following));

    wheel(1);
    runLoop(0.15);
    // Following must still be off about 0.15 s after a one-line nudge and back on after the
    // further 0.5 s. Changing the bounce delay means revisiting both waits.
    const bool nudged = following;
    runLoop(0.5);
    const bool bounced = !nudged && following;
    say(QStringLiteral("small nudge bounced back      : ") + yesNo(bounced));

    say(maxHidden < 1 && maxMoved < 1 && stripOK && !nudged && following
            ? QStringLiteral("\u2705 auto-scroll follows speech and respects the reader")
            : QStringLiteral("\u274C auto-scroll is broken"));

    // Leaves an empty transcript with following on, whatever the result, for the steps that come
    // after.
    transcript.entries.clear();
    transcript.partial.clear();
    setFollowing(true);
    render();
}
