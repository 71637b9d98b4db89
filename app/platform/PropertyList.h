#pragma once

#include <QString>
#include <QVariantMap>

#include <optional>

// XML property lists (the Info.plist format).
namespace PropertyList {

// The top-level dictionary of an XML property list file. Strings become
// QString, integers qlonglong, reals double, <true/> and <false/> bool,
// arrays QVariantList, dictionaries QVariantMap, dates and data QByteArray.
// None when the file cannot be read, is not a property list, or its top
// level is not a dictionary.
std::optional<QVariantMap> readDictionary(const QString& path);

}  // namespace PropertyList
