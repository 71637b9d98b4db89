#pragma once

#include <QString>

#include <optional>

// The once-only welcome alert.
namespace Welcome {

// The alert's informative text; `localPort` is the running server's port on
// this computer, when known.
QString text(std::optional<int> localPort);

void showIfFirstRun(std::optional<int> localPort = std::nullopt);

} // namespace Welcome
