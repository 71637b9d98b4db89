// The overlay's text storage after every render operation, and its commands,
// on a real (offscreen) widget tree.
#include "overlay_fixture.h"

#include "ControlWindowController.h"
#include "GhostPanel.h"
#include "ViewBuilders.h"
#include "ReaderScrollView.h"
#include "ScreenCapture.h"
#include "TextFormatting.h"

#include <QAbstractTextDocumentLayout>
#include <QAction>
#include <QElapsedTimer>
#include <QTextLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QRandomGenerator>
#include <QScreen>
#include <QSettings>
#include <QSlider>
#include <QSystemTrayIcon>
#include <QTextBlock>
#include <QTextDocument>
#include <QTextEdit>
#include <QTimer>

#include <gtest/gtest.h>

#include <cstdio>
#include <ctime>
#include <limits>

namespace {

const QString kCannotHide =
    QStringLiteral("Still visible in screen share \u2014 this desktop can't hide windows");

void clearSettings()
{
    QSettings(QStringLiteral("Parlora"), QStringLiteral("Parlora")).clear();
}

// The storage form of styled text: line feeds become block separators and
// a carriage return before a line feed goes, as the document stores them;
// with the paragraph kind of every stored character.
void appendStored(const StyledText& t, QString& text, QList<ParagraphKind>& kinds)
{
    for (qsizetype i = 0; i < t.text.size(); ++i) {
        const QChar c = t.text.at(i);
        if (c == u'\r' && i + 1 < t.text.size() && t.text.at(i + 1) == u'\n')
            continue;
        const StyledRun* run = t.runAt(int(i));
        kinds.append(run ? run->paragraph : ParagraphKind::plain);
        text.append(c == u'\n' || c == u'\r' ? QChar(QChar::ParagraphSeparator) : c);
    }
}

// Checks the bookkeeping and the whole storage against the transcript.
void expectInStep(AppDelegate& d)
{
    QTextDocument* doc = d.textView->document();
    ASSERT_EQ(d.entryLengths.size(), d.transcript.entries.size());
    int sum = 0;
    QString expected;
    QList<ParagraphKind> kinds;
    for (qsizetype i = 0; i < d.transcript.entries.size(); ++i) {
        const int before = int(expected.size());
        appendStored(TextFormatting::textFor(d.transcript.entries[i], d.fontSize), expected, kinds);
        ASSERT_EQ(d.entryLengths[i], int(expected.size()) - before) << "entry " << i;
        sum += d.entryLengths[i];
    }
    ASSERT_EQ(d.liveStart, sum);
    appendStored(TextFormatting::liveText(d.transcript.partial, !d.transcript.entries.isEmpty(),
                                          d.fontSize, d.currentAppMode),
                 expected, kinds);
    ASSERT_EQ(TextFormatting::storageLength(doc), int(expected.size()));
    ASSERT_EQ(doc->toRawText(), expected);
    for (QTextBlock b = doc->begin(); b.isValid(); b = b.next()) {
        const ParagraphKind want = b.position() < kinds.size() ? kinds[b.position()] : ParagraphKind::plain;
        ASSERT_EQ(b.blockFormat().intProperty(TextFormatting::paragraphProperty), int(want))
            << "block at " << b.position();
    }
}

// The paragraph positions kept up to date edit by edit equal those of a
// layout made from scratch.
void expectLayoutAsFresh(AppDelegate& d)
{
    QTextDocument* doc = d.textView->document();
    QAbstractTextDocumentLayout* layout = doc->documentLayout();
    QList<QRectF> incremental;
    for (QTextBlock b = doc->begin(); b.isValid(); b = b.next())
        incremental << layout->blockBoundingRect(b);
    const QSizeF size = layout->documentSize();
    const qreal width = doc->textWidth();
    doc->setTextWidth(width + 1);
    doc->setTextWidth(width);
    int i = 0;
    for (QTextBlock b = doc->begin(); b.isValid(); b = b.next(), ++i)
        ASSERT_EQ(layout->blockBoundingRect(b), incremental[i]) << "block " << i;
    ASSERT_EQ(layout->documentSize(), size);
}

QString randomWords(QRandomGenerator& rng)
{
    static const QStringList words = {
        QStringLiteral("alpha"), QStringLiteral("budget"), QStringLiteral("\U0001F389"),
        QStringLiteral("caf\u00E9"), QStringLiteral("\u6771\u4EAC"), QStringLiteral("e\u0301"),
        QStringLiteral("\U0001D4B3x"), QStringLiteral("Q3"), QStringLiteral("numbers"),
        QStringLiteral("\U0001F44D\U0001F3FD"),
    };
    QStringList out;
    const int n = 1 + rng.bounded(8);
    for (int i = 0; i < n; ++i)
        out << words[rng.bounded(words.size())];
    return out.join(u' ');
}

QList<QWidget*> headerControls(AppDelegate& d)
{
    QList<QWidget*> out;
    for (QHBoxLayout* row : d.headerView->findChildren<QHBoxLayout*>())
        for (int i = 0; i < row->count(); ++i)
            if (QWidget* w = row->itemAt(i)->widget())
                out << w;
    return out;
}

} // namespace

