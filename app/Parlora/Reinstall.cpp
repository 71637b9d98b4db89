/*
 * Compares the app folder's creation time with the one saved at the last launch and, when they
 * differ without an update marker, leaves a sign-out-pending file in the support folder. The saved
 * time is then rewritten, so the next launch compares against this one. Without a readable
 * creation time nothing is touched.
 */
#include "Reinstall.h"

#include "AppBundle.h"
#include "Resources.h"

#include <QDateTime>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>

#include <optional>

namespace Reinstall {

namespace {

// The app folder's creation time in whole seconds since 1970.
std::optional<QString> currentID()
{
    const auto bundle = AppBundle::bundleDir();
    if (!bundle)
        return std::nullopt;
    const QDateTime born = QFileInfo(*bundle).birthTime();
    if (!born.isValid())
        return std::nullopt;
    const qint64 ms = born.toMSecsSinceEpoch();
    return QString::number(ms / 1000);  // toward zero
}

} // namespace

void check()
{
    const auto current = currentID();
    if (!current)
        return;
    const QString support = Resources::supportDir();
    const QString idPath = support + QStringLiteral("/install-id");
    const QString markerPath = support + QStringLiteral("/update-installing");

    std::optional<QString> stored;
    // A missing file leaves stored without a value, so a first launch records the id and asks for
    // no sign-out.
    if (QFile f(idPath); f.open(QIODevice::ReadOnly))
        stored = QString::fromUtf8(f.readAll()).trimmed();

    // The marker is read before it is removed, and removed even when the id is unchanged, so it
    // excuses a single launch.
    const bool updating = QFileInfo::exists(markerPath);
    QFile::remove(markerPath);

    if (stored && *stored != *current && !updating) {
        QFile out(support + QStringLiteral("/sign-out-pending"));
        if (out.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
            out.setPermissions(QFile::ReadOwner | QFile::WriteOwner);
            out.write("reinstalled");
        }
    }

    QSaveFile id(idPath);
    if (id.open(QIODevice::WriteOnly)) {
        id.write(current->toUtf8());
        if (id.commit())
            QFile::setPermissions(idPath, QFile::ReadOwner | QFile::WriteOwner);
    }
}

} // namespace Reinstall
