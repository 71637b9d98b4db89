#pragma once

#include <QString>
#include <QStringList>
#include <QtGlobal>

#include <optional>

// The app's launch options, read once from the command line.
struct Config {
    qint64 port = 8424;
    std::optional<double> backgroundOpacity;
    double fontSize = 18;
    QString mode = QStringLiteral("fast");
    QString locale = QStringLiteral("en_US");
    bool visible = false;
    bool selfTest = false;
    bool noMenuBar = false;
    bool verbose = false;

    // Reads the process's own command line.
    static Config parse();
    // Reads the given arguments (the first one is the program).
    static Config parse(const QStringList& arguments);

    // The argument after the first one exactly equal to `name`; none when
    // there is no such argument or it is the last one.
    static std::optional<QString> valueAfter(const QStringList& arguments, const QString& name);

    // The process's command-line arguments, program first.
    static QStringList processArguments();

    static std::optional<qint64> parseInteger(const QString& text);
    static std::optional<double> parseDouble(const QString& text);
};
