/*
 * Builds a model name from the DMI files in sysfs, or the device tree where both are empty, and a
 * three-part version from uname. Failure shows as an empty model or as "0.0.0".
 */
#include "MachineInfo.h"

#include <QFile>
#include <QRegularExpression>
#include <QStringList>

#include <sys/utsname.h>

namespace MachineInfo {

namespace {

QString dmi(const char* name) {
    QFile f(QStringLiteral("/sys/class/dmi/id/") + QLatin1String(name));
    if (!f.open(QIODevice::ReadOnly)) return {};
    return QString::fromUtf8(f.read(256)).simplified();
}

}  // namespace

QString model() {
    const QString vendor = dmi("sys_vendor");
    const QString product = dmi("product_name");
    if (product.isEmpty() && vendor.isEmpty()) {
        // Boards without DMI name themselves in the device tree.
        QFile f(QStringLiteral("/proc/device-tree/model"));
        // Device tree strings end in a NUL, which simplified() would keep.
        if (f.open(QIODevice::ReadOnly))
            return QString::fromUtf8(f.read(256)).remove(QChar(0)).simplified();
        return {};
    }
    if (product.isEmpty()) return vendor;
    // Keeps the vendor from appearing twice: "Acme" with "Acme X1" stays "Acme X1".
    if (vendor.isEmpty() || product.startsWith(vendor)) return product;
    return vendor + QLatin1Char(' ') + product;
}

QString systemVersion() {
    utsname u {};
    if (::uname(&u) != 0) return QStringLiteral("0.0.0");
    // Suffixes are dropped and absent parts become 0, so "6.1-rc2" yields "6.1.0".
    const auto m = QRegularExpression(QStringLiteral("^(\\d+)(?:\\.(\\d+))?(?:\\.(\\d+))?"))
                       .match(QString::fromLatin1(u.release));
    if (!m.hasMatch()) return QStringLiteral("0.0.0");
    QStringList parts;
    for (int i = 1; i <= 3; ++i)
        parts << (m.captured(i).isEmpty() ? QStringLiteral("0") : m.captured(i));
    return parts.join(QLatin1Char('.'));
}

}  // namespace MachineInfo
