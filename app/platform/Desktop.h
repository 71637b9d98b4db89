#pragma once

#include <chrono>
#include <functional>

class QUrl;
class QString;

// Handing addresses to the desktop's default applications.
namespace Desktop {

// Opens the address with the user's default application for its scheme (a
// browser for web pages, the mail app for "mailto"). False when nothing was
// opened; for "mailto" also when the desktop names no mail app.
bool openUrl(const QUrl& url);

// Opens a web address that carries a secret in its fragment without naming
// it in any program's arguments, where every local user can read it: a page
// of ours (0600, in the app's private runtime folder) forwards the browser
// to the address, and the page is removed after `keepFor` or when the app
// ends. False when the page could not be written or nothing was opened.
bool openUrlThroughPage(const QUrl& url, std::chrono::milliseconds keepFor = std::chrono::seconds(60));

// The page that forwards to the address (exposed for its tests).
QString forwardingPage(const QUrl& url);

// Opens the file or folder with the user's default application for its
// type. `failed` runs later, on the main thread, when the desktop's opener
// is missing or reports that it could not open it.
void openPath(const QString& path, std::function<void()> failed);

}  // namespace Desktop