// A transcript of 780 random lines, close to the cap, so that appends push
// entries out; rendered.
template <typename Overlay>
void fillNearTheCap(Overlay& d, QRandomGenerator& rng)
{
    d.transcript.entries.clear();
    d.transcript.partial.clear();
    for (int i = 0; i < 780; ++i)
        d.transcript.addFinal(QStringLiteral("line %1 ").arg(i) + randomWords(rng), i);
    d.render();
}

TEST(OverlayRendering, StorageStaysInStepThroughRandomEdits)
{
    clearSettings();
    auto d = makeOverlay();
    expectInStep(*d);
    for (quint32 seed : {1u, 2u, 3u}) {
        SCOPED_TRACE(seed);
        QRandomGenerator rng(seed);
        fillNearTheCap(*d, rng);
        expectInStep(*d);
        qint64 nextId = 10000, nextAI = 1;
        for (int step = 0; step < 160; ++step) {
            SCOPED_TRACE(step);
            switch (rng.bounded(6)) {
            case 0:
                d->transcript.addFinal(randomWords(rng), nextId++);
                d->renderAppended();
                break;
            case 1: {
                const qint64 id = nextId - 1 - rng.bounded(5);
                if (auto index = d->transcript.revise(id, randomWords(rng) + QStringLiteral(" revised")))
                    d->renderRevised(*index);
                break;
            }
            case 2:
                d->transcript.partial = Transcript::trimmed(randomWords(rng));
                d->renderLive();
                break;
            case 3:
                d->transcript.addSnippet(QStringLiteral("\tint a;\r\nint b; ") + randomWords(rng)
                                             + QStringLiteral("\n\n"),
                                         rng.bounded(2) ? QStringLiteral("a.c") : QString());
                d->renderAppended();
                break;
            case 4: {
                const bool fresh = rng.bounded(2) == 0;
                const qint64 id = fresh ? nextAI++ : std::max<qint64>(1, nextAI - 1);
                const auto up = d->transcript.upsertAI(
                    id, QStringLiteral("Q \U0001F914"),
                    QStringLiteral("Try:\n```sh\necho \U0001F600\n") + randomWords(rng),
                    rng.bounded(2) ? QStringLiteral("streaming") : QStringLiteral("done"));
                if (up.isNew)
                    d->renderAppended();
                else
                    d->renderRevised(up.index);
                break;
            }
            case 5:
                // Out-of-range revisions change nothing.
                d->renderRevised(-1);
                d->renderRevised(int(d->entryLengths.size()));
                break;
            }
            expectInStep(*d);
            if (step % 20 == 19)
                expectLayoutAsFresh(*d);
        }
        EXPECT_EQ(d->transcript.entries.size(), Transcript::maxEntries);
    }
}

// Hub events delivered in one run change the storage only when the run
// ends, and then as few renders as bring it in step with the transcript:
// appends past the cap, revisions of older lines, answers, partial words,
// histories and clearings, in any mix.
TEST(OverlayRendering, RunsOfHubEventsRenderAtTheirEndAndStayInStep)
{
    clearSettings();
    auto d = makeOverlay();
    for (quint32 seed : {7u, 8u}) {
        SCOPED_TRACE(seed);
        QRandomGenerator rng(seed);
        fillNearTheCap(*d, rng);
        qint64 nextId = 10000, nextAI = 1;
        for (int run = 0; run < 40; ++run) {
            SCOPED_TRACE(run);
            const QString before = d->textView->document()->toRawText();
            d->hubWillDeliver();
            const int events = 1 + int(rng.bounded(run % 5 == 4 ? 900 : 40));
            for (int e = 0; e < events; ++e) {
                switch (rng.bounded(run % 9 == 8 ? 8 : 6)) {
                case 0:
                case 1:
                    d->hubDidReceiveFinal(randomWords(rng), nextId++);
                    break;
                case 2:
                    d->hubDidReceiveRevise(randomWords(rng) + QStringLiteral(" revised"),
                                           nextId - 1 - rng.bounded(300));
                    break;
                case 3:
                    d->hubDidReceivePartial(randomWords(rng));
                    break;
                case 4:
                    d->hubDidReceiveSnippet(QStringLiteral("int a; ") + randomWords(rng), QStringLiteral("a.c"));
                    break;
                case 5: {
                    const bool fresh = rng.bounded(2) == 0;
                    d->hubDidReceiveAI(fresh ? nextAI++ : std::max<qint64>(1, nextAI - 1 - rng.bounded(3)),
                                       QStringLiteral("Q?"), randomWords(rng), QStringLiteral("streaming"));
                    break;
                }
                case 6:
                    d->hubDidReceiveHistory({HistoryEntry{1, "final", randomWords(rng)},
                                             HistoryEntry{2, "snippet", randomWords(rng), "x"}},
                                            randomWords(rng), true);
                    break;
                case 7:
                    d->hubDidClearSession();
                    break;
                }
            }
            EXPECT_EQ(d->textView->document()->toRawText(), before) << "rendered inside the run";
            d->hubDidDeliver();
            expectInStep(*d);
            if (run % 10 == 9)
                expectLayoutAsFresh(*d);
        }
    }
}

