#pragma once

// The once-only welcome alert.
namespace Welcome {

void showIfFirstRun();

} // namespace Welcome
