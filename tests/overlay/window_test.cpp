// The overlay as a real window on an X server: reader-aware scrolling with
// real wheel events, click-through to a window behind, and a screenshot.
#include "overlay_fixture.h"

#include "ControlWindowController.h"
#include "GhostPanel.h"
#include "ReaderScrollView.h"
#include "TextFormatting.h"
#include "ViewBuilders.h"

#include <QHBoxLayout>
#include <QClipboard>
#include <QGuiApplication>
#include <QImage>
#include <QMessageBox>
#include <QMouseEvent>
#include <QPainter>
#include <QProcess>
#include <QPushButton>
#include <QScrollBar>
#include <QStyle>
#include <QStyleOptionSlider>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextEdit>
#include <QTimer>
#include <QToolTip>
#include <QWheelEvent>
#include <QWindow>

#include <gtest/gtest.h>

#include <xcb/xcb.h>

#include <cstdio>

namespace {

const QRect kFrame(100, 100, 560, 320);

void xdotool(const QStringList& args)
{
    ASSERT_EQ(QProcess::execute(QStringLiteral("xdotool"), args), 0) << qPrintable(args.join(u' '));
}

void moveMouse(const QPoint& p)
{
    xdotool({QStringLiteral("mousemove"), QString::number(p.x()), QString::number(p.y())});
}

// Wheel notches over a point: button 4 scrolls toward older text, 5 newer.
void wheel(const QPoint& at, int button, int notches)
{
    moveMouse(at);
    xdotool({QStringLiteral("click"), QStringLiteral("--repeat"), QString::number(notches),
             QStringLiteral("--delay"), QStringLiteral("30"), QString::number(button)});
}

// A wheel event handed straight to the scroll view.
void sendWheel(AppDelegate& d, int dy, int dx = 0)
{
    QWidget* vp = d.scrollView->viewport();
    const QPoint local(vp->width() / 2, vp->height() / 2);
    QWheelEvent event(QPointF(local), QPointF(vp->mapToGlobal(local)), QPoint(), QPoint(dx, dy),
                      Qt::NoButton, Qt::NoModifier, Qt::NoScrollPhase, false);
    QCoreApplication::sendEvent(vp, &event);
}

void click(const QPoint& at)
{
    moveMouse(at);
    settle(30);
    xdotool({QStringLiteral("click"), QStringLiteral("1")});
}

Overlay showOverlay()
{
    Overlay d = makeOverlay({QStringLiteral("--selftest")});
    d->panel->setGeometry(kFrame);
    d->panel->show();
    EXPECT_TRUE(waitFor([&] { return d->panel->isVisible() && d->panel->windowHandle()->isExposed(); }));
    settle(100);
    return d;
}

// Where on screen the text at a document position is drawn.
int screenY(AppDelegate& d, int position)
{
    QTextCursor c(d.textView->document());
    c.setPosition(position);
    return d.textView->viewport()->mapToGlobal(d.textView->cursorRect(c).topLeft()).y();
}

// The document position drawn at the middle of the visible text.
int positionAtMiddle(AppDelegate& d)
{
    QWidget* vp = d.scrollView->viewport();
    const QPoint middle = d.textView->viewport()->mapFrom(vp, QPoint(vp->width() / 2, vp->height() / 2));
    return d.textView->cursorForPosition(middle).position();
}

QString blockTextAt(AppDelegate& d, int position)
{
    return d.textView->document()->findBlock(position).text();
}

QPoint textPoint(AppDelegate& d)
{
    QWidget* vp = d.scrollView->viewport();
    return vp->mapToGlobal(QPoint(vp->width() / 2, vp->height() / 2));
}

void addLines(AppDelegate& d, int from, int count)
{
    for (int i = from; i < from + count; ++i)
        d.transcript.addFinal(QStringLiteral("Line %1 of the meeting, with a few words to read.").arg(i), i);
}

} // namespace

