/*
 * Finds the app folder around the running executable and reads string values from its Info.plist.
 * contentsDir() checks the folder names above the executable, and the folder and Info.plist
 * lookups build on it, so they give none when the program runs from elsewhere. The two program
 * paths are worked out on first use and then kept, so programPath() must first be called before
 * the working folder changes.
 */
#include "AppBundle.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QXmlStreamReader>

namespace AppBundle {

namespace {

// Contents/ of the app folder, when the executable sits in Contents/MacOS.
std::optional<QString> contentsDir() {
    const QFileInfo exe(executablePath());
    QDir macos = exe.absoluteDir();
    if (macos.dirName() != QLatin1String("MacOS")) return std::nullopt;
    QDir contents = macos;
    if (!contents.cdUp() || contents.dirName() != QLatin1String("Contents")) return std::nullopt;
    return contents.absolutePath();
}

QString readCmdlineArg0() {
    QFile f(QStringLiteral("/proc/self/cmdline"));
    if (!f.open(QIODevice::ReadOnly)) return {};
    const QByteArray all = f.readAll();
    // The arguments in this file are separated by NUL bytes, so the first one ends at the first
    // NUL.
    const int nul = all.indexOf('\0');
    return QString::fromLocal8Bit(nul < 0 ? all : all.left(nul));
}

}  // namespace

QString executablePath() {
    static const QString path = QFileInfo(QStringLiteral("/proc/self/exe")).canonicalFilePath();
    return path;
}

QString programPath() {
    // Captured once so a later change of working folder does not move it.
    static const QString path = [] {
        const QString arg0 = readCmdlineArg0();
        if (arg0.isEmpty()) return executablePath();
        if (!arg0.contains(QLatin1Char('/'))) return executablePath();  // found through PATH
        return QDir::cleanPath(QDir::current().absoluteFilePath(arg0));
    }();
    return path;
}

std::optional<QString> resourcesDir() {
    const auto contents = contentsDir();
    if (!contents) return std::nullopt;
    const QString res = *contents + QStringLiteral("/Resources");
    if (!QFileInfo(res).isDir()) return std::nullopt;
    return res;
}

std::optional<QString> infoString(const QString& key) {
    const auto contents = contentsDir();
    if (!contents) return std::nullopt;
    QFile f(*contents + QStringLiteral("/Info.plist"));
    if (!f.open(QIODevice::ReadOnly)) return std::nullopt;
    // Only the top-level dictionary's <key>…</key><string>…</string> pairs.
    QXmlStreamReader xml(&f);
    // Counts open elements: plist is 1, its dict is 2, and that dict's keys and values are 3. Keys
    // of nested dictionaries lie deeper and are never compared.
    int depth = 0;
    bool wantValue = false;
    while (!xml.atEnd()) {
        const auto tok = xml.readNext();
        if (tok == QXmlStreamReader::StartElement) {
            ++depth;
            const auto name = xml.name();
            if (depth == 3 && name == QLatin1String("key")) {
                wantValue = xml.readElementText() == key;
                // readElementText() has already consumed the closing tag, so the loop will not see
                // an EndElement for this key and the count is lowered here.
                --depth;
                continue;
            }
            if (depth == 3 && wantValue) {
                if (name == QLatin1String("string")) return xml.readElementText();
                // The element right after the wanted key is its value; an array, number or boolean
                // there ends the search.
                return std::nullopt;
            }
        } else if (tok == QXmlStreamReader::EndElement) {
            --depth;
        }
    }
    return std::nullopt;
}

std::optional<QString> bundleDir() {
    const auto contents = contentsDir();
    if (!contents) return std::nullopt;
    return QFileInfo(*contents).absolutePath();
}

std::optional<QString> identifier() {
    return infoString(QStringLiteral("CFBundleIdentifier"));
}

}  // namespace AppBundle
