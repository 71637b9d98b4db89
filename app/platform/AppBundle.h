#pragma once

#include <QString>
#include <optional>

// The app folder the program runs from: Parlora.app/Contents/MacOS/Parlora,
// with Contents/Resources beside it and Contents/Info.plist above it.
namespace AppBundle {

// Path of the running executable (symbolic links resolved).
QString executablePath();

// The program's own path as it was started: the first command-line argument,
// made absolute against the working folder at start, links not resolved.
QString programPath();

// Contents/Resources of the app folder, when the executable lies in
// Contents/MacOS and that folder exists.
std::optional<QString> resourcesDir();

// A string value of Contents/Info.plist, when present and a string.
std::optional<QString> infoString(const QString& key);

// The app folder (the one that holds Contents), when the executable lies in
// Contents/MacOS.
std::optional<QString> bundleDir();

// CFBundleIdentifier, when present.
std::optional<QString> identifier();

}  // namespace AppBundle