TEST(OverlayWindow_reader, ReaderScrolledBackIsNotMovedAndFollowsAgainAtTheBottom)
{
    Overlay d = showOverlay();
    addLines(*d, 1, 60);
    d->render();
    settle(50);
    ASSERT_TRUE(d->following);
    EXPECT_NEAR(d->scrollView->visibleTop(), d->liveScrollOffset(), 0.5);
    EXPECT_GT(d->liveScrollOffset(), 500);
    EXPECT_FALSE(d->liveStrip->isVisible());

    // While following, new lines keep the newest words at the bottom.
    d->transcript.addFinal(QStringLiteral("Newest line while following."), 61);
    d->renderAppended();
    settle(30);
    EXPECT_NEAR(d->scrollView->visibleTop(), d->liveScrollOffset(), 0.5);

    wheel(textPoint(*d), 4, 4);
    ASSERT_TRUE(waitFor([&] { return !d->following; }));
    settle(200);
    EXPECT_TRUE(d->liveStrip->isVisible());
    const qreal top = d->scrollView->visibleTop();
    EXPECT_GT(d->liveScrollOffset() - top, 3 * d->fontSize);
    const int anchor = positionAtMiddle(*d);
    const QString anchorText = blockTextAt(*d, anchor);
    const int anchorY = screenY(*d, anchor);

    // Finals and partial words arrive: the reader's text stays put.
    for (int i = 0; i < 5; ++i) {
        d->transcript.partial = QStringLiteral("and then we spoke about item %1").arg(i);
        d->renderLive();
        settle(20);
        d->transcript.addFinal(QStringLiteral("Finished sentence %1.").arg(i), 100 + i);
        d->renderAppended();
        settle(20);
    }
    d->transcript.partial = QStringLiteral("still speaking now");
    d->renderLive();
    settle(500); // past the settle delay: a long look back stays
    EXPECT_FALSE(d->following);
    EXPECT_EQ(d->scrollView->visibleTop(), top);
    EXPECT_EQ(positionAtMiddle(*d), anchor);
    EXPECT_EQ(blockTextAt(*d, anchor), anchorText);
    EXPECT_EQ(screenY(*d, anchor), anchorY);
    EXPECT_TRUE(d->liveStrip->isVisible());
    EXPECT_EQ(d->livePeek->text(), QStringLiteral("still speaking now"));

    // Heading down to the bottom follows again at once: these wheel events
    // are delivered without the event loop, so no settle check can run.
    for (int i = 0; i < 40 && !d->following; ++i)
        sendWheel(*d, -120);
    EXPECT_TRUE(d->following);
    EXPECT_TRUE(d->settleWork && d->settleWork->isActive());
    settle(50);
    EXPECT_FALSE(d->liveStrip->isVisible());
    // Wheel steps past the end may overshoot a little; the next words snap back.
    d->transcript.partial = QStringLiteral("following again");
    d->renderLive();
    EXPECT_NEAR(d->scrollView->visibleTop(), d->liveScrollOffset(), 0.5);

    // A nudge of one notch toward older text bounces back once scrolling stops.
    wheel(textPoint(*d), 4, 1);
    ASSERT_TRUE(waitFor([&] { return !d->following; }));
    EXPECT_TRUE(d->liveStrip->isVisible());
    ASSERT_TRUE(waitFor([&] { return d->following; }));
    EXPECT_NEAR(d->scrollView->visibleTop(), d->liveScrollOffset(), 0.5);
    EXPECT_FALSE(d->liveStrip->isVisible());

    // A horizontal wheel only re-arms the settle check.
    const qreal before = d->scrollView->visibleTop();
    sendWheel(*d, 0, 120);
    EXPECT_TRUE(d->following);
    EXPECT_EQ(d->scrollView->visibleTop(), before);
    EXPECT_TRUE(d->settleWork && d->settleWork->isActive());

    // The live button jumps back from far up.
    wheel(textPoint(*d), 4, 6);
    ASSERT_TRUE(waitFor([&] { return !d->following; }));
    auto* live = d->liveStrip->findChild<QPushButton*>();
    ASSERT_TRUE(live);
    click(live->mapToGlobal(live->rect().center()));
    ASSERT_TRUE(waitFor([&] { return d->following; }));
    EXPECT_NEAR(d->scrollView->visibleTop(), d->liveScrollOffset(), 0.5);
    EXPECT_FALSE(d->liveStrip->isVisible());

    // Resizing the overlay and changing the text size keep a following view
    // on the newest words.
    d->panel->resize(700, 480);
    settle(100);
    EXPECT_NEAR(d->scrollView->visibleTop(), d->liveScrollOffset(), 0.5);
    d->biggerFont();
    settle(100);
    EXPECT_NEAR(d->scrollView->visibleTop(), d->liveScrollOffset(), 0.5);
    d->panel->resize(kFrame.size());
    settle(100);

    // Dragging the scroller stops following when the drag begins; a long
    // drag back stays after it ends.
    QScrollBar* bar = d->scrollView->verticalScrollBar();
    ASSERT_TRUE(bar->isVisible());
    QStyleOptionSlider option;
    option.initFrom(bar);
    option.orientation = Qt::Vertical;
    option.minimum = bar->minimum();
    option.maximum = bar->maximum();
    option.sliderPosition = bar->sliderPosition();
    option.sliderValue = bar->value();
    option.pageStep = bar->pageStep();
    option.singleStep = bar->singleStep();
    const QRect handle = bar->style()->subControlRect(QStyle::CC_ScrollBar, &option, QStyle::SC_ScrollBarSlider, bar);
    const QPoint grip = bar->mapToGlobal(handle.center());
    moveMouse(grip);
    settle(30);
    xdotool({QStringLiteral("mousedown"), QStringLiteral("1")});
    xdotool({QStringLiteral("mousemove"), QString::number(grip.x()), QString::number(grip.y() - 120)});
    ASSERT_TRUE(waitFor([&] { return !d->following; }));
    xdotool({QStringLiteral("mouseup"), QStringLiteral("1")});
    settle(600);
    EXPECT_FALSE(d->following);
    EXPECT_GT(d->liveScrollOffset() - d->scrollView->visibleTop(), 3 * d->fontSize);
    EXPECT_TRUE(d->liveStrip->isVisible());
}

