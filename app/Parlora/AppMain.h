#pragma once

#include <functional>

class AppDelegate;

// The app's process entry: launch options, the application object, the one
// instance per session, the delegate and the signal sources, then the event
// loop. `made` runs once the delegate exists, before the start-up.
int runParlora(int argc, char** argv, const std::function<void(AppDelegate&)>& made = {});
