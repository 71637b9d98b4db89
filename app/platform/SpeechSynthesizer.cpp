#include "SpeechSynthesizer.h"

#include <QTextToSpeech>
#include <QTimer>

SpeechSynthesizer::SpeechSynthesizer(QObject* parent) : QObject(parent) {}

SpeechSynthesizer::~SpeechSynthesizer()
{
    if (engine && current)
        engine->stop(QTextToSpeech::BoundaryHint::Immediate);
}

quint64 SpeechSynthesizer::speak(const QString& text, double volume)
{
    // The engine connects to speech-dispatcher (starting it when needed) the
    // first time something is spoken.
    if (!engine) {
        engine = new QTextToSpeech(QStringLiteral("speechd"), this);
        QObject::connect(engine, &QTextToSpeech::stateChanged, this,
                         [this](QTextToSpeech::State state) { stateChanged(int(state)); });
    }
    const quint64 id = ++lastUtterance;
    current = id;
    begun = false;
    engine->setVolume(volume);
    engine->say(text);
    // An engine that cannot speak reports nothing; the utterance ends at once.
    if (engine->state() == QTextToSpeech::Error) {
        current = 0;
        QTimer::singleShot(0, this, [this, id] { emit didFinish(id); });
    }
    return id;
}

bool SpeechSynthesizer::isSpeaking() const
{
    return current != 0;
}

void SpeechSynthesizer::stopSpeaking()
{
    if (!current)
        return;
    const quint64 id = current;
    current = 0;
    begun = false;
    if (engine)
        engine->stop(QTextToSpeech::BoundaryHint::Immediate);
    QTimer::singleShot(0, this, [this, id] { emit didCancel(id); });
}

void SpeechSynthesizer::stateChanged(int state)
{
    if (!current)
        return;
    if (state == QTextToSpeech::Speaking) {
        begun = true;
        return;
    }
    if (state == QTextToSpeech::Paused)
        return;
    // A state other than speaking before the current utterance has begun is
    // the end of the one stopped before it.
    if (!begun && state != QTextToSpeech::Error)
        return;
    const quint64 id = current;
    current = 0;
    begun = false;
    emit didFinish(id);
}