TEST(OverlayWindow_reader, EntryPastTheCapKeepsTheReadersWordsInPlace)
{
    Overlay d = showOverlay();
    addLines(*d, 1, Transcript::maxEntries);
    d->render();
    settle(50);
    wheel(textPoint(*d), 4, 6);
    ASSERT_TRUE(waitFor([&] { return !d->following; }));
    settle(450);
    ASSERT_FALSE(d->following);
    const int anchor = positionAtMiddle(*d);
    const QString anchorText = blockTextAt(*d, anchor);
    const int anchorY = screenY(*d, anchor);
    const int firstLength = d->entryLengths.first();
    const qreal top = d->scrollView->visibleTop();

    d->transcript.addFinal(QStringLiteral("The 801st line."), 5000);
    d->renderAppended();
    settle(50);
    ASSERT_EQ(d->transcript.entries.size(), Transcript::maxEntries);
    EXPECT_TRUE(d->textView->document()->begin().text().startsWith(QStringLiteral("Line 2 of")));
    // Same words at the same place on screen, one entry further up the storage.
    EXPECT_EQ(blockTextAt(*d, anchor - firstLength), anchorText);
    EXPECT_NEAR(screenY(*d, anchor - firstLength), anchorY, 1);
    EXPECT_LT(d->scrollView->visibleTop(), top);
    EXPECT_FALSE(d->following);
}

namespace {

// A plain window that counts the clicks it receives.
class ClickRecorder : public QWidget {
public:
    int presses = 0;

protected:
    void mousePressEvent(QMouseEvent*) override { ++presses; }
    void paintEvent(QPaintEvent*) override { QPainter(this).fillRect(rect(), QColor(200, 200, 220)); }
};

QPushButton* headerButton(AppDelegate& d, const QString& title)
{
    for (QPushButton* b : d.headerView->findChildren<QPushButton*>())
        if (b->text() == title)
            return b;
    return nullptr;
}

} // namespace

