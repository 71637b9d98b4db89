#pragma once

#include <QObject>
#include <QString>

class QTextToSpeech;

// The system speech synthesizer (speech-dispatcher through Qt TextToSpeech),
// one utterance at a time. Each spoken text gets an identity; its end is
// reported as finished or, after stop(), as cancelled. Lives on the thread
// that made it.
class SpeechSynthesizer : public QObject {
    Q_OBJECT

public:
    explicit SpeechSynthesizer(QObject* parent = nullptr);
    ~SpeechSynthesizer() override;

    // Speaks `text` with the default voice, rate and pitch at `volume`
    // (0 to 1) and returns the utterance's identity (never 0).
    quint64 speak(const QString& text, double volume);
    bool isSpeaking() const;
    // Silences the current utterance at once.
    void stopSpeaking();

signals:
    void didFinish(quint64 utterance);
    void didCancel(quint64 utterance);

private:
    void stateChanged(int state);

    QTextToSpeech* engine = nullptr;
    quint64 lastUtterance = 0;
    quint64 current = 0;
    // The engine has reported the current utterance as begun.
    bool begun = false;
};
