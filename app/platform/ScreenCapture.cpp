#include "ScreenCapture.h"

#include <QVariant>
#include <QWidget>

#include <cstdio>

namespace {
constexpr const char* kSharingProperty = "parloraSharingType";
}

namespace ScreenCapture {

bool canExcludeWindows()
{
    // Neither X11 nor the Wayland compositors offer a per-window exclusion
    // from capture: every mapped window is captured.
    return false;
}

bool setSharingType(QWidget* window, SharingType type)
{
    if (!window)
        return false;
    window->setProperty(kSharingProperty, int(type));
    if (type == SharingType::readOnly || canExcludeWindows())
        return true;
    static bool told = false;
    if (!told) {
        told = true;
        std::fputs("[Parlora] this platform cannot hide a window from screen capture\n", stderr);
    }
    return false;
}

SharingType sharingType(const QWidget* window)
{
    if (!window)
        return SharingType::readOnly;
    const QVariant v = window->property(kSharingProperty);
    return v.isValid() ? SharingType(v.toInt()) : SharingType::readOnly;
}

} // namespace ScreenCapture
