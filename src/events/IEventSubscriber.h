// A subscriber of the event bus. The bus only queues: an accepted event joins the
// subscriber's pending set and the subscriber's handler, a coroutine on the loop, handles
// them one event at a time, in the order the events arrived. An event that arrives while the handler
// is busy is kept and handled after it; a kind already pending is not queued twice (it moves
// to the end, so the last state of the PC is the last one handled). No thread of its own.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <vector>

#include "events/ServiceEvent.h"

namespace kesu {

class EventLoop;

class IEventSubscriber : public std::enable_shared_from_this<IEventSubscriber> {
public:
    // Handles the kinds in `events` on `loop`; must be held by a shared_ptr.
    IEventSubscriber(EventLoop& loop, EventSet events);
    virtual ~IEventSubscriber() = default;
    IEventSubscriber(const IEventSubscriber&) = delete;
    IEventSubscriber& operator=(const IEventSubscriber&) = delete;

    // Called by the bus for every published event, on the publisher's thread; never blocks
    // for long.
    virtual void notify(ServiceEvent event);
    // Handles one event, a coroutine on the loop; the next event waits for its end. By
    // default it runs eventNotify on the loop's worker pool.
    virtual boost::asio::awaitable<void> handle(ServiceEvent event);
    // The blocking handler of a subscriber that does not await on the loop (worker pool; may
    // block on a file or a program launch).
    virtual void eventNotify(ServiceEvent /*event*/) {}

    bool handles(ServiceEvent event) const { return events_.contains(event); }
    // Waits until nothing is pending or running; false at the time-out.
    bool waitIdle(std::chrono::milliseconds timeout);
    // Takes no more events and drops the pending ones, then waits (at most `timeout`) for a
    // handler that runs; false when it still runs.
    bool stop(std::chrono::milliseconds timeout);

protected:
    // A subscriber that overrides notify and takes events on the publisher's thread.
    explicit IEventSubscriber(EventSet events);
    // The loop the handlers run on (none for the form above).
    EventLoop* loop() const { return loop_; }

private:
    // Handles the pending events one after the other, until none is left.
    boost::asio::awaitable<void> run();
    bool finishedLocked();

    EventLoop* const loop_;
    const EventSet events_;
    std::mutex mutex_;
    std::condition_variable idle_;
    std::vector<ServiceEvent> pending_;  // in order of arrival, one per kind
    bool running_ = false;               // run() is spawned on the loop and not finished
    bool stopped_ = false;
};

}  // namespace kesu
