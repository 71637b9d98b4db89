#pragma once

#include <QString>

#include <memory>

// A declared long-running user activity: while the token lives, the session
// is asked not to go idle (screen saver / idle blanking). Where the session
// offers no inhibitor the token is empty and does nothing.
class ProcessActivity {
public:
    ~ProcessActivity();

    static std::unique_ptr<ProcessActivity> begin(const QString& reason);

    // Whether the session granted an inhibitor.
    bool isActive() const { return cookie_ != 0; }

private:
    ProcessActivity() = default;
    unsigned int cookie_ = 0;
};