// An ordinary history is laid out at once. One of 800 entries at the length
// bound is more text than one turn of the event loop lays out: the newest
// paragraphs, which show, are laid out at once (a following view sits at
// the live position), most others wait, and later turns lay them all out as
// a fresh layout would.
TEST(OverlayRendering, HugeTranscriptIsLaidOutOverSeveralTurns)
{
    clearSettings();
    auto d = makeOverlay();
    d->panel->show();
    QString words;
    while (words.size() < Transcript::maxTextLength)
        words += QStringLiteral("budget alpha numbers ");
    QTextDocument* doc = d->textView->document();
    const auto laidOut = [&] {
        int n = 0;
        for (QTextBlock b = doc->begin(); b.isValid(); b = b.next())
            n += b.length() > 1 && b.layout()->lineCount() > 0;
        return n;
    };
    // An ordinary transcript is laid out at once.
    QList<HistoryEntry> history;
    for (int i = 0; i < Transcript::maxEntries; ++i)
        history.append(HistoryEntry{i, "final", QStringLiteral("an ordinary line of some sixty characters, number %1").arg(i)});
    d->hubDidReceiveHistory(history, QString(), true);
    EXPECT_EQ(laidOut(), Transcript::maxEntries);
    settle(50);

    history.clear();
    for (int i = 0; i < Transcript::maxEntries; ++i)
        history.append(HistoryEntry{i, "final", words});
    d->hubDidReceiveHistory(history, QString(), true);
    expectInStep(*d);
    EXPECT_LT(laidOut(), Transcript::maxEntries / 2) << "the whole text was laid out at once";
    EXPECT_GT(doc->lastBlock().previous().layout()->lineCount(), 0) << "the newest line is not laid out";
    EXPECT_NEAR(d->scrollView->visibleTop(), d->liveScrollOffset(), 1);

    EXPECT_TRUE(waitFor([&] { return laidOut() == Transcript::maxEntries; }));
    settle(50);
    EXPECT_NEAR(d->scrollView->visibleTop(), d->liveScrollOffset(), 1);
    expectLayoutAsFresh(*d);
}

// A text longer than one entry may keep shows its start and says it was
// shortened.
TEST(OverlayRendering, HugeLineShowsItsStartMarkedShortened)
{
    clearSettings();
    auto d = makeOverlay();
    d->hubDidReceiveFinal(QStringLiteral("Start ") + QString(5 << 20, u'z'), 1);
    d->hubDidReceivePartial(QString(3 << 20, u'p'));
    expectInStep(*d);
    const QString shown = d->textView->document()->toPlainText();
    EXPECT_TRUE(shown.startsWith(QStringLiteral("Start zzz")));
    EXPECT_TRUE(shown.contains(Transcript::shortenedMark));
    EXPECT_LT(shown.size(), 3 * Transcript::maxTextLength);
}

TEST(OverlayRendering, RevisionTouchesOnlyItsEntry)
{
    clearSettings();
    auto d = makeOverlay();
    for (int i = 1; i <= 5; ++i)
        d->transcript.addFinal(QStringLiteral("line %1").arg(i), i);
    d->render();
    d->transcript.partial = QStringLiteral("still talking");
    d->renderLive();
    const QString before = d->textView->document()->toRawText();
    const QList<int> lengths = d->entryLengths;
    const int liveStart = d->liveStart;

    const auto index = d->transcript.revise(2, QStringLiteral("line two, corrected \U0001F44C"));
    ASSERT_TRUE(index);
    d->renderRevised(*index);
    const int delta = d->entryLengths[1] - lengths[1];
    EXPECT_EQ(delta, QStringLiteral("line two, corrected \U0001F44C").size() - QStringLiteral("line 2").size());
    EXPECT_EQ(d->liveStart, liveStart + delta);
    const QString after = d->textView->document()->toRawText();
    EXPECT_EQ(after.left(lengths[0]), before.left(lengths[0]));
    EXPECT_EQ(after.mid(lengths[0] + lengths[1] + delta), before.mid(lengths[0] + lengths[1]));
    expectInStep(*d);
}