TEST(OverlayWindow_clickthrough, ClicksOverTheTextReachTheWindowBehind)
{
    ClickRecorder behind;
    behind.setGeometry(kFrame);
    behind.show();
    ASSERT_TRUE(waitFor([&] { return behind.windowHandle() && behind.windowHandle()->isExposed(); }));
    Overlay d = showOverlay();
    addLines(*d, 1, 5);
    d->render();
    d->panel->raise();
    settle(100);

    // The overlay is on every desktop.
    QProcess xprop;
    xprop.start(QStringLiteral("xprop"), {QStringLiteral("-id"), QString::number(d->panel->winId()),
                                          QStringLiteral("_NET_WM_DESKTOP")});
    ASSERT_TRUE(xprop.waitForFinished(10000));
    EXPECT_TRUE(xprop.readAllStandardOutput().contains("= 4294967295"));
    // Above other windows, a utility window, never taking the input focus.
    xprop.start(QStringLiteral("xprop"), {QStringLiteral("-id"), QString::number(d->panel->winId()),
                                          QStringLiteral("_NET_WM_STATE"), QStringLiteral("_NET_WM_WINDOW_TYPE"),
                                          QStringLiteral("WM_HINTS")});
    ASSERT_TRUE(xprop.waitForFinished(10000));
    const QByteArray props = xprop.readAllStandardOutput();
    EXPECT_TRUE(props.contains("_NET_WM_STATE_ABOVE")) << props.constData();
    EXPECT_TRUE(props.contains("_NET_WM_WINDOW_TYPE_UTILITY")) << props.constData();
    EXPECT_TRUE(props.contains("accepts input or input focus: False")) << props.constData();

    // Without click-through the overlay takes the click.
    click(textPoint(*d));
    settle(200);
    EXPECT_EQ(behind.presses, 0);

    d->toggleClickThrough();
    moveMouse(textPoint(*d));
    ASSERT_TRUE(waitFor([&] { return d->panel->ignoresMouseEvents(); }));
    click(textPoint(*d));
    ASSERT_TRUE(waitFor([&] { return behind.presses == 1; }));

    // The header still works: A+ over the header makes the text larger.
    QPushButton* larger = headerButton(*d, QStringLiteral("A+"));
    ASSERT_TRUE(larger);
    const double size = d->fontSize;
    moveMouse(larger->mapToGlobal(larger->rect().center()));
    ASSERT_TRUE(waitFor([&] { return !d->panel->ignoresMouseEvents(); }));
    click(larger->mapToGlobal(larger->rect().center()));
    ASSERT_TRUE(waitFor([&] { return d->fontSize == size + 2; }));
    EXPECT_EQ(behind.presses, 1);

    // The eye button turns it off; clicks over the text stay with the overlay.
    QPushButton* eye = headerButton(*d, QStringLiteral("\U0001F441"));
    ASSERT_TRUE(eye);
    click(eye->mapToGlobal(eye->rect().center()));
    ASSERT_TRUE(waitFor([&] { return !d->clickThrough; }));
    EXPECT_EQ(d->statusLabel->text(), QStringLiteral("Click-through OFF"));
    click(textPoint(*d));
    settle(300);
    EXPECT_EQ(behind.presses, 1);
    EXPECT_FALSE(d->panel->ignoresMouseEvents());
}

// Click-through on and off, then a larger overlay: its whole area takes
// clicks again, also below and beside its old size.
TEST(OverlayWindow_clickthrough, AfterClickThroughTheResizedOverlayTakesClicksEverywhere)
{
    const QRect larger(kFrame.topLeft(), QSize(900, 600));
    ClickRecorder behind;
    behind.setGeometry(larger);
    behind.show();
    ASSERT_TRUE(waitFor([&] { return behind.windowHandle() && behind.windowHandle()->isExposed(); }));
    Overlay d = showOverlay();
    d->panel->raise();
    moveMouse(textPoint(*d));
    d->toggleClickThrough();
    ASSERT_TRUE(d->panel->ignoresMouseEvents());
    d->toggleClickThrough();
    ASSERT_FALSE(d->panel->ignoresMouseEvents());

    d->panel->setGeometry(larger);
    ASSERT_TRUE(waitFor([&] { return d->panel->geometry() == larger && d->scrollView->viewport()->width() > 800; }));
    settle(200);
    const QPoint inside[] = {
        larger.topLeft() + QPoint(450, 500),  // below the old bottom
        larger.topLeft() + QPoint(800, 200),  // right of the old edge
        larger.bottomRight() - QPoint(4, 4),  // the resize grip
    };
    for (const QPoint& p : inside) {
        SCOPED_TRACE(QStringLiteral("%1,%2").arg(p.x()).arg(p.y()).toStdString());
        click(p);
        settle(200);
        EXPECT_EQ(behind.presses, 0);
    }
}

namespace {

// The window that has the X input focus.
QString focusedWindow()
{
    QProcess run;
    run.start(QStringLiteral("xdotool"), {QStringLiteral("getwindowfocus")});
    run.waitForFinished(10000);
    return QString::fromLatin1(run.readAllStandardOutput()).trimmed();
}

} // namespace

