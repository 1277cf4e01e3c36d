/*
 * Keeps one State shared by the watcher, the login monitor's callbacks and the timer and offload
 * completions, and touched only on the loop. The monitor reports lock changes, sleep and whether
 * the login manager can be followed. Lock reports go through apply, which publishes only on a
 * change. Losing the login manager arms a timer that checks the platform on the worker pool until
 * following resumes. stop() sets a flag that the callbacks check before acting.
 */
#include "events/ScreenLockWatcher.h"

#include <boost/asio/steady_timer.hpp>

#include <optional>
#include <string>

#include "core/Config.h"
#include "core/EventLoop.h"
#include "core/Log.h"
#include "events/EventPublisher.h"
#include "platform/LoginMonitor.h"
#include "platform/Platform.h"

namespace kesu {

// Loop only. The fallback check runs only while the login manager cannot be followed; one
// check at a time, the next wait starts when a check has answered.
struct ScreenLockWatcher::State : std::enable_shared_from_this<State> {
    State(EventLoop& l, EventPublisher& b, Platform& p, const Config& c, std::function<void()> resume)
        : loop(l),
          bus(b),
          platform(p),
          config(c),
          timer(l.context()),
          monitor(p.loginMonitor(l)),
          onResume(std::move(resume)) {}

    void start() {
        // The monitor's callbacks hold only a weak pointer, so the monitor, owned by the state,
        // does not keep the state alive; a callback that comes after the state is gone does
        // nothing.
        std::weak_ptr<State> weak = shared_from_this();
        monitor->start({[weak](bool locked) {
                            if (auto self = weak.lock()) self->apply(locked);
                        },
                        [weak](bool sleeping) {
                            if (auto self = weak.lock()) self->sleep(sleeping);
                        },
                        [weak](bool following, const std::string& reason) {
                            if (auto self = weak.lock()) self->following(following, reason);
                        }});
    }

    void following(bool now, const std::string& reason) {
        // Only a change is acted on; followed starts empty, so the first report, true or false,
        // always gets through.
        if (stopped || followed == now) return;
        followed = now;
        if (now) {
            timer.cancel();
            Log::mPrintlog("[EventDetected] following the screen lock and sleep from the login manager");
        } else {
            Log::mPrintlog("[EventDetected] login manager not followed: " + reason +
                           "; the screen lock is checked once a minute");
            arm();
        }
    }

    void arm() {
        timer.expires_after(config.screenLockFallbackPeriod);
        timer.async_wait([self = shared_from_this()](const boost::system::error_code& error) {
            // followed == false holds only when the optional has the value false, so a wait that
            // ends after following resumed, or was cancelled (error set), checks nothing.
            if (!error && !self->stopped && self->followed == false) self->check();
        });
    }
    void check() {
        // Each check also asks the monitor to try the login manager again; a success arrives
        // through following(true), which cancels the timer.
        monitor->retry();
        loop.offload([&platform = platform] { return platform.screenLocked(); },
                     [self = shared_from_this()](std::optional<bool> locked) {
                         // The next wait is armed only here, after the answer, so checks never
                         // overlap; an answer that comes after stop or after following resumed is
                         // dropped.
                         if (self->stopped || self->followed != false) return;
                         self->arm();
                         self->apply(locked.value_or(false));  // unknown counts as unlocked
                     });
    }

    void apply(bool locked) {
        // locked == !unlocked means nothing changed: with unlocked starting true, a first unlocked
        // report publishes nothing and a first locked one publishes LogOut.
        if (stopped || locked == !unlocked) return;
        unlocked = !locked;
        bus.notifySubscribers(unlocked ? ServiceEvent::LogOn : ServiceEvent::LogOut);
    }

    void sleep(bool sleeping) {
        if (stopped) return;
        if (sleeping) {
            Log::mPrintlog("[EventDetected] the machine is going to sleep");
            return;
        }
        Log::mPrintlog("[EventDetected] the machine woke up");
        if (onResume) onResume();
    }

    EventLoop& loop;
    EventPublisher& bus;
    Platform& platform;
    const Config& config;
    boost::asio::steady_timer timer;
    std::unique_ptr<LoginMonitor> monitor;
    const std::function<void()> onResume;
    bool unlocked = true;  // no event at start while the screen stays unlocked
    // Whether the login manager is followed (unknown at first); false: the fallback check runs.
    std::optional<bool> followed;
    bool stopped = false;
};

ScreenLockWatcher::ScreenLockWatcher(EventLoop& loop, EventPublisher& bus, Platform& platform, const Config& config,
                                     std::function<void()> onResume)
    : loop_(loop), state_(std::make_shared<State>(loop, bus, platform, config, std::move(onResume))) {
    state_->start();
}

ScreenLockWatcher::~ScreenLockWatcher() { stop(); }

void ScreenLockWatcher::stop() {
    // The lambda keeps the state alive until it has run on the loop; a second stop finds stopped
    // set and does nothing.
    loop_.call([state = state_] {
        if (state->stopped) return;
        state->stopped = true;
        state->timer.cancel();
        state->monitor->stop();
    });
}

}  // namespace kesu
