/*
 * Runs a callback repeatedly on an io_context, asking the period function again before each wait.
 * The public calls only set an atomic running flag and post the real work to the timer's executor,
 * so the timer and its generation counter are touched on that executor only. Each armed wait
 * records a generation, and stop, runNow and every new arm bump it, so an older wait that still
 * completes does nothing. The shared State outlives the PeriodicTimer while a pending wait or
 * posted handler holds it.
 */
#include "core/PeriodicTimer.h"

#include <boost/asio/post.hpp>

#include <atomic>
#include <exception>
#include <string>

#include "core/Log.h"

namespace kesu {

struct PeriodicTimer::State : std::enable_shared_from_this<State> {
    State(boost::asio::io_context& io, Period p, std::function<void()> t)
        : timer(io), period(std::move(p)), tick(std::move(t)) {}

    // Loop only: waits `delay`, ticks, waits again. The generation ends an older chain when
    // the timer is restarted.
    void arm(std::chrono::milliseconds delay) {
        const unsigned generation = ++armed;
        timer.expires_after(delay);
        timer.async_wait([self = shared_from_this(), generation](const boost::system::error_code& error) {
            // Cancellation, a stop, or a newer arm ends this chain here.
            if (error || !self->running.load() || generation != self->armed) return;
            self->fire();
        });
    }
    void fire() {
        try {
            tick();
        } catch (const std::exception& e) {
            Log::mPrintlog(std::string("[PeriodicTimer] tick failed: ") + e.what());
        }
        if (running.load()) arm(period());
    }

    boost::asio::steady_timer timer;
    const Period period;
    const std::function<void()> tick;
    std::atomic<bool> running{false};
    unsigned armed = 0;  // loop only
};

PeriodicTimer::PeriodicTimer(boost::asio::io_context& io, Period period, std::function<void()> tick)
    : state_(std::make_shared<State>(io, std::move(period), std::move(tick))) {}

PeriodicTimer::PeriodicTimer(boost::asio::io_context& io, std::chrono::milliseconds period, std::function<void()> tick)
    : PeriodicTimer(io, Period([period] { return period; }), std::move(tick)) {}

PeriodicTimer::~PeriodicTimer() { stop(); }

void PeriodicTimer::start(std::chrono::milliseconds firstDelay) {
    state_->running.store(true);
    boost::asio::post(state_->timer.get_executor(), [self = state_, firstDelay] {
        // A negative firstDelay means waiting one full period first.
        if (self->running.load()) self->arm(firstDelay.count() < 0 ? self->period() : firstDelay);
    });
}

void PeriodicTimer::stop() {
    // Only the call that clears the flag posts the cancel, so repeated stops do nothing.
    if (!state_->running.exchange(false)) return;
    boost::asio::post(state_->timer.get_executor(), [self = state_] {
        ++self->armed;
        self->timer.cancel();
    });
}

void PeriodicTimer::runNow() {
    boost::asio::post(state_->timer.get_executor(), [self = state_] {
        if (!self->running.load()) return;
        ++self->armed;  // the pending wait no longer ticks
        self->timer.cancel();
        self->fire();
    });
}

}  // namespace kesu