// The overlay is never the active window, yet its header buttons show their
// tooltips when the pointer rests on them.
TEST(OverlayWindow_tooltip, HeaderButtonShowsItsTooltipOnHover)
{
    // Another window holds the focus, as the user's app does.
    ClickRecorder other;
    other.setGeometry(QRect(700, 100, 300, 200));
    other.show();
    ASSERT_TRUE(waitFor([&] { return other.windowHandle() && other.windowHandle()->isExposed(); }));
    other.activateWindow();
    ASSERT_TRUE(waitFor([&] { return focusedWindow() == QString::number(other.winId()); }));
    Overlay d = showOverlay();
    for (const QString& title : {QStringLiteral("A+"), QStringLiteral("\u2715")}) {
        SCOPED_TRACE(title.toStdString());
        QPushButton* button = headerButton(*d, title);
        ASSERT_TRUE(button);
        moveMouse(QPoint(5, 780));
        settle(100);
        moveMouse(button->mapToGlobal(button->rect().center()));
        EXPECT_TRUE(waitFor([&] { return QToolTip::isVisible() && QToolTip::text() == button->toolTip(); }, 10000))
            << "shown: " << QToolTip::isVisible() << " " << QToolTip::text().toStdString();
        EXPECT_FALSE(d->panel->isActiveWindow());
        QToolTip::hideText();
    }
}

// Showing the overlay and new text leave the keyboard focus where it was; a
// click into the text gives it the focus, and Ctrl+C copies the selection.
TEST(OverlayWindow_focus, TakesFocusOnlyWhenClickedAndCopiesTheSelection)
{
    ClickRecorder other;
    other.setGeometry(QRect(700, 100, 300, 200));
    other.show();
    ASSERT_TRUE(waitFor([&] { return other.windowHandle() && other.windowHandle()->isExposed(); }));
    other.activateWindow();
    const QString otherId = QString::number(other.winId());
    ASSERT_TRUE(waitFor([&] { return focusedWindow() == otherId; })) << focusedWindow().toStdString();

    Overlay d = showOverlay();
    addLines(*d, 1, 3);
    d->render();
    d->transcript.partial = QStringLiteral("words still arriving");
    d->renderLive();
    d->transcript.addFinal(QStringLiteral("Copy these words please."), 4);
    d->renderAppended();
    d->panel->raise();
    settle(500);
    EXPECT_EQ(focusedWindow(), otherId);
    EXPECT_FALSE(d->panel->isActiveWindow());

    // Drag across the newest line to select it, then copy.
    QTextCursor c(d->textView->document());
    c.setPosition(d->liveStart - QStringLiteral("Copy these words please.\n\n").size());
    const QRect first = d->textView->cursorRect(c);
    QWidget* vp = d->textView->viewport();
    const QPoint from = vp->mapToGlobal(QPoint(first.left() + 1, first.center().y()));
    const QPoint to = vp->mapToGlobal(QPoint(vp->width() - 20, first.center().y()));
    moveMouse(from);
    settle(50);
    xdotool({QStringLiteral("mousedown"), QStringLiteral("1")});
    settle(50);
    moveMouse((from + to) / 2);
    settle(50);
    moveMouse(to);
    settle(50);
    xdotool({QStringLiteral("mouseup"), QStringLiteral("1")});
    const QString panelId = QString::number(d->panel->winId());
    ASSERT_TRUE(waitFor([&] { return focusedWindow() == panelId && d->panel->isActiveWindow(); }))
        << "focus: " << focusedWindow().toStdString();
    ASSERT_TRUE(d->textView->textCursor().hasSelection());
    const QString selected = d->textView->textCursor().selectedText();
    EXPECT_TRUE(selected.startsWith(QStringLiteral("Copy these words"))) << selected.toStdString();

    QGuiApplication::clipboard()->clear();
    xdotool({QStringLiteral("key"), QStringLiteral("ctrl+c")});
    EXPECT_TRUE(waitFor([&] { return QGuiApplication::clipboard()->text() == selected; }))
        << "clipboard: " << QGuiApplication::clipboard()->text().toStdString();

    // Focus given back to the other window: new text does not take it again.
    other.activateWindow();
    ASSERT_TRUE(waitFor([&] { return focusedWindow() == otherId; }));
    d->transcript.addFinal(QStringLiteral("More words."), 5);
    d->renderAppended();
    d->panel->hide();
    settle(100);
    d->panel->show();
    settle(500);
    EXPECT_EQ(focusedWindow(), otherId);
}

