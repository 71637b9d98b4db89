#pragma once

#include <QHash>
#include <QObject>
#include <QString>
#include <QStringList>

#include <deque>
#include <functional>
#include <optional>

class SpeechSynthesizer;

// Speaks transcript lines and finished answers, one text at a time, as
// speakable prose: a repeat within 30 s is skipped, an answer cuts in front of
// everything, and only the newest three texts wait. Main thread only.
class ReadAloud : public QObject {
    Q_OBJECT

public:
    static constexpr int kMaxWaiting = 3;
    static constexpr qint64 kRepeatWindowMs = 30000;

    explicit ReadAloud(QObject* parent = nullptr);
    ~ReadAloud() override;

    // Fields.
    bool isOn = false;
    float volume = 1.0f;
    std::function<void(const QString& text)> willSpeak;
    SpeechSynthesizer* synth = nullptr;
    QStringList queue;
    std::optional<quint64> speaking;
    // Cleaned, lower-cased text (by its digest) to when it was last queued
    // (monotonic ms), and the same in the order queued, so that those past
    // the window go in time proportional to their number.
    QHash<size_t, qint64> recent;
    std::deque<std::pair<qint64, size_t>> recentOrder;

    void speakLine(const QString& text);
    void answer(const QString& text);
    void stop();

    static QString clean(const QString& text);
    static QString withoutCode(const QString& text);

    // The synthesizer's reports.
    void speechDidFinish(quint64 utterance);
    void speechDidCancel(quint64 utterance);

private:
    void say(const QString& text, bool replace);
    void pump();
    void utteranceEnded(quint64 utterance);
};
