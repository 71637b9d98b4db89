#pragma once

#include "AccountState.h"

#include <QString>

#include <optional>

// The product's web pages and the support mail.
namespace Support {

// The product web site (no trailing "/") and the support mail address, two
// settings of the build.
QString webBase();
QString mailAddress();
// The download page as users read it: the site's host and "/download".
QString downloadPageForUsers();

// Opens the web site's page at path (beginning with "/") in the browser.
void open(const QString& path);

// Short version, " (", build number, ")".
QString appVersion();
// This computer's model.
QString macModel();

// The detail lines of the support mail, joined by "\n".
QString details(const std::optional<AccountState>& account, const QString& hubStatus);

// Writes a prefilled support mail; without a mail app, copies the details
// and says where to write.
void contact(const std::optional<AccountState>& account, const QString& hubStatus);

} // namespace Support