namespace {

void fillSample(AppDelegate& d)
{
    d.transcript.addFinal(QStringLiteral("Good morning everyone, let's look at the quarterly numbers."), 1);
    d.renderAppended();
    d.transcript.addSnippet(QStringLiteral("async function handler(event) {\n\tconst table = process.env.TABLE;\n"
                                           "    return { statusCode: 200 };\n}"),
                            QStringLiteral("handler.js"));
    d.renderAppended();
    d.hubDidReceiveNotice(QStringLiteral("Auto AI can't answer on this computer: no language model is "
                                         "configured, and no key for Gemini was given."));
    d.transcript.upsertAI(7, QStringLiteral("How do I read a DynamoDB table?"),
                          QStringLiteral("Use the SDK:\n```python\nimport boto3\n"
                                         "table = boto3.resource('dynamodb').Table('t')\n```\nThen call scan()."),
                          QStringLiteral("streaming"));
    d.renderAppended();
    d.transcript.partial = QStringLiteral("and the next thing we");
    d.renderLive();
}

// The overlay over a light, busy backdrop that shows the translucency and
// the outline; answers the overlay's own picture.
QImage saveShot(AppDelegate& d, const QString& name)
{
    const QImage shot = d.panel->grab().toImage().convertToFormat(QImage::Format_ARGB32);
    const qreal dpr = shot.devicePixelRatio();
    QImage canvas(shot.size() + QSize(40, 40) * dpr, QImage::Format_ARGB32);
    canvas.setDevicePixelRatio(dpr);
    {
        QPainter p(&canvas);
        for (int y = 0; y < canvas.height() / dpr; y += 20)
            for (int x = 0; x < canvas.width() / dpr; x += 20)
                p.fillRect(x, y, 20, 20, ((x + y) / 20) % 2 ? QColor(235, 235, 235) : QColor(200, 215, 240));
        p.drawImage(20, 20, shot);
    }
    const QString dir = qEnvironmentVariable("OVERLAY_SHOT_DIR", QStringLiteral("."));
    const QString path = dir + QStringLiteral("/") + name;
    EXPECT_TRUE(canvas.save(path));
    std::printf("overlay screenshot: %s\n", qPrintable(path));
    return shot;
}

} // namespace

TEST(OverlayWindow_screenshot, SampleTranscript)
{
    Overlay d = showOverlay();
    fillSample(*d);
    d->panel->setContentSize(QSize(560, 420));
    settle(300);
    const QImage shot = saveShot(*d, QStringLiteral("overlay-sample.png"));

    // Over the partial words: white fill inside black outlines.
    QTextCursor c(d->textView->document());
    c.setPosition(d->liveStart);
    const QRect caret = d->textView->cursorRect(c);
    const qreal dpr = shot.devicePixelRatio();
    const QPoint origin = d->textView->viewport()->mapTo(d->panel, caret.topLeft()) * dpr;
    int white = 0, black = 0;
    for (int y = origin.y(); y < origin.y() + caret.height() * dpr && y < shot.height(); ++y)
        for (int x = origin.x(); x < origin.x() + 200 * dpr && x < shot.width(); ++x) {
            const QColor px = shot.pixelColor(x, y);
            if (px.alpha() == 255 && px.red() > 240 && px.green() > 240 && px.blue() > 240)
                ++white;
            if (px.alpha() == 255 && px.red() < 25 && px.green() < 25 && px.blue() < 25)
                ++black;
        }
    EXPECT_GT(white, 150);
    EXPECT_GT(black, 150);

    // The smallest and the largest text sizes.
    for (int i = 0; i < 8; ++i)
        d->smallerFont();
    settle(200);
    saveShot(*d, QStringLiteral("overlay-sample-size10.png"));
    for (int i = 0; i < 20; ++i)
        d->biggerFont();
    d->panel->setContentSize(QSize(900, 600));
    settle(200);
    saveShot(*d, QStringLiteral("overlay-sample-size48.png"));
}

