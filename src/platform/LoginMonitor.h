// Follows what the login manager tells about this user's desktop session and the machine: the
// session's screen lock and the machine going to sleep and waking up. It works on the
// service's event loop (no thread of its own) and calls its handlers there. While it cannot
// follow (no login manager, no bus, answers it cannot read) it says so and waits for retry().
#pragma once

#include <functional>
#include <string>

namespace kesu {

class LoginMonitor {
public:
    struct Handlers {
        // The session's lock state as the login manager tells it (the same state may come
        // again); unlocked when the user has no desktop session.
        std::function<void(bool locked)> lockChanged;
        // true: the machine is about to sleep; false: it woke up.
        std::function<void(bool sleeping)> sleep;
        // true once the lock state and sleep are followed; false (with the reason) when they
        // cannot be, at start or later (the bus or the login manager went away).
        std::function<void(bool following, const std::string& reason)> following;
    };

    virtual ~LoginMonitor() = default;
    // Starts following; the handlers run on the loop. Any thread.
    virtual void start(Handlers handlers) = 0;
    // Tries again to follow, when it does not already (or is not trying). Loop only.
    virtual void retry() = 0;
    // No handler runs once this returned; the connection is closed. Loop only.
    virtual void stop() = 0;
};

}  // namespace kesu
