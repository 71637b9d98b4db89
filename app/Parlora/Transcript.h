#pragma once

#include <QList>
#include <QString>
#include <QtGlobal>

#include <optional>

// One item of the overlay's transcript: a final line, a snippet, or an
// Auto AI question with its answer. Only the members of its kind are used.
struct TranscriptEntry {
    enum class Kind { line, snippet, ai };

    Kind kind = Kind::line;
    qint64 id = 0;       // line: utterance id; ai: question id
    QString text;        // line, snippet
    QString label;       // snippet
    bool notice = false; // snippet: a notice of the hub's own, read as prose
    QString question;    // ai
    QString answer;      // ai
    QString state;       // ai: "thinking", "streaming", "done", "error", ...

    static TranscriptEntry line(qint64 id, const QString& text);
    static TranscriptEntry snippet(const QString& text, const QString& label);
    static TranscriptEntry ai(qint64 id, const QString& question, const QString& answer,
                              const QString& state);

    bool isLine() const { return kind == Kind::line; }
    bool isSnippet() const { return kind == Kind::snippet; }
    bool isAI() const { return kind == Kind::ai; }

    bool operator==(const TranscriptEntry& other) const;
    bool operator!=(const TranscriptEntry& other) const { return !(*this == other); }
};

// The in-memory transcript the overlay shows: bounded, oldest first.
// Used on the main thread only.
class Transcript {
public:
    static constexpr int maxEntries = 800;
    // What one text of an entry, or the partial words, keeps at most (in
    // UTF-16 units, before the mark that says it was shortened), and how
    // many combining marks may follow one character.
    static constexpr qsizetype maxTextLength = 4000;
    static constexpr int maxCombiningMarks = 30;
    static const QString shortenedMark;

    struct Upsert {
        int index;
        bool isNew;
    };

    QList<TranscriptEntry> entries;
    QString partial;
    // How many entries were ever appended (also those trimmed since).
    quint64 appendCount = 0;

    void addFinal(const QString& text, qint64 id);
    // Index of the changed entry, or none when no line has this id.
    std::optional<int> revise(qint64 id, const QString& text);
    void addSnippet(const QString& text, const QString& label);
    // A notice of the hub: a snippet labelled "Parlora" that reads as prose.
    void addNotice(const QString& text);
    Upsert upsertAI(qint64 id, const std::optional<QString>& question,
                    const std::optional<QString>& answer, const QString& state);

    // Removes white space and line breaks at both ends.
    static QString trimmed(const QString& text);
    // Removes trailing spaces and line breaks only.
    static QString strippedTrailing(const QString& text);
    // The text within the bounds above: its start, followed by
    // `shortenedMark` when anything was left out.
    static QString bounded(const QString& text);

private:
    void trim();
};
