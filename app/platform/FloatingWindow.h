#pragma once

class QWidget;

// Window-manager placement of a floating top-level window.
namespace FloatingWindow {

// Shows the window on every virtual desktop.
void joinAllDesktops(QWidget* window);

// Lets mouse events pass through the whole window to what lies behind it.
void setTransparentForInput(QWidget* window, bool transparent);

// Whether the desktop draws windows see-through (a compositor runs; the
// window's own transparent pixels then show what lies behind it).
bool canBeSeeThrough();

// From now on every dialog window (alerts, file choosers) is kept above
// other windows, so a floating window never hides it.
void keepDialogsAbove();

} // namespace FloatingWindow
