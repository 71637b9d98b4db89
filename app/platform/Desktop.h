#pragma once

#include <functional>

class QUrl;
class QString;

// Handing addresses to the desktop's default applications.
namespace Desktop {

// Opens the address with the user's default application for its scheme (a
// browser for web pages, the mail app for "mailto"). False when nothing was
// opened; for "mailto" also when the desktop names no mail app.
bool openUrl(const QUrl& url);

// Opens the file or folder with the user's default application for its
// type. `failed` runs later, on the main thread, when the desktop's opener
// is missing or reports that it could not open it.
void openPath(const QString& path, std::function<void()> failed);

}  // namespace Desktop