TEST(OverlayRendering, PlaceholderThenFirstLine)
{
    clearSettings();
    auto d = makeOverlay();
    EXPECT_EQ(d->textView->document()->toRawText(), QStringLiteral("Waiting for the recording device\u2026"));
    d->currentAppMode = QStringLiteral("autoai");
    d->renderLive();
    EXPECT_EQ(d->textView->document()->toRawText(),
              QStringLiteral("Auto AI \u2014 listening to this computer's meeting audio\u2026"));
    d->transcript.addFinal(QStringLiteral("First."), 1);
    d->renderAppended();
    EXPECT_EQ(d->textView->document()->toRawText(), QStringLiteral("First.\u2029\u2029"));
    expectInStep(*d);
}

TEST(OverlayRendering, CodeBreaksAnywhereProseAtWords)
{
    clearSettings();
    auto d = makeOverlay();
    const QString text = QStringLiteral("x = ") + QString(200, u'a');
    d->transcript.addFinal(text, 1);
    d->transcript.addSnippet(text, QStringLiteral("long.txt"));
    d->render();
    d->textView->document()->documentLayout()->documentSize();
    QTextDocument* doc = d->textView->document();
    const QTextBlock prose = doc->findBlock(0);
    const QTextBlock code = doc->findBlock(d->entryLengths[0] + QStringLiteral("long.txt\n").size());
    ASSERT_EQ(prose.text(), text);
    ASSERT_EQ(code.text(), text);
    ASSERT_GT(prose.layout()->lineCount(), 1);
    ASSERT_GT(code.layout()->lineCount(), 1);
    EXPECT_NEAR(doc->textWidth(), d->scrollView->viewport()->width(), 1);
    EXPECT_EQ(prose.layout()->lineAt(0).textLength(), 4); // "x = ", then the long word
    EXPECT_GT(code.layout()->lineAt(0).textLength(), 10); // filled to the edge
    // The snippet's paragraphs are indented by 10 and spaced by 4 + 4.
    EXPECT_EQ(code.layout()->lineAt(0).x(), 10);
    const QRectF a = doc->documentLayout()->blockBoundingRect(code);
    const QRectF b = doc->documentLayout()->blockBoundingRect(code.next());
    EXPECT_NEAR(b.top() - a.bottom(), 8, 0.01);

    // A notice of the hub is prose in the overlay's own font: its lines end
    // at spaces, never inside a word.
    const QString notice = QStringLiteral(
        "Auto AI can't answer on this computer: no language model is configured, and no key for "
        "Gemini, OpenAI or Claude was given. Choose Restart Server once one is set up.");
    const int noticeAt = d->liveStart + QStringLiteral("Parlora\n").size();
    d->hubDidReceiveNotice(notice);
    doc->documentLayout()->documentSize();
    const QTextBlock body = doc->findBlock(noticeAt);
    ASSERT_EQ(body.text(), notice);
    EXPECT_FALSE(QFontInfo(body.begin().fragment().charFormat().font()).fixedPitch());
    QTextLayout* layout = body.layout();
    ASSERT_GT(layout->lineCount(), 1);
    EXPECT_EQ(layout->lineAt(0).x(), 10);
    for (int i = 0; i + 1 < layout->lineCount(); ++i) {
        const QTextLine line = layout->lineAt(i);
        EXPECT_EQ(notice.at(line.textStart() + line.textLength() - 1), u' ')
            << qPrintable(notice.mid(line.textStart(), line.textLength()));
    }
}

TEST(OverlayRendering, TextSizeCommands)
{
    clearSettings();
    struct Case {
        const char* launch;
        int bigger, smaller;
        double expected;
    };
    const QList<Case> cases = {
        {"18", 16, 0, 48}, {"11", 0, 1, 10}, {"5", 1, 0, 7}, {"5", 0, 1, 10},
        {"60", 1, 0, 48}, {"60", 0, 1, 58}, {"18", 1, 1, 18},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.launch);
        auto d = makeOverlay({QStringLiteral("--font"), QString::fromLatin1(c.launch)});
        for (int i = 0; i < c.bigger; ++i)
            d->biggerFont();
        for (int i = 0; i < c.smaller; ++i)
            d->smallerFont();
        EXPECT_EQ(d->fontSize, c.expected);
        EXPECT_EQ(d->scrollView->bottomInset(), int(std::lround(c.expected * 2.6)));
    }
    auto d = makeOverlay();
    EXPECT_EQ(d->scrollView->bottomInset(), 47);
    d->transcript.addFinal(QStringLiteral("grow"), 1);
    d->render();
    for (int i = 0; i < 20; ++i)
        d->biggerFont();
    EXPECT_EQ(d->scrollView->bottomInset(), 125);
    // The storage was rebuilt at the new size.
    QTextCursor probe(d->textView->document());
    probe.setPosition(1);
    EXPECT_DOUBLE_EQ(pointsOf(probe.charFormat().font()), 48);
}

