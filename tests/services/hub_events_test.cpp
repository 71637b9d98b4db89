// The app delegate's reaction to each viewer event, on a real overlay
// (offscreen): transcript, rendered text, status line, buttons, sign-in gate.

#include "AppDelegate.h"
#include "GhostPanel.h"
#include "SystemColors.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QLabel>
#include <QPushButton>
#include <QTextEdit>

namespace {

// Builds a fresh delegate with its window for each test. The tests call the hubDid handlers
// directly, in place of a hub, and then read back both the widgets and the delegate's own fields,
// which must agree.
class HubEvents : public ::testing::Test {
protected:
    void SetUp() override {
        d = std::make_unique<AppDelegate>(Config{});
        d->buildWindow();
        // The helpers below dereference these pointers. A fatal failure in SetUp makes the test
        // body be skipped, so a missing widget is reported here instead of crashing there.
        ASSERT_NE(d->statusLabel, nullptr);
        ASSERT_NE(d->dot, nullptr);
        ASSERT_NE(d->textView, nullptr);
        // Draws the empty transcript once, so that later events start from a rendered view.
        d->render();
    }

    QString status() const { return d->statusLabel->text(); }
    // A missing property would give an invalid colour, which equals none of the expected ones.
    QColor dot() const { return d->dot->property("fillColor").value<QColor>(); }
    QString shown() const { return d->textView->toPlainText(); }

    // Sets signedIn and valid together; the other fields keep their defaults.
    AccountState account(bool signedIn) {
        AccountState a;
        a.signedIn = signedIn;
        a.valid = signedIn;
        return a;
    }

    std::unique_ptr<AppDelegate> d;
};

}  // namespace

TEST_F(HubEvents, ConnectionAndStatusEventsSetTheStatusLine) {
    d->hubDidConnect();
    EXPECT_EQ(status(), QString::fromUtf8("Connected \u2014 waiting for audio"));
    EXPECT_EQ(dot(), SystemColors::green());
    d->hubDidDisconnect();
    EXPECT_EQ(status(), QString::fromUtf8("Hub offline \u2014 reconnecting\u2026"));
    EXPECT_EQ(dot(), SystemColors::red());

    // The hub's text is shown unchanged and also picks the dot: "Listening" turns it green, while
    // an error or an empty text turns it gray.
    d->hubDidReceiveStatus("Listening");
    EXPECT_EQ(status(), "Listening");
    EXPECT_EQ(dot(), SystemColors::green());
    d->hubDidReceiveStatus("Engine error");
    EXPECT_EQ(status(), "Engine error");
    EXPECT_EQ(dot(), SystemColors::gray());
    d->hubDidReceiveStatus("");
    EXPECT_EQ(status(), "");
    EXPECT_EQ(dot(), SystemColors::gray());

    // The whisper engine without its GPU shows at the next "Listening".
    d->hubDidReceiveEngine("whisper", {"whisper", "apple"}, false);
    // The engine event stores the flag but leaves the status line alone, which is still empty from
    // the step above.
    EXPECT_TRUE(d->engineOnCPU);
    EXPECT_EQ(status(), "");
    d->hubDidReceiveStatus("Listening");
    EXPECT_EQ(status(), QString::fromUtf8("Listening (CPU only \u2014 GPU failed)"));
    EXPECT_EQ(dot(), SystemColors::green());
    // The same missing GPU does not count for this engine, so the flag is cleared and the next
    // status text is plain again.
    d->hubDidReceiveEngine("apple", {"whisper", "apple"}, false);
    EXPECT_FALSE(d->engineOnCPU);
    d->hubDidReceiveStatus("Listening");
    EXPECT_EQ(status(), "Listening");
}

