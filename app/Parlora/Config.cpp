/*
 * Turns the command line into a filled-in set of options. Parsing starts from the defaults and
 * replaces a value only when its option is present, and text that cannot be read as a number falls
 * back instead of stopping the start. Number parsing is strict: the whole text must be the number.
 */
#include "Config.h"

#include <QFile>

#include <cctype>
#include <charconv>
#include <clocale>
#include <cstdlib>
#include <locale.h>
#include <string>

namespace {

const QStringList kModes = {QStringLiteral("accurate"), QStringLiteral("fast"),
                            QStringLiteral("dictation")};

} // namespace

std::optional<QString> Config::valueAfter(const QStringList& arguments, const QString& name)
{
    const qsizetype at = arguments.indexOf(name);
    // An option at the very end has no value. The next argument is taken whatever it looks like,
    // so "--port --visible" gives "--visible", which is no integer and leaves the port at 8424.
    if (at < 0 || at + 1 >= arguments.size())
        return std::nullopt;
    return arguments.at(at + 1);
}

std::optional<qint64> Config::parseInteger(const QString& text)
{
    const std::string s = text.toStdString();
    size_t pos = 0;
    bool negative = false;
    // The sign is taken off here because from_chars accepts a minus but not a plus.
    if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
        negative = s[pos] == '-';
        ++pos;
    }
    if (pos == s.size())
        return std::nullopt;
    // Digits only from here on, which also refuses a second sign as in "+-5".
    for (size_t i = pos; i < s.size(); ++i) {
        if (s[i] < '0' || s[i] > '9')
            return std::nullopt;
    }
    // Parse with the sign attached so the most negative value still fits.
    std::string digits = (negative ? "-" : "") + s.substr(pos);
    qint64 value = 0;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    // A number too large for 64 bits sets ec and gives none; it is not clamped.
    if (ec != std::errc() || end != digits.data() + digits.size())
        return std::nullopt;
    return value;
}

std::optional<double> Config::parseDouble(const QString& text)
{
    const QByteArray s = text.toUtf8();
    // strtod skips leading blanks; a number here starts at once.
    if (s.isEmpty() || std::isspace(static_cast<unsigned char>(s.front())))
        return std::nullopt;
    // The C locale keeps the point as decimal sign whatever the user's settings are. It is made
    // once and kept for the life of the process.
    static const locale_t cLocale = newlocale(LC_ALL_MASK, "C", locale_t(0));
    char* end = nullptr;
    const double value = strtod_l(s.constData(), &end, cLocale);
    // Refuses trailing text, so "18" is read and "18pt" is not.
    if (end != s.constData() + s.size())
        return std::nullopt;
    return value;
}

Config Config::parse(const QStringList& arguments)
{
    Config c;
    if (const auto v = valueAfter(arguments, QStringLiteral("--port")))
        c.port = parseInteger(*v).value_or(8424);
    if (const auto v = valueAfter(arguments, QStringLiteral("--opacity")))
        c.backgroundOpacity = parseDouble(*v);
    if (const auto v = valueAfter(arguments, QStringLiteral("--font")))
        c.fontSize = parseDouble(*v).value_or(18);
    if (const auto v = valueAfter(arguments, QStringLiteral("--mode"))) {
        // An unknown mode is ignored and the default stays.
        if (kModes.contains(*v))
            c.mode = *v;
    }
    if (const auto v = valueAfter(arguments, QStringLiteral("--locale")))
        c.locale = *v;
    c.visible = arguments.contains(QStringLiteral("--visible"));
    c.selfTest = arguments.contains(QStringLiteral("--selftest"));
    c.noMenuBar = arguments.contains(QStringLiteral("--no-menubar"));
    c.verbose = arguments.contains(QStringLiteral("--verbose"));
    return c;
}

QStringList Config::processArguments()
{
    QFile file(QStringLiteral("/proc/self/cmdline"));
    if (!file.open(QIODevice::ReadOnly))
        return {};
    QByteArray raw = file.readAll();
    // Every argument in this file ends with a zero byte, so splitting would add an empty one at
    // the end. Only one byte is cut, which keeps a last argument that really is empty.
    if (raw.endsWith('\0'))
        raw.chop(1);
    QStringList arguments;
    for (const QByteArray& part : raw.split('\0'))
        arguments.append(QString::fromLocal8Bit(part));
    return arguments;
}

Config Config::parse()
{
    return parse(processArguments());
}
