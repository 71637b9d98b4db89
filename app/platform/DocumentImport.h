#pragma once

#include <QByteArray>
#include <QString>

#include <optional>

// Plain text out of documents: PDF (Poppler), Office Open XML (.docx), RTF
// and HTML. Each gives none when the document cannot be read.
namespace DocumentImport {

std::optional<QString> pdfText(const QString& path);
std::optional<QString> docxText(const QString& path);
std::optional<QString> rtfText(const QByteArray& rtf);
std::optional<QString> htmlText(const QByteArray& html);
// Bytes as UTF-8, none when they are not valid UTF-8.
std::optional<QString> utf8Text(const QByteArray& bytes);

} // namespace DocumentImport
