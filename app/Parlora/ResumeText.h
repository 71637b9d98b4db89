#pragma once

#include <QString>

#include <optional>

// The text a resume file gives, as the extraction helper reads it. No Qt GUI
// and nothing of the app's state: parlora-extract is built from this alone.
namespace ResumeText {

inline constexpr int kLimit = 12000;
// Larger files are refused before anything is read.
inline constexpr qint64 kFileLimit = 16 * 1024 * 1024;

// The plain text of a resume file by its extension, or none.
std::optional<QString> extract(const QString& path);

// The first `count` user-perceived characters of `text`, or all of it.
QString firstCharacters(const QString& text, int count, bool* cut);

struct Read {
    enum class Kind { text, noText, locked } kind = Kind::noText;
    // Trimmed, at most kLimit characters.
    QString text;
    bool cut = false;
};
// What a resume upload takes from the file.
Read read(const QString& path);

} // namespace ResumeText
