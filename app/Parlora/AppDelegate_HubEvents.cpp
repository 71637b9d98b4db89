// What each event of the viewer connection does to the app: the transcript
// and its rendering, the status line, the header buttons, the sign-in gate,
// read-aloud, system-audio capture, updates and the control window.
#include "AppDelegate.h"

#include "AppUpdate.h"
#include "GhostPanel.h"
#include "ReadAloud.h"
#include "SystemColors.h"

#include <QJsonObject>
#include <QLabel>
#include <QPushButton>
#include <QTimer>
#include <QWidget>

namespace {

// Compared as well as shown: hubDidReceiveStatus matches an incoming label against kListening and
// kRecorderDisconnected exactly, so a change of wording or case here stops the match.
const QString kListening = QStringLiteral("Listening");
const QString kRecorderDisconnected = QStringLiteral("Recorder disconnected");
const QString kTranscribe = QStringLiteral("transcribe");
const QString kAutoAI = QStringLiteral("autoai");

// --- read-aloud and the update (not built yet); the control window --------

void readAloudSpeakLine(ReadAloud* r, const QString& text) { if (r) r->speakLine(text); }
// The read-aloud helpers accept a null pointer and then do nothing, so the event methods call them
// without a check.
void readAloudAnswer(ReadAloud* r, const QString& text) { if (r) r->answer(text); }
void readAloudStop(ReadAloud* r) { if (r) r->stop(); }
// The control helpers dereference their pointer unchecked, so each caller tests control first.
void controlSetRecorderConnected(ControlWindowController* c, bool online) { c->setRecorderConnected(online); }
void controlSetAccount(ControlWindowController* c, const AccountState& account) { c->setAccount(account); }
void controlSetLocked(ControlWindowController* c, bool locked) { c->setLocked(locked); }
void controlShow(ControlWindowController* c) { c->show(); }
void controlShowAccountTab(ControlWindowController* c) { c->showAccountTab(); }
void controlSetAIState(ControlWindowController* c, const AIState& ai) { c->setAIState(ai); }
void controlSetAppMode(ControlWindowController* c, const QString& appMode) { c->setAppMode(appMode); }
void controlSetMode(ControlWindowController* c, const QString& mode) { c->setMode(mode); }
void controlSetEngine(ControlWindowController* c, const QString& engine, const QStringList& available) { c->setEngine(engine, available); }

}  // namespace

void AppDelegate::hubDidConnect()
{
    setStatusLine(QStringLiteral("Connected \u2014 waiting for audio"), SystemColors::green());
}

void AppDelegate::hubDidDisconnect()
{
    setStatusLine(QStringLiteral("Hub offline \u2014 reconnecting\u2026"), SystemColors::red());
}

void AppDelegate::hubDidReceiveFinal(const QString& text, qint64 id)
{
    // Text that is blank after trimming is not spoken. It is still passed to addFinal, and the
    // view is then redrawn only if the entry count no longer matches entryLengths.
    const bool appended = !Transcript::trimmed(text).isEmpty();
    transcript.addFinal(text, id);
    if (appended) {
        // Read-aloud keeps no more of a line than the transcript does.
        if (currentAppMode == kTranscribe)
            readAloudSpeakLine(readAloud.get(), text.left(2 * Transcript::maxTextLength));
        renderAppended();
    } else if (entryLengths.size() != transcript.entries.size()) {
        renderAppended();
    }
}

void AppDelegate::hubDidReceiveRevise(const QString& text, qint64 id)
{
    // The condition tests whether an index came back, not its value, so a revised first entry at
    // index 0 is drawn too. With no index nothing is redrawn.
    if (const auto index = transcript.revise(id, text))
        renderRevised(*index);
}

void AppDelegate::hubDidReceivePartial(const QString& text)
{
    // Each partial replaces the previous one, and an empty one clears it. Trimming comes before
    // bounding, so that surrounding blanks use up none of the allowed length.
    transcript.partial = Transcript::bounded(Transcript::trimmed(text));
    renderLive();
}

void AppDelegate::hubDidReceiveSnippet(const QString& text, const QString& label)
{
    const bool added = !Transcript::strippedTrailing(text).isEmpty();
    transcript.addSnippet(text, label);
    if (added)
        renderAppended();
}

void AppDelegate::hubDidReceiveNotice(const QString& text)
{
    const bool added = !Transcript::strippedTrailing(text).isEmpty();
    transcript.addNotice(text);
    if (added)
        renderAppended();
}

void AppDelegate::hubDidReceiveHistory(const QList<HistoryEntry>& entries, const QString& partial,
                                       bool recorderOnline)
{
    // The history replaces what is held. Without clearing first, a reconnect would add every line
    // a second time.
    transcript.entries.clear();
    transcript.partial.clear();
    for (const HistoryEntry& e : entries) {
        // Any kind other than "snippet" and "ai" is added as a final line.
        if (e.kind == QLatin1String("snippet"))
            transcript.addSnippet(e.text, e.label);
        else if (e.kind == QLatin1String("ai"))
            transcript.upsertAI(e.id, e.question, e.text, e.state);
        else
            transcript.addFinal(e.text, e.id);
    }
    // Set after the entries are replayed, so that nothing in the loop can change it.
    transcript.partial = Transcript::bounded(Transcript::trimmed(partial));
    if (recorderOnline)
        setStatusLine(kListening, SystemColors::green());
    else
        setStatusLine(QStringLiteral("Waiting for recorder"), SystemColors::gray());
    if (control)
        controlSetRecorderConnected(control.get(), recorderOnline);
    // One full render after the replay, in place of the per-entry renders that the live events
    // use.
    render();
    // A shorter history (a restarted hub) can leave a reader who had scrolled
    // back at the end of the text: that reader follows again.
    resumeIfAtBottom();
}