TEST_F(HubEvents, FinalLinesAreTrimmedAppendedAndRendered) {
    d->hubDidReceivePartial("  half a sen  ");
    EXPECT_EQ(d->transcript.partial, "half a sen");
    d->hubDidReceiveFinal("  hello world \n", 7);
    ASSERT_EQ(d->transcript.entries.size(), 1);
    EXPECT_EQ(d->transcript.entries[0].text, "hello world");
    EXPECT_EQ(d->transcript.entries[0].id, 7);
    // A final line replaces the partial text that led up to it.
    EXPECT_TRUE(d->transcript.partial.isEmpty());
    EXPECT_TRUE(shown().contains("hello world"));
    // One length is kept per entry drawn, so this list has to stay in step with the transcript.
    EXPECT_EQ(d->entryLengths.size(), 1);

    const QString before = shown();
    // Nothing remains after trimming, so no entry is added although the id is new.
    d->hubDidReceiveFinal("   \n ", 8);
    EXPECT_EQ(d->transcript.entries.size(), 1);
    EXPECT_EQ(shown(), before);

    // A revision finds its entry by id and changes it in place: 7 is rewritten, while 99 matches
    // nothing and must not be added as a new line.
    d->hubDidReceiveRevise("hello there", 7);
    EXPECT_EQ(d->transcript.entries[0].text, "hello there");
    EXPECT_TRUE(shown().contains("hello there"));
    EXPECT_FALSE(shown().contains("hello world"));
    d->hubDidReceiveRevise("nobody", 99);
    EXPECT_FALSE(shown().contains("nobody"));
}

TEST_F(HubEvents, AtTheCapTheNewestLineIsStillAppendedAndTheOldestDropped) {
    // Fills the transcript directly, past the event handlers, so that a single render draws it up
    // to the cap.
    for (int i = 0; i < Transcript::maxEntries; ++i)
        d->transcript.addFinal(QStringLiteral("line %1").arg(i), i);
    d->render();
    // At the cap one entry comes in and one goes out, so the count stays the same. Drawing code
    // that looked for new lines by comparing counts would miss this one.
    d->hubDidReceiveFinal("the newest", 5000);
    ASSERT_EQ(d->transcript.entries.size(), Transcript::maxEntries);
    EXPECT_EQ(d->transcript.entries.last().text, "the newest");
    EXPECT_EQ(d->transcript.entries.first().text, "line 1");
    EXPECT_EQ(d->entryLengths.size(), Transcript::maxEntries);
    EXPECT_TRUE(shown().contains("the newest"));
}

TEST_F(HubEvents, SnippetsAndNoticesAddEntriesOnlyWhenNotEmpty) {
    // Whitespace alone counts as empty for a snippet.
    d->hubDidReceiveSnippet("  \n", "Phone");
    d->hubDidReceiveNotice("");
    EXPECT_TRUE(d->transcript.entries.isEmpty());
    d->hubDidReceiveSnippet("copied text  \n", "Phone");
    d->hubDidReceiveNotice("Update ready");
    ASSERT_EQ(d->transcript.entries.size(), 2);
    EXPECT_TRUE(d->transcript.entries[0].isSnippet());
    EXPECT_EQ(d->transcript.entries[0].label, "Phone");
    // The event carries no label for a notice, so the entry gets a fixed one.
    EXPECT_EQ(d->transcript.entries[1].label, "Parlora");
    EXPECT_TRUE(shown().contains("Update ready"));
}

