// The screen-lock watcher: publishes LogOut when the screen gets locked and LogOn when it
// gets unlocked, as the login manager tells it (signals, no polling), and tells the service
// when the machine wakes up from sleep. While the login manager cannot be followed (no bus,
// no login manager, answers that cannot be read) it says so once in the log and checks the
// screen lock about once a minute instead (a program launch, on the worker pool); the screen
// counts as unlocked while that check cannot tell.
#pragma once

#include <functional>
#include <memory>

namespace kesu {

struct Config;
class EventLoop;
class EventPublisher;
class Platform;

class ScreenLockWatcher {
public:
    // Starts the watcher, which publishes on `bus` what `platform` tells (checked once per
    // `config`'s fallback period while the login manager cannot be followed; both must outlive
    // the watcher); `onResume` runs on the loop each time the machine woke up.
    ScreenLockWatcher(EventLoop& loop, EventPublisher& bus, Platform& platform, const Config& config,
                      std::function<void()> onResume = {});
    ~ScreenLockWatcher();  // stop()
    ScreenLockWatcher(const ScreenLockWatcher&) = delete;
    ScreenLockWatcher& operator=(const ScreenLockWatcher&) = delete;
    // Nothing is published after this; a check under way publishes nothing.
    void stop();

private:
    struct State;

    EventLoop& loop_;
    std::shared_ptr<State> state_;
};

}  // namespace kesu