TEST(OverlayRendering, BackgroundOpacity)
{
    clearSettings();
    EXPECT_DOUBLE_EQ(makeOverlay()->backgroundView->property("alphaValue").toDouble(), 0.6);
    QSettings(QStringLiteral("Parlora"), QStringLiteral("Parlora")).setValue(QStringLiteral("BackgroundOpacity"), 0.45);
    auto saved = makeOverlay();
    EXPECT_DOUBLE_EQ(saved->backgroundOpacity, 0.45);
    EXPECT_DOUBLE_EQ(saved->backgroundView->property("alphaValue").toDouble(), 0.45);
    auto given = makeOverlay({QStringLiteral("--opacity"), QStringLiteral("0.3")});
    EXPECT_DOUBLE_EQ(given->backgroundView->property("alphaValue").toDouble(), 0.3);
    auto bad = makeOverlay({QStringLiteral("--opacity"), QStringLiteral("dim")});
    EXPECT_DOUBLE_EQ(bad->backgroundOpacity, 0.45);
    clearSettings();
}

TEST(OverlayRendering, FrameRestoreRules)
{
    clearSettings();
    QSettings settings(QStringLiteral("Parlora"), QStringLiteral("Parlora"));
    auto centred = [](AppDelegate& d) {
        const QPoint screenCentre = d.panel->screen()->availableGeometry().center();
        return (d.panel->geometry().center() - screenCentre).manhattanLength() <= 2;
    };
    {
        auto d = makeOverlay();
        EXPECT_EQ(d->panel->size(), QSize(560, 320));
        EXPECT_TRUE(centred(*d));
        EXPECT_EQ(d->panel->minimumSize(), QSize(540, 140));
    }
    settings.setValue(QStringLiteral("GhostViewerFrame"), QRect(40, 50, 700, 400));
    settings.sync();
    {
        auto d = makeOverlay();
        EXPECT_EQ(d->panel->geometry(), QRect(40, 50, 700, 400));
    }
    {
        auto d = makeOverlay({QStringLiteral("--selftest")});
        EXPECT_EQ(d->panel->size(), QSize(560, 320));
        EXPECT_TRUE(centred(*d));
    }
    settings.setValue(QStringLiteral("GhostViewerFrame"), QRect(10, 10, 300, 100));
    settings.sync();
    {
        auto d = makeOverlay();
        EXPECT_EQ(d->panel->size(), QSize(560, 320));
        EXPECT_TRUE(centred(*d));
        // A shown panel saves where the user puts it.
        d->panel->show();
        d->panel->setGeometry(QRect(20, 30, 600, 300));
        settle(20);
    }
    settings.sync();
    EXPECT_EQ(settings.value(QStringLiteral("GhostViewerFrame")).toRect(), QRect(20, 30, 600, 300));
    clearSettings();
}

// The overlay's first place beside a centred control window, on the screen
// sizes people use: both wholly on the screen and apart, the control window
// moved only when there is no room beside it, and then as little as it takes.
TEST(OverlayRendering, FirstPlacementLeavesTheControlWindowReadable)
{
    ControlWindowController control;
    // The window as built, with room for a window manager's title bar.
    const QSize controlSize = control.window->sizeHint().expandedTo(control.window->minimumSize())
                              + QSize(0, 30);
    const QSize overlay(560, 320);
    struct Case {
        QSize screen;
        bool controlMoves;
    };
    const Case cases[] = {{{1280, 800}, true}, {{1600, 1000}, true}, {{1920, 1080}, false}};
    for (const Case& k : cases) {
        SCOPED_TRACE(QStringLiteral("%1x%2").arg(k.screen.width()).arg(k.screen.height()).toStdString());
        const QRect area(QPoint(0, 0), k.screen);
        QRect other(QPoint(0, 0), controlSize);
        other.moveCenter(area.center());
        QRect window(QPoint(0, 0), overlay);
        window.moveCenter(area.center());
        const auto placed = GhostPanel::placeClearOf(area, other, overlay, window.topLeft());
        const QRect movedOther(placed.other, controlSize);
        const QRect movedWindow(placed.window, overlay);
        EXPECT_TRUE(area.contains(movedOther));
        EXPECT_TRUE(area.contains(movedWindow));
        EXPECT_FALSE(movedOther.intersects(movedWindow));
        EXPECT_EQ(placed.other != other.topLeft(), k.controlMoves);
        // Moved just far enough: the overlay then touches the screen's edge.
        if (k.controlMoves)
            EXPECT_TRUE(movedWindow.right() == area.right() || movedWindow.left() == area.left()
                        || movedWindow.top() == area.top() || movedWindow.bottom() == area.bottom());
    }
    // A screen that cannot hold both side by side or stacked: the control
    // window stays, the overlay covers the least of it.
    const QRect small(0, 0, 800, 600);
    QRect other(QPoint(0, 0), controlSize);
    other.moveCenter(small.center());
    const auto placed = GhostPanel::placeClearOf(small, other, overlay, QPoint(120, 140));
    EXPECT_EQ(placed.other, other.topLeft());
    EXPECT_TRUE(small.contains(QRect(placed.window, overlay)));
}

