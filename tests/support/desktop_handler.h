#pragma once

// A default application for the private desktop of a test: a desktop entry,
// registered for the given types in mimeapps.list, whose program appends
// every address or path it is given to a file.

#include "event_loop.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QStandardPaths>
#include <QStringList>

struct DesktopHandler {
    QString log;

    explicit DesktopHandler(const QStringList& types)
    {
        const QString data = qEnvironmentVariable("XDG_DATA_HOME");
        const QString config = qEnvironmentVariable("XDG_CONFIG_HOME");
        log = data + "/opened.log";
        QFile::remove(log);
        QDir().mkpath(data + "/applications");
        QDir().mkpath(config);
        const QString program = data + "/catch-open.sh";
        write(program, "#!/bin/sh\nprintf '%s\\n' \"$1\" >>'" + log.toUtf8() + "'\n");
        QFile(program).setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        write(data + "/applications/catch-open.desktop",
              "[Desktop Entry]\nType=Application\nName=Catch\nExec=" + program.toUtf8()
                  + " %u\nMimeType=" + types.join(';').toUtf8() + ";\n");
        QByteArray list = "[Default Applications]\n";
        for (const QString& t : types)
            list += t.toUtf8() + "=catch-open.desktop\n";
        write(config + "/mimeapps.list", list);
    }
    ~DesktopHandler()
    {
        QFile::remove(qEnvironmentVariable("XDG_CONFIG_HOME") + "/mimeapps.list");
        QFile::remove(qEnvironmentVariable("XDG_DATA_HOME") + "/applications/catch-open.desktop");
    }

    // Hides the system's own desktop entries from the test's desktop.
    static void privateDesktop()
    {
        const QString dirs = qEnvironmentVariable("XDG_DATA_HOME") + "/system";
        QDir().mkpath(dirs);
        qputenv("XDG_DATA_DIRS", dirs.toUtf8());
        qputenv("XDG_CONFIG_DIRS", dirs.toUtf8());
    }

    QStringList opened() const
    {
        QFile f(log);
        if (!f.open(QIODevice::ReadOnly))
            return {};
        return QString::fromUtf8(f.readAll()).split('\n', Qt::SkipEmptyParts);
    }
    // Waits (as a guard against hangs) until `count` openings arrived.
    QStringList waitFor(int count, int ms = 30000) const
    {
        ::waitFor([&] { return opened().size() >= count; }, ms);
        return opened();
    }

private:
    static void write(const QString& path, const QByteArray& bytes)
    {
        QFile f(path);
        if (f.open(QIODevice::WriteOnly | QIODevice::Truncate))
            f.write(bytes);
    }
};