TEST_F(HubEvents, HistoryReplacesTheTranscriptInOrderOfKinds) {
    // Present beforehand to show that history replaces the transcript and is not appended to it.
    d->hubDidReceiveFinal("old line", 1);
    QList<HistoryEntry> entries(4);
    entries[0].kind = "final";
    entries[0].id = 10;
    entries[0].text = " first ";
    entries[1].kind = "snippet";
    entries[1].text = "a snippet";
    entries[1].label = "Phone";
    entries[2].kind = "ai";
    entries[2].id = 3;
    entries[2].question = "What is it?";
    entries[2].text = "An answer.";
    // An unknown kind is read as an ordinary line, not dropped.
    entries[3].kind = "something-else";
    entries[3].id = 11;
    entries[3].text = "fourth";
    // The last argument picks the status line: true gives "Listening" with a green dot, false
    // gives the waiting text with a gray one.
    d->hubDidReceiveHistory(entries, " partial words ", true);

    const auto& e = d->transcript.entries;
    ASSERT_EQ(e.size(), 4);
    EXPECT_TRUE(e[0].isLine());
    EXPECT_EQ(e[0].text, "first");
    EXPECT_TRUE(e[1].isSnippet());
    EXPECT_TRUE(e[2].isAI());
    EXPECT_EQ(e[2].question, "What is it?");
    // For this kind the history text becomes the answer, and the state is set to "done" although
    // the history entry was given none.
    EXPECT_EQ(e[2].answer, "An answer.");
    EXPECT_EQ(e[2].state, "done");
    EXPECT_TRUE(e[3].isLine());
    EXPECT_EQ(e[3].text, "fourth");
    EXPECT_EQ(d->transcript.partial, "partial words");
    EXPECT_EQ(status(), "Listening");
    EXPECT_EQ(dot(), SystemColors::green());
    EXPECT_FALSE(shown().contains("old line"));
    EXPECT_TRUE(shown().contains("fourth"));
    EXPECT_EQ(d->entryLengths.size(), 4);

    d->hubDidReceiveHistory({}, "", false);
    EXPECT_TRUE(d->transcript.entries.isEmpty());
    EXPECT_EQ(status(), "Waiting for recorder");
    EXPECT_EQ(dot(), SystemColors::gray());
}

TEST_F(HubEvents, ClearedSessionEmptiesTheTranscriptAndFollowsAgain) {
    d->hubDidReceiveFinal("to be cleared", 1);
    d->hubDidReceivePartial("and this");
    // Turned off by hand, so that the check below proves the clearing turned it on again.
    d->following = false;
    d->hubDidClearSession();
    EXPECT_TRUE(d->transcript.entries.isEmpty());
    EXPECT_TRUE(d->transcript.partial.isEmpty());
    EXPECT_TRUE(d->following);
    EXPECT_FALSE(shown().contains("to be cleared"));
    EXPECT_TRUE(d->entryLengths.isEmpty());
}

TEST_F(HubEvents, ModeAndEngineSetTheHeaderButtons) {
    // An unknown mode gets the title "Accurate", yet currentMode keeps the name exactly as
    // received.
    const struct { const char* mode; const char* title; } modes[] = {
        {"fast", "Fast"}, {"dictation", "Dictate"}, {"accurate", "Accurate"}, {"other", "Accurate"}};
    for (const auto& m : modes) {
        d->hubDidReceiveMode(m.mode);
        EXPECT_EQ(d->modeButton->text(), m.title);
        EXPECT_EQ(d->currentMode, m.mode);
    }
    // An empty mode is ignored and the previous one stays.
    d->hubDidReceiveMode("");
    EXPECT_EQ(d->currentMode, "other");

    // The button is enabled while there is a choice: with two engines it can be pressed, with one
    // it cannot.
    d->hubDidReceiveEngine("apple", {"whisper", "apple"}, true);
    EXPECT_EQ(d->engineButton->text(), "System");
    EXPECT_TRUE(d->engineButton->isEnabled());
    d->hubDidReceiveEngine("whisper", {"whisper"}, true);
    EXPECT_EQ(d->engineButton->text(), "Whisper");
    EXPECT_FALSE(d->engineButton->isEnabled());
    EXPECT_EQ(d->availableEngines, QStringList{"whisper"});
    // Without an engine name the whole event is ignored, so the list of two engines is not taken
    // over either.
    d->hubDidReceiveEngine("", {"a", "b"}, false);
    EXPECT_EQ(d->currentEngine, "whisper");
    EXPECT_EQ(d->availableEngines, QStringList{"whisper"});
}

