/*
 * Parses an XML property list by recursive descent over a stream reader. readDictionary() checks
 * the two outer elements, then readValue() calls itself for nested arrays and dictionaries. A
 * shared ok flag carries content errors upward and the reader keeps its own XML errors; either one
 * discards the whole result.
 */
#include "PropertyList.h"

#include <QFile>
#include <QVariantList>
#include <QXmlStreamReader>

namespace PropertyList {

namespace {

// Reads the value whose start element the reader is on; leaves the reader on
// its end element. Sets ok to false on any malformed input.
QVariant readValue(QXmlStreamReader& xml, bool& ok) {
    const QString name = xml.name().toString();
    if (name == QLatin1String("string")) return xml.readElementText();
    if (name == QLatin1String("integer")) {
        bool good = false;
        const qlonglong v = xml.readElementText().trimmed().toLongLong(&good);
        if (!good) ok = false;
        return v;
    }
    if (name == QLatin1String("real")) {
        bool good = false;
        const double v = xml.readElementText().trimmed().toDouble(&good);
        if (!good) ok = false;
        return v;
    }
    if (name == QLatin1String("true") || name == QLatin1String("false")) {
        // Moves to the end element, as the caller's loop expects of each value.
        xml.skipCurrentElement();
        return name == QLatin1String("true");
    }
    if (name == QLatin1String("date") || name == QLatin1String("data"))
        return xml.readElementText().toUtf8();
    if (name == QLatin1String("array")) {
        QVariantList list;
        while (ok && xml.readNextStartElement()) list.append(readValue(xml, ok));
        return list;
    }
    if (name == QLatin1String("dict")) {
        QVariantMap map;
        // Each turn takes a key and the value after it; the loop ends at the dictionary's own end
        // element.
        while (ok && xml.readNextStartElement()) {
            if (xml.name() != QLatin1String("key")) {
                ok = false;
                break;
            }
            const QString key = xml.readElementText();
            // A key with no value after it meets the end of the dictionary here and fails the
            // parse.
            if (!xml.readNextStartElement()) {
                ok = false;
                break;
            }
            // A repeated key keeps its last value.
            map.insert(key, readValue(xml, ok));
        }
        return map;
    }
    ok = false;
    xml.skipCurrentElement();
    return {};
}

}  // namespace

std::optional<QVariantMap> readDictionary(const QString& path) {
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly)) return std::nullopt;
    QXmlStreamReader xml(&f);
    if (!xml.readNextStartElement() || xml.name() != QLatin1String("plist")) return std::nullopt;
    if (!xml.readNextStartElement() || xml.name() != QLatin1String("dict")) return std::nullopt;
    bool ok = true;
    const QVariant top = readValue(xml, ok);
    // A truncated file also ends the loops above, as a normal end would; the reader's error tells
    // them apart.
    if (!ok || xml.hasError()) return std::nullopt;
    return top.toMap();
}

}  // namespace PropertyList
