// The one scheduler of pre-connection: once a period (a timer on the event loop) it asks the
// strategy for the next device, runs its handshake on the loop, books the outcome (counters,
// the registry's change that the device report and a waiting user hear) and sends the
// attempt's telemetry from the pool. It sleeps while the registry is empty and wakes when a
// device is added. Also the user's request to pre-connect one device now.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>

#include <atomic>
#include <future>
#include <memory>
#include <optional>
#include <random>
#include <string>

#include "preconnect/StrategyDevicePreconnect.h"

namespace kesu {

class EventLoop;

class PreconnectScheduler {
public:
    PreconnectScheduler(EventLoop& loop, PreconnectRegistry& registry);
    ~PreconnectScheduler();  // stop()
    PreconnectScheduler(const PreconnectScheduler&) = delete;
    PreconnectScheduler& operator=(const PreconnectScheduler&) = delete;

    // Starts the scheduler on the loop; a second call while it runs does nothing.
    void run();
    // Stops it: the timer is cancelled and an attempt in progress ends with its link closed.
    // Returns once the scheduler's coroutine has ended. Not on the loop itself.
    void stop();

    // Pre-connects the device now: it goes to the head of the strategy's choices and the
    // coroutine waits for the registry's Held or GivenUp change of it (at most
    // Config::preconnectUserWait) without holding a thread; true when it is held.
    boost::asio::awaitable<bool> preconnectDeviceByDeviceId(std::string deviceId);
    StrategyDevicePreconnect& strategy() { return strategyDevicePreconnect_; }

private:
    boost::asio::awaitable<void> schedule(std::shared_ptr<std::atomic<bool>> stopped);
    boost::asio::awaitable<void> attempt();

    EventLoop& loop_;
    PreconnectRegistry& registry_;
    StrategyDevicePreconnect strategyDevicePreconnect_;
    std::optional<boost::asio::steady_timer> timer_;   // loop only
    std::shared_ptr<std::atomic<bool>> stopped_;
    PreconnectRegistry::Entry current_;  // loop only: the entry being attempted
    std::shared_ptr<std::promise<void>> ended_;
    std::mt19937_64 random_{std::random_device{}()};  // loop only: the attempts' unique ids
    ChangeSignal<RegistryChange>::Connection added_;  // wakes the sleeping scheduler
};

}  // namespace kesu