TEST_F(HubEvents, AppModeFollowsTheHubAndIgnoresUnknownModes) {
    AIState ai;
    ai.provider = "claude";
    // An unknown mode discards the AI state that came with it and leaves the starting mode in
    // place.
    d->hubDidReceiveAppMode("other", ai);
    EXPECT_FALSE(d->aiState.has_value());
    EXPECT_EQ(d->currentAppMode, "transcribe");

    d->hubDidReceiveAppMode("autoai", ai);
    EXPECT_EQ(d->currentAppMode, "autoai");
    EXPECT_TRUE(d->appModeButton->isChecked());
    EXPECT_EQ(d->aiState, ai);

    // A colour that the mode change would not set by itself, so that its survival can be seen.
    d->setStatusLine("something", SystemColors::blue());
    d->hubDidReceiveAppMode("transcribe", std::nullopt);
    EXPECT_FALSE(d->appModeButton->isChecked());
    EXPECT_EQ(status(), QString::fromUtf8("Transcription \u2014 waiting for the phone"));
    EXPECT_EQ(dot(), SystemColors::blue()) << "the dot keeps its colour";
    EXPECT_EQ(d->aiState, ai) << "no AI state leaves the stored one";
    d->setStatusLine("unchanged", std::nullopt);
    // The mode is already "transcribe". The waiting text is written on a change of mode, so a
    // repeated event must not overwrite the status line.
    d->hubDidReceiveAppMode("transcribe", std::nullopt);
    EXPECT_EQ(status(), "unchanged");
}

TEST_F(HubEvents, AiEntriesAreUpsertedAndAFinishedAnswerIsReadOncePerId) {
    d->hubDidReceiveAppMode("autoai", std::nullopt);
    d->hubDidReceiveAI(4, QString("Why?"), QString::fromUtf8("\u2026"), "thinking");
    ASSERT_EQ(d->transcript.entries.size(), 1);
    // The known id updates its entry instead of adding one. An unfinished answer is not read
    // aloud, so lastReadAnswer stays empty until the state is "done".
    d->hubDidReceiveAI(4, std::nullopt, QString("Because"), "streaming");
    EXPECT_EQ(d->transcript.entries.size(), 1);
    EXPECT_FALSE(d->lastReadAnswer.has_value());
    EXPECT_TRUE(shown().contains("Because"));
    d->hubDidReceiveAI(4, std::nullopt, QString("Because."), "done");
    EXPECT_EQ(d->lastReadAnswer, 4);
    d->hubDidReceiveAI(5, QString("And?"), std::nullopt, "done");
    EXPECT_EQ(d->lastReadAnswer, 4) << "a finished answer without text is not read";
    EXPECT_EQ(d->transcript.entries.size(), 2);

    // Leaving the AI mode stops the reading: answer 6 is finished and has text, but is not
    // recorded as read.
    d->hubDidReceiveAppMode("transcribe", std::nullopt);
    d->hubDidReceiveAI(6, QString("Q"), QString("A"), "done");
    EXPECT_EQ(d->lastReadAnswer, 4) << "answers are read only in Auto AI";
}

TEST_F(HubEvents, OverlayIsShownOnlyWhileSignedIn) {
    ASSERT_NE(d->panel, nullptr);
    // Building the window does not show it; that waits for a signed-in account.
    EXPECT_FALSE(d->panel->isVisible());
    d->hubDidReceiveAccount(account(false));
    EXPECT_FALSE(d->panel->isVisible());
    EXPECT_TRUE(d->promptedSignIn);

    // The change from signed out to signed in is what shows the overlay.
    d->hubDidReceiveAccount(account(true));
    EXPECT_TRUE(d->panel->isVisible());
    EXPECT_TRUE(d->accountState->signedIn);
    // Already signed in: the overlay's visibility is left alone.
    d->panel->hide();
    d->hubDidReceiveAccount(account(true));
    EXPECT_FALSE(d->panel->isVisible());

    // Shown by hand, so that the signed-out event has something to hide.
    d->panel->show();
    d->hubDidReceiveAccount(account(false));
    EXPECT_FALSE(d->panel->isVisible());
    EXPECT_FALSE(d->accountState->signedIn);
}

int main(int argc, char** argv) {
    // Qt chooses its platform plugin while QApplication is constructed, so this has to come first.
    // It lets the widgets work without a display.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    // Widgets may not be created before the application object exists, and the fixture creates
    // them for each test.
    QApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