// The header after read-aloud is turned on: the buttons where they were,
// every control at its full size, side by side, and the status line long
// enough for the click-through text.
TEST(OverlayWindow_header, ReadAloudOnKeepsTheHeaderLaidOut)
{
    Overlay d = showOverlay();
    QWidget* row = d->readAloudButton->parentWidget();
    const QList<QPushButton*> buttons = row->findChildren<QPushButton*>(Qt::FindDirectChildrenOnly);
    ASSERT_EQ(buttons.size(), 10);
    const auto onScreen = [&] {
        QList<QRect> places;
        for (QPushButton* b : buttons)
            places << QRect(b->mapToGlobal(QPoint(0, 0)), b->size());
        return places;
    };
    const QList<QRect> before = onScreen();
    d->toggleReadAloud();
    ASSERT_TRUE(d->readAloudVolume->isVisible());
    settle(200);
    saveShot(*d, QStringLiteral("overlay-header-readaloud.png"));
    // The slider moves no button: a click aimed at one still lands on it.
    EXPECT_EQ(onScreen(), before);
    QList<QWidget*> controls;
    for (QWidget* w : d->readAloudButton->parentWidget()->findChildren<QWidget*>(Qt::FindDirectChildrenOnly))
        if (w->isVisible())
            controls << w;
    std::sort(controls.begin(), controls.end(), [](QWidget* a, QWidget* b) { return a->x() < b->x(); });
    ASSERT_EQ(controls.size(), 11);
    for (int i = 0; i < controls.size(); ++i) {
        QWidget* w = controls[i];
        const QRect r(w->mapTo(d->headerView, QPoint(0, 0)), w->size());
        SCOPED_TRACE(w->toolTip().toStdString());
        EXPECT_GE(w->width(), std::min(w->sizeHint().width(), w->maximumWidth()));
        EXPECT_TRUE(d->headerView->rect().contains(r));
        if (i > 0)
            EXPECT_GE(r.left(), controls[i - 1]->mapTo(d->headerView, QPoint(controls[i - 1]->width(), 0)).x());
    }
    // Beside the slider the status is cut, and the header shows it whole.
    const QString text = QStringLiteral("Click-through ON \u2014 click \U0001F441 here to turn off");
    d->toggleClickThrough();
    EXPECT_EQ(d->statusLabel->text(), text);
    EXPECT_EQ(d->headerView->toolTip(), text);
    d->toggleClickThrough();

    // At the default width, read-aloud off: the status line reads in full.
    d->toggleReadAloud();
    d->toggleClickThrough();
    settle(100);
    saveShot(*d, QStringLiteral("overlay-header-clickthrough.png"));
    auto* status = static_cast<ElidingLabel*>(d->statusLabel);
    EXPECT_FALSE(status->isCut());
    EXPECT_TRUE(d->headerView->toolTip().isEmpty());
    QWidget* stack = d->readAloudButton->parentWidget();
    EXPECT_LE(status->geometry().right(), stack->geometry().left() - 8);
    d->toggleClickThrough();
}

namespace {

// The brightest text pixel of the button as drawn.
int brightest(QPushButton* button)
{
    const QImage image = button->grab().toImage();
    int most = 0;
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x)
            most = std::max(most, qGray(image.pixel(x, y)));
    return most;
}

} // namespace

// A disabled header button looks disabled.
TEST(OverlayWindow_header, ADisabledButtonIsDimmed)
{
    Overlay d = showOverlay();
    const int enabled = brightest(d->engineButton);
    d->engineButton->setEnabled(false);
    settle(50);
    const int disabled = brightest(d->engineButton);
    EXPECT_LT(disabled, enabled - 60) << enabled << " " << disabled;
}

namespace {

// Takes or gives up the selection a compositing manager owns on screen 0.
void ownCompositorSelection(QWidget* owner, bool own)
{
    auto* x11 = qApp->nativeInterface<QNativeInterface::QX11Application>();
    ASSERT_TRUE(x11);
    xcb_connection_t* c = x11->connection();
    const char name[] = "_NET_WM_CM_S0";
    xcb_intern_atom_reply_t* a =
        xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, sizeof name - 1, name), nullptr);
    ASSERT_TRUE(a);
    xcb_set_selection_owner(c, own ? xcb_window_t(owner->winId()) : XCB_WINDOW_NONE, a->atom,
                            XCB_CURRENT_TIME);
    free(a);
    xcb_flush(c);
}

} // namespace