TEST(OverlayRendering, HeaderControls)
{
    clearSettings();
    auto d = makeOverlay();
    struct Control {
        QString title;
        QString tooltip;
    };
    // The volume slider leads, so that showing it moves no button.
    const QList<Control> expected = {
        {QString(), QStringLiteral("Read-aloud volume: 100%")},
        {QStringLiteral("Auto AI"), QStringLiteral("Auto AI: listen to this computer's meeting audio and answer AWS questions")},
        {QStringLiteral("Whisper"), QStringLiteral("Switch speech engine")},
        {QStringLiteral("Fast"), QStringLiteral("Switch between accurate and fast recognition")},
        {QStringLiteral("\u25D0"), QStringLiteral("Cycle background strength")},
        {QStringLiteral("\U0001F507"), QStringLiteral("Read aloud: new lines in Transcription, the newest answer in Auto AI")},
        {QStringLiteral("A\u2212"), QStringLiteral("Smaller text")},
        {QStringLiteral("A+"), QStringLiteral("Larger text")},
        {QStringLiteral("\U0001F441"), QStringLiteral("Toggle click-through")},
        {QStringLiteral("\u232B"), QStringLiteral("Clear transcript")},
        {QStringLiteral("\u2715"), QStringLiteral("Quit")},
    };
    const QList<QWidget*> controls = headerControls(*d);
    ASSERT_EQ(controls.size(), expected.size());
    for (qsizetype i = 0; i < controls.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(controls[i]->toolTip(), expected[i].tooltip);
        if (auto* b = qobject_cast<QPushButton*>(controls[i]))
            EXPECT_EQ(b->text(), expected[i].title);
        else
            EXPECT_TRUE(qobject_cast<QSlider*>(controls[i]));
    }
    EXPECT_EQ(controls[0], d->readAloudVolume);
    EXPECT_EQ(controls[1], d->appModeButton);
    EXPECT_TRUE(d->appModeButton->isCheckable());
    EXPECT_FALSE(d->appModeButton->isChecked());
    EXPECT_EQ(controls[2], d->engineButton);
    EXPECT_EQ(controls[3], d->modeButton);
    EXPECT_EQ(controls[5], d->readAloudButton);
    EXPECT_EQ(d->statusLabel->text(), QStringLiteral("Connecting\u2026"));

    // The live strip: hidden at first, with its button.
    EXPECT_FALSE(d->liveStrip->isVisibleTo(d->panel));
    auto* live = d->liveStrip->findChild<QPushButton*>();
    ASSERT_TRUE(live);
    EXPECT_EQ(live->text(), QStringLiteral("\u2193 Live"));
    EXPECT_EQ(live->toolTip(), QStringLiteral("Return to the newest words"));

    // The header's own buttons act.
    const double size = d->fontSize;
    qobject_cast<QPushButton*>(controls[7])->click();
    EXPECT_EQ(d->fontSize, size + 2);
    qobject_cast<QPushButton*>(controls[6])->click();
    EXPECT_EQ(d->fontSize, size);
}

TEST(OverlayRendering, LayoutAtEverySize)
{
    clearSettings();
    auto d = makeOverlay({QStringLiteral("--selftest")});
    for (QSize s : {QSize(560, 320), QSize(900, 400), QSize(540, 780), QSize(540, 140), QSize(1400, 240)}) {
        SCOPED_TRACE(s.width());
        d->panel->setContentSize(s);
        QWidget* content = d->panel->contentView();
        EXPECT_EQ(content->size(), s);
        EXPECT_EQ(d->headerView->geometry(), QRect(0, 0, s.width(), 34));
        EXPECT_EQ(d->scrollView->geometry(), QRect(0, 34, s.width(), s.height() - 34));
        EXPECT_EQ(d->liveStrip->geometry(), QRect(0, s.height() - 36, s.width(), 36));
        // The controls fit in the header beside the status text.
        const QList<QWidget*> controls = headerControls(*d);
        const QRect first = controls.first()->geometry().translated(controls.first()->parentWidget()->pos());
        EXPECT_GE(first.left(), d->statusLabel->geometry().right());
        EXPECT_LE(controls.last()->mapTo(d->headerView, QPoint(controls.last()->width(), 0)).x(), s.width() - 8);
    }
}

