#pragma once

class QWidget;

// Whether a window shows up in screen capture and screen sharing.
namespace ScreenCapture {

enum class SharingType {
    none,     // left out of capture
    readOnly, // captured like any window
};

// Records the window's sharing type and applies it where the platform can;
// answers false when the platform cannot keep the window out of capture.
bool setSharingType(QWidget* window, SharingType type);
SharingType sharingType(const QWidget* window);

// Whether this platform can leave a window out of screen capture.
bool canExcludeWindows();

} // namespace ScreenCapture