// Where no compositor runs, the first change of the background strength
// says on the overlay that the background stays solid; it is said once.
TEST(OverlayWindow_header, ABackgroundThatCannotFadeIsSaidOnce)
{
    const QString solid =
        QStringLiteral("Background stays solid \u2014 this desktop can't fade it");
    for (const bool compositor : {false, true}) {
        SCOPED_TRACE(compositor ? "a compositor runs" : "no compositor");
        Overlay d = showOverlay();
        QWidget owner;
        owner.winId();
        ownCompositorSelection(&owner, compositor);
        const double before = d->backgroundOpacity;
        d->cycleOpacity();
        EXPECT_NE(d->backgroundOpacity, before);
        EXPECT_EQ(d->statusLabel->text() == solid, !compositor) << qPrintable(d->statusLabel->text());
        d->setStatusLine(QStringLiteral("Listening"), std::nullopt);
        d->cycleOpacity();
        EXPECT_EQ(d->statusLabel->text(), QStringLiteral("Listening"));
        ownCompositorSelection(&owner, false);
    }
}

namespace {

QByteArray netWmState(QWidget* w)
{
    // The platform window's own id: a changed stacking hint re-creates it.
    QProcess xprop;
    xprop.start(QStringLiteral("xprop"), {QStringLiteral("-id"), QString::number(w->windowHandle()->winId()),
                                          QStringLiteral("_NET_WM_STATE")});
    EXPECT_TRUE(xprop.waitForFinished(10000));
    return xprop.readAllStandardOutput();
}

} // namespace

// An alert opens above the overlay, which floats above other windows.
TEST(OverlayWindow_placement, AlertsAreKeptAboveTheOverlay)
{
    Overlay d = showOverlay();
    for (QWidget* parent : {static_cast<QWidget*>(nullptr), static_cast<QWidget*>(d->panel)}) {
        QMessageBox alert(parent);
        alert.setText(QStringLiteral("Something to read"));
        alert.open();
        ASSERT_TRUE(waitFor([&] { return alert.windowHandle() && alert.windowHandle()->isExposed(); }));
        EXPECT_TRUE(netWmState(&alert).contains("_NET_WM_STATE_ABOVE")) << netWmState(&alert).constData();
        alert.close();
    }
}

// Shown the first time at sign-in, the overlay keeps clear of the control
// window, near the screen's corner or centred on this 1280x800 screen (where
// the control window makes room); a saved frame is kept as it is.
TEST(OverlayWindow_placement, FirstShownTheOverlayLeavesTheControlWindowFree)
{
    for (const bool centred : {false, true}) {
        SCOPED_TRACE(centred ? "centred" : "near the corner");
        Overlay d = makeOverlay();
        d->control = std::make_shared<ControlWindowController>();
        QWidget* window = d->control->window;
        d->control->show();
        QRect where(QPoint(0, 0), window->frameGeometry().size());
        where.moveCenter(window->screen()->availableGeometry().center());
        const QPoint at = centred ? where.topLeft() : QPoint(20, 40);
        window->move(at);
        ASSERT_TRUE(waitFor([&] { return window->windowHandle()->isExposed() && window->pos() == at; }));
        ASSERT_TRUE(d->panel->geometry().intersects(window->frameGeometry()));
        AccountState signedIn;
        signedIn.signedIn = true;
        d->hubDidReceiveAccount(signedIn);
        ASSERT_TRUE(waitFor([&] { return d->panel->isVisible(); }));
        settle(100);
        EXPECT_FALSE(d->panel->frameGeometry().intersects(window->frameGeometry()))
            << d->panel->frameGeometry().x() << "," << d->panel->frameGeometry().y();
        const QRect screen = d->panel->screen()->availableGeometry();
        EXPECT_TRUE(screen.contains(d->panel->frameGeometry()));
        EXPECT_TRUE(screen.contains(window->frameGeometry()));
        EXPECT_EQ(window->pos() != at, centred) << window->pos().x() << "," << window->pos().y();

        // Moved by the user onto the control window, it stays there next time.
        d->panel->hide();
        d->panel->move(window->pos());
        const QPoint chosen = d->panel->pos();
        d->showWindow();
        settle(100);
        EXPECT_EQ(d->panel->pos(), chosen);
        d->control.reset();
    }
}

int main(int argc, char** argv)
{
    QApplication app(argc, argv);
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