TEST(OverlayRendering, ClickThroughAndScreenShareToggles)
{
    clearSettings();
    auto d = makeOverlay();
    QAction clickItem(QStringLiteral("Click-through")), shareItem(QStringLiteral("Show in Screen Share"));
    d->clickThroughMenuItem = &clickItem;
    d->screenShareMenuItem = &shareItem;
    QSystemTrayIcon tray;
    d->statusItem = &tray;
    d->panel->show();
    settle(20);

    d->toggleClickThrough();
    EXPECT_TRUE(d->clickThrough);
    EXPECT_TRUE(clickItem.isChecked());
    EXPECT_EQ(tray.property("title").toString(), QStringLiteral("\u25CE"));
    ASSERT_TRUE(d->clickThroughTimer);
    EXPECT_TRUE(d->clickThroughTimer->isActive());
    EXPECT_EQ(d->clickThroughTimer->interval(), 50);
    EXPECT_EQ(d->statusLabel->text(), QStringLiteral("Click-through ON \u2014 click \U0001F441 here to turn off"));
    d->clickThroughTimer->stop();

    const QRect frame = d->panel->frameGeometry();
    d->updateClickThroughArea(QPoint(frame.center().x(), frame.center().y() + 40));
    EXPECT_TRUE(d->panel->ignoresMouseEvents());
    d->updateClickThroughArea(QPoint(frame.right() - 40, frame.top() + 12));
    EXPECT_FALSE(d->panel->ignoresMouseEvents());
    d->updateClickThroughArea(QPoint(frame.left() + 100, frame.top() + 33));
    EXPECT_FALSE(d->panel->ignoresMouseEvents());
    d->updateClickThroughArea(QPoint(frame.left() + 100, frame.top() + 34));
    EXPECT_TRUE(d->panel->ignoresMouseEvents());

    d->toggleClickThrough();
    EXPECT_FALSE(d->clickThrough);
    EXPECT_FALSE(clickItem.isChecked());
    EXPECT_EQ(tray.property("title").toString(), QStringLiteral("\u25CD"));
    EXPECT_FALSE(d->clickThroughTimer);
    EXPECT_FALSE(d->panel->ignoresMouseEvents());
    EXPECT_EQ(d->statusLabel->text(), QStringLiteral("Click-through OFF"));

    EXPECT_EQ(ScreenCapture::sharingType(d->panel), ScreenCapture::SharingType::none);
    d->toggleScreenShare();
    EXPECT_TRUE(d->showInScreenShare);
    EXPECT_EQ(ScreenCapture::sharingType(d->panel), ScreenCapture::SharingType::readOnly);
    EXPECT_TRUE(shareItem.isChecked());
    EXPECT_EQ(d->statusLabel->text(), QStringLiteral("Visible in screen share"));
    d->toggleScreenShare();
    EXPECT_EQ(ScreenCapture::sharingType(d->panel), ScreenCapture::SharingType::none);
    EXPECT_FALSE(shareItem.isChecked());
    // This desktop captures every window: the status says so.
    EXPECT_FALSE(ScreenCapture::canExcludeWindows());
    EXPECT_EQ(d->statusLabel->text(), kCannotHide);
    d->statusItem = nullptr;
    d->clickThroughMenuItem = nullptr;
    d->screenShareMenuItem = nullptr;
}

TEST(OverlayRendering, VisibleFlag)
{
    clearSettings();
    testing::internal::CaptureStderr();
    auto d = makeOverlay({QStringLiteral("--visible")});
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("[Parlora] --visible: window IS capturable (debug mode)\n"), std::string::npos);
    EXPECT_TRUE(d->showInScreenShare);
    EXPECT_EQ(ScreenCapture::sharingType(d->panel), ScreenCapture::SharingType::readOnly);
    d->toggleScreenShare();
    EXPECT_EQ(d->statusLabel->text(), kCannotHide);

    testing::internal::CaptureStderr();
    auto hidden = makeOverlay();
    EXPECT_EQ(testing::internal::GetCapturedStderr().find("--visible"), std::string::npos);
}

TEST(OverlayRendering, ClearTranscriptShowsPlaceholderAndFollows)
{
    clearSettings();
    auto d = makeOverlay();
    for (int i = 0; i < 30; ++i)
        d->transcript.addFinal(QStringLiteral("line %1").arg(i), i);
    d->transcript.partial = QStringLiteral("words");
    d->render();
    d->setFollowing(false);
    EXPECT_TRUE(d->liveStrip->isVisibleTo(d->panel));
    EXPECT_EQ(d->livePeek->text(), QStringLiteral("words"));
    d->clearTranscript();
    EXPECT_TRUE(d->following);
    EXPECT_FALSE(d->liveStrip->isVisibleTo(d->panel));
    EXPECT_TRUE(d->transcript.entries.isEmpty());
    EXPECT_TRUE(d->transcript.partial.isEmpty());
    EXPECT_EQ(d->textView->document()->toRawText(), QStringLiteral("Waiting for the recording device\u2026"));
    expectInStep(*d);
}

// A restarted hub sends an empty history: no "↓ Live" strip is left over
// text that is not there.
TEST(OverlayRendering, AnEmptyHistoryLeavesNoLiveStrip)
{
    clearSettings();
    auto d = makeOverlay();
    for (int i = 0; i < 30; ++i)
        d->transcript.addFinal(QStringLiteral("line %1").arg(i), i);
    d->render();
    d->scrollView->setVisibleTop(0);
    d->setFollowing(false);
    ASSERT_TRUE(d->liveStrip->isVisibleTo(d->panel));
    d->hubDidReceiveHistory({}, QString(), false);
    EXPECT_TRUE(d->following);
    EXPECT_FALSE(d->liveStrip->isVisibleTo(d->panel));
    expectInStep(*d);
}

