#pragma once

#include <QByteArray>
#include <QString>

#include <functional>
#include <optional>

// Plain text out of documents: PDF (Poppler), Office Open XML (.docx), RTF
// and HTML. Each gives none when the document cannot be read.
namespace DocumentImport {

// Reads page by page, and stops once `enough` (when given) holds for the
// text so far.
std::optional<QString> pdfText(const QString& path, const std::function<bool(const QString&)>& enough = {});
// Whether the PDF opens only with a password.
bool pdfIsLocked(const QString& path);
std::optional<QString> docxText(const QString& path);
std::optional<QString> rtfText(const QByteArray& rtf);
std::optional<QString> htmlText(const QByteArray& html);
// Bytes as UTF-8, none when they are not valid UTF-8.
std::optional<QString> utf8Text(const QByteArray& bytes);

} // namespace DocumentImport
