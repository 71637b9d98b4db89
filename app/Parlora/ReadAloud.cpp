#include "ReadAloud.h"

#include "SpeechSynthesizer.h"

#include <QElapsedTimer>
#include <QSettings>

#include <algorithm>
#include <cmath>

namespace {

const QString kMarks = QStringLiteral("*_`#>|");
const QString kEndings = QStringLiteral(".!?:;,");

// Milliseconds since the first call. Unlike the time of day it never jumps, so the repeat window
// stays right when the system clock is changed.
qint64 monotonicNow()
{
    static QElapsedTimer clock = [] {
        QElapsedTimer t;
        t.start();
        return t;
    }();
    return clock.elapsed();
}

QString trimBlanksAndTabs(const QString& s)
{
    qsizetype start = 0, end = s.size();
    while (start < end && (s[start] == QLatin1Char(' ') || s[start] == QLatin1Char('\t')))
        ++start;
    while (end > start && (s[end - 1] == QLatin1Char(' ') || s[end - 1] == QLatin1Char('\t')))
        --end;
    return s.mid(start, end - start);
}

} // namespace

ReadAloud::ReadAloud(QObject* parent) : QObject(parent)
{
    QSettings defaults;
    isOn = defaults.value(QStringLiteral("ReadAloud"), false).toBool();
    bool ok = false;
    const double stored = defaults.value(QStringLiteral("ReadAloudVolume")).toDouble(&ok);
    // A missing or unreadable setting gives full volume, and others are held between 0.1 and 1.
    // NaN has to be caught first, as clamping would let it through.
    volume = (ok && std::isfinite(stored)) ? float(std::clamp(stored, 0.1, 1.0)) : 1.0f;

    synth = new SpeechSynthesizer(this);
    // Queued, so a report raised inside speak() or stopSpeaking() is handled only after the caller
    // has finished updating its state.
    QObject::connect(synth, &SpeechSynthesizer::didFinish, this, &ReadAloud::speechDidFinish,
                     Qt::QueuedConnection);
    QObject::connect(synth, &SpeechSynthesizer::didCancel, this, &ReadAloud::speechDidCancel,
                     Qt::QueuedConnection);
}

ReadAloud::~ReadAloud() = default;

void ReadAloud::speakLine(const QString& text)
{
    say(text, false);
}

void ReadAloud::answer(const QString& text)
{
    // Code has to go before cleaning, which turns backticks into blanks and would hide the fences.
    say(withoutCode(text), true);
}

void ReadAloud::stop()
{
    queue.clear();
    // Cleared before the synthesizer is stopped, so the cancel report that follows matches nothing
    // and cannot start another text.
    speaking.reset();
    if (synth->isSpeaking())
        synth->stopSpeaking();
}

void ReadAloud::say(const QString& text, bool replace)
{
    const QString t = clean(text);
    if (!isOn || t.isEmpty())
        return;
    const qint64 now = monotonicNow();
    while (!recentOrder.empty() && now - recentOrder.front().first >= kRepeatWindowMs) {
        const auto [queued, digest] = recentOrder.front();
        recentOrder.pop_front();
        // A text queued again since keeps its newer time.
        const auto it = recent.constFind(digest);
        if (it != recent.constEnd() && it.value() == queued)
            recent.erase(it);
    }
    const size_t key = qHash(t.toLower(), QHashSeed::globalSeed());
    if (!replace && recent.contains(key))
        return;
    recent.insert(key, now);
    recentOrder.emplace_back(now, key);
    if (replace)
        stop();
    queue.append(t);
    while (queue.size() > kMaxWaiting)
        queue.removeFirst();
    pump();
}

void ReadAloud::pump()
{
    if (!isOn || speaking || queue.isEmpty())
        return;
    const QString t = queue.takeFirst();
    if (willSpeak)
        willSpeak(t);
    speaking = synth->speak(t, double(volume));
}

void ReadAloud::speechDidFinish(quint64 utterance)
{
    utteranceEnded(utterance);
}

void ReadAloud::speechDidCancel(quint64 utterance)
{
    utteranceEnded(utterance);
}

void ReadAloud::utteranceEnded(quint64 utterance)
{
    // A report for an utterance already replaced or stopped is ignored; otherwise it would free
    // the slot while a newer text is being spoken.
    if (speaking != utterance)
        return;
    speaking.reset();
    pump();
}

// Works line by line: "# Plan" followed by "- *two*  items" becomes "Plan. two items." Lines with
// nothing left are dropped.
QString ReadAloud::clean(const QString& text)
{
    QStringList kept;
    for (QString line : text.split(QLatin1Char('\n'))) {
        for (QChar& c : line)
            if (kMarks.contains(c))
                c = QLatin1Char(' ');
        // Trimming comes before the bullet test, which looks only at the very start of the line.
        line = trimBlanksAndTabs(line);
        if (line.startsWith(QLatin1String("- ")) || line.startsWith(QStringLiteral("\u2022 ")))
            line.remove(0, 2);
        QStringList pieces;
        qsizetype start = -1;
        for (qsizetype i = 0; i <= line.size(); ++i) {
            const bool space = i == line.size() || line[i].isSpace();
            if (space && start >= 0) {
                pieces << line.mid(start, i - start);
                start = -1;
            } else if (!space && start < 0) {
                start = i;
            }
        }
        line = pieces.join(QLatin1Char(' '));
        if (line.isEmpty())
            continue;
        // Lines are joined by a blank, so one without closing punctuation would run into the next.
        if (!kEndings.contains(line.back()))
            line += QLatin1Char('.');
        kept << line;
    }
    return kept.join(QLatin1Char(' '));
}

QString ReadAloud::withoutCode(const QString& text)
{
    QStringList kept;
    bool inBlock = false;
    for (const QString& line : text.split(QLatin1Char('\n'))) {
        if (trimBlanksAndTabs(line).startsWith(QLatin1String("```"))) {
            if (!inBlock)
                kept << QStringLiteral("Code shown on screen.");
            // The same mark opens and closes a block, so the notice is added on opening only. A
            // block that is never closed runs to the end of the text.
            inBlock = !inBlock;
            continue;
        }
        if (!inBlock)
            kept << line;
    }
    return kept.join(QLatin1Char('\n'));
}
