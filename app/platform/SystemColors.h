#pragma once

#include <QColor>

// The platform's named system colours in their dark-appearance shades.
namespace SystemColors {

inline QColor red() { return QColor(255, 69, 58); }
inline QColor green() { return QColor(50, 215, 75); }
inline QColor gray() { return QColor(152, 152, 157); }
inline QColor blue() { return QColor(10, 132, 255); }
inline QColor orange() { return QColor(255, 159, 10); }

} // namespace SystemColors