TEST(OverlayRendering, PeekFollowsPartialThenNewestLine)
{
    clearSettings();
    auto d = makeOverlay();
    d->transcript.addFinal(QStringLiteral("first line"), 1);
    d->renderAppended();
    d->setFollowing(false);
    EXPECT_EQ(d->livePeek->text(), QStringLiteral("first line"));
    d->transcript.partial = QStringLiteral("some partial");
    d->renderLive();
    EXPECT_EQ(d->livePeek->text(), QStringLiteral("some partial"));
    d->transcript.addFinal(QStringLiteral("second line"), 2);
    d->renderAppended();
    EXPECT_EQ(d->livePeek->text(), QStringLiteral("second line"));
    // An AI entry last and no partial: the label keeps its text.
    d->transcript.upsertAI(1, QStringLiteral("q"), QStringLiteral("a"), QStringLiteral("done"));
    d->renderAppended();
    EXPECT_EQ(d->livePeek->text(), QStringLiteral("second line"));
}

// Every line of a paragraph with a word longer than the line stays within
// the width; the other words of it still break only at word boundaries.
TEST(OverlayRendering, WordLongerThanTheLineIsWrappedWithinTheWidth)
{
    clearSettings();
    auto d = makeOverlay();
    const QString longWord(3000, u'y');
    const QString mixed = QStringLiteral("Start of it ") + longWord + QStringLiteral(" and then the end of the line.");
    d->transcript.addFinal(mixed, 1);
    d->transcript.partial = QString(3000, u'x');
    d->render();
    QTextDocument* doc = d->textView->document();
    doc->documentLayout()->documentSize();
    const QTextBlock line = doc->findBlock(0);
    const QTextBlock live = doc->findBlock(d->liveStart);
    ASSERT_EQ(line.text(), mixed);
    ASSERT_EQ(live.text(), d->transcript.partial + QStringLiteral(" \u258D"));
    for (const QTextBlock& block : {line, live}) {
        SCOPED_TRACE(block.text().left(12).toStdString());
        const QTextLayout* tl = block.layout();
        ASSERT_GT(tl->lineCount(), 10);
        int next = 0;
        for (int i = 0; i < tl->lineCount(); ++i) {
            const QTextLine l = tl->lineAt(i);
            EXPECT_EQ(l.textStart(), next) << "line " << i;
            next = l.textStart() + l.textLength();
            EXPECT_LE(l.x() + l.naturalTextWidth(), doc->textWidth() + 0.5) << "line " << i;
        }
        EXPECT_EQ(next, block.length() - 1);
    }
    // Around the long word the lines break between words.
    const QTextLayout* tl = line.layout();
    EXPECT_EQ(tl->lineAt(0).textLength(), QStringLiteral("Start of it ").size());
    for (int i = 0; i + 1 < tl->lineCount(); ++i) {
        const int end = tl->lineAt(i).textStart() + tl->lineAt(i).textLength();
        const bool insideLongWord = mixed.at(end - 1) == u'y' && mixed.at(end) == u'y';
        EXPECT_TRUE(insideLongWord || mixed.at(end - 1) == u' ') << "line " << i << " ends inside a short word";
    }
}

// Laying out an unbroken text costs in proportion to its length: ten
// times the text takes about ten times as long, not a hundred. Measured in
// this thread's processor time, which other load on the machine does not
// stretch.
TEST(OverlayRendering, UnbrokenTextLaysOutInTimeProportionalToItsLength)
{
    clearSettings();
    auto d = makeOverlay();
    d->panel->show();
    auto cpuNanos = [] {
        timespec t{};
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
        return double(t.tv_sec) * 1e9 + double(t.tv_nsec);
    };
    auto fastest = [&](int length) {
        double best = std::numeric_limits<double>::max();
        for (int run = 0; run < 5; ++run) {
            d->transcript.partial.clear();
            d->renderLive();
            const double start = cpuNanos();
            d->transcript.partial = QString(length, QChar(u'a' + run));
            d->renderLive();
            // Laid out now, also when the turn's share of layout is spent.
            QTextDocument* doc = d->textView->document();
            doc->documentLayout()->blockBoundingRect(doc->lastBlock());
            best = std::min(best, cpuNanos() - start);
        }
        return best;
    };
    fastest(2000); // fonts and caches
    const double shortText = fastest(20000);
    const double longText = fastest(200000);
    std::printf("20 000 characters: %.1f ms, 200 000: %.1f ms\n", shortText / 1e6, longText / 1e6);
    EXPECT_LT(longText / shortText, 35);
}

int main(int argc, char** argv)
{
    QApplication app(argc, argv);
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