void AppDelegate::hubDidClearSession()
{
    readAloudStop(readAloud.get());
    transcript.entries.clear();
    transcript.partial.clear();
    // With the entries gone there is nothing to stay scrolled back in, so the view follows new
    // text again.
    following = true;
    if (liveStrip)
        liveStrip->hide();
    render();
    // Does nothing unless the user has confirmed a clean-up. If this event arrives within the
    // second that cleanUpTranscripts waits, the files move now and the later timer call finds
    // nothing pending.
    finishCleanup();
}

void AppDelegate::hubDidReceiveUpdate(const QJsonObject& update)
{
    appUpdate->receive(update);
}

void AppDelegate::hubDidReceiveAccount(const AccountState& account)
{
    // Must be read before accountState is overwritten. An account not yet known counts as signed
    // out, so the first signed-in report shows the overlay, while a repeated one does not bring it
    // up again.
    const bool wasSignedIn = accountState && accountState->signedIn;
    accountState = account;
    if (control) {
        controlSetAccount(control.get(), account);
        controlSetLocked(control.get(), !account.signedIn);
    }
    if (account.signedIn) {
        if (!wasSignedIn && panel) {
            // To the front without taking the focus from the user's app.
            showOverlay();
        }
        return;
    }
    if (panel)
        panel->hide();
    stopLoopback();
    // Hiding the panel and stopping the capture happen on every signed-out report, but the control
    // window is opened for the first one only, so that repeats do not keep raising it.
    if (!promptedSignIn) {
        promptedSignIn = true;
        if (control) {
            controlShow(control.get());
            controlShowAccountTab(control.get());
        }
    }
}

void AppDelegate::hubDidReceiveAppMode(const QString& appMode, const std::optional<AIState>& ai)
{
    // An unknown mode drops the whole event, including any AI state that came with it.
    if (appMode != kTranscribe && appMode != kAutoAI)
        return;
    if (ai) {
        aiState = ai;
        if (control)
            controlSetAIState(control.get(), *ai);
    }
    // Worked out before currentAppMode is overwritten. A repeated report of the same mode then
    // leaves the status line alone, so a "Listening" already showing is not replaced by the
    // waiting text.
    const bool changed = appMode != currentAppMode;
    currentAppMode = appMode;
    if (appModeButton)
        appModeButton->setChecked(appMode == kAutoAI);
    if (control)
        controlSetAppMode(control.get(), appMode);
    if (appMode == kAutoAI) {
        startLoopback();
    } else {
        stopLoopback();
        if (changed)
            setStatusLine(QStringLiteral("Transcription \u2014 waiting for the phone"), std::nullopt);
    }
    setControlAIStatus();
    if (changed && transcript.entries.isEmpty() && transcript.partial.isEmpty())
        renderLive();
}

void AppDelegate::hubDidReceiveAI(qint64 id, const std::optional<QString>& question,
                                  const std::optional<QString>& answer, const QString& state)
{
    const Transcript::Upsert result = transcript.upsertAI(id, question, answer, state);
    // An answer is read aloud only when finished, and once in a row for an id: if id 7 arrives as
    // "done" twice, the second only updates the text. lastReadAnswer holds just the latest id
    // read.
    if (state == QLatin1String("done") && currentAppMode == kAutoAI && answer &&
        (!lastReadAnswer || *lastReadAnswer != id)) {
        lastReadAnswer = id;
        readAloudAnswer(readAloud.get(), *answer);
    }
    if (result.isNew)
        renderAppended();
    else
        renderRevised(result.index);
}

void AppDelegate::hubDidReceiveMode(const QString& mode)
{
    // An empty mode keeps the current one.
    if (mode.isEmpty())
        return;
    currentMode = mode;
    if (hub)
        hub->mode = mode;
    // Every mode other than "fast" and "dictation" shows as Accurate, while currentMode keeps the
    // name as received.
    if (modeButton) {
        if (mode == QLatin1String("fast"))
            modeButton->setText(QStringLiteral("Fast"));
        else if (mode == QLatin1String("dictation"))
            modeButton->setText(QStringLiteral("Dictate"));
        else
            modeButton->setText(QStringLiteral("Accurate"));
    }
    if (control)
        controlSetMode(control.get(), mode);
}

void AppDelegate::hubDidReceiveEngine(const QString& engine, const QStringList& available, bool gpu)
{
    if (engine.isEmpty())
        return;
    currentEngine = engine;
    availableEngines = available;
    // Only Whisper without a GPU sets this. It does not touch the status line itself:
    // hubDidReceiveStatus uses it when the next "Listening" label arrives.
    engineOnCPU = engine == QLatin1String("whisper") && !gpu;
    if (engineButton) {
        engineButton->setText(engine == QLatin1String("apple") ? QStringLiteral("System")
                                                               : QStringLiteral("Whisper"));
        // With a single engine there is nothing to switch to.
        engineButton->setEnabled(available.size() > 1);
    }
    if (control)
        controlSetEngine(control.get(), engine, available);
}

void AppDelegate::hubDidReceiveStatus(const QString& label)
{
    const bool listening = label == kListening;
    const QString text = listening && engineOnCPU
        ? QStringLiteral("Listening (CPU only \u2014 GPU failed)")
        : label;
    // The colour follows the label received, not the text shown, so the longer CPU wording is
    // green as well.
    setStatusLine(text, listening ? SystemColors::green() : SystemColors::gray());
    // Only these two labels say whether the recorder is there. Others, and any label in Auto AI
    // mode, leave the control window's recorder state as it was.
    if ((listening || label == kRecorderDisconnected) && currentAppMode == kTranscribe && control)
        controlSetRecorderConnected(control.get(), listening);
}
