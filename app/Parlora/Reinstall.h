#pragma once

// Notices at launch that the app folder was replaced by something other
// than the app's own update, and then asks the hub to sign the user out.
namespace Reinstall {

void check();

} // namespace Reinstall
