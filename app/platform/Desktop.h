#pragma once

class QUrl;

// Handing addresses to the desktop's default applications.
namespace Desktop {

// Opens the address with the user's default application for its scheme (a
// browser for web pages, the mail app for "mailto"). False when nothing was
// opened; for "mailto" also when the desktop names no mail app.
bool openUrl(const QUrl& url);

}  // namespace Desktop
