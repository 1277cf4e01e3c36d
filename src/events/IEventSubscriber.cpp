#include "events/IEventSubscriber.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <exception>
#include <functional>
#include <string>

#include "core/EventLoop.h"
#include "core/Log.h"

namespace kesu {

IEventSubscriber::IEventSubscriber(EventLoop& loop, EventSet events) : loop_(&loop), events_(events) {}

IEventSubscriber::IEventSubscriber(EventSet events) : loop_(nullptr), events_(events) {}

void IEventSubscriber::notify(ServiceEvent event) {
    if (!handles(event) || !loop_) return;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (stopped_) return;
        std::erase(pending_, event);
        pending_.push_back(event);
        if (running_) return;  // the run under way takes it
        running_ = true;
    }
    boost::asio::co_spawn(loop_->executor(), run(), boost::asio::detached);
}

// Ends the run when nothing is left; the caller holds the lock.
bool IEventSubscriber::finishedLocked() {
    if (!pending_.empty() && !stopped_) return false;
    pending_.clear();
    running_ = false;
    idle_.notify_all();
    return true;
}

boost::asio::awaitable<void> IEventSubscriber::run() {
    auto self = shared_from_this();
    bool done = false;
    // When the loop ends with a handler still awaiting, the frame is destroyed without being
    // resumed: the run ends there, and what was pending is dropped.
    std::shared_ptr<void> ended(nullptr, [self, &done](void*) {
        if (done) return;
        std::lock_guard<std::mutex> lock(self->mutex_);
        self->pending_.clear();
        self->running_ = false;
        self->idle_.notify_all();
    });
    for (;;) {
        ServiceEvent event{};
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (finishedLocked()) {
                done = true;
                co_return;
            }
            event = pending_.front();
            pending_.erase(pending_.begin());
        }
        try {
            co_await handle(event);
        } catch (const std::exception& e) {
            Log::mPrintlog(std::string("[IEventSubscriber] handling ") + eventName(event) + " failed: " + e.what());
        }
        // One event at a time, so that other work queued on the loop gets its turn.
        co_await boost::asio::post(co_await boost::asio::this_coro::executor, boost::asio::use_awaitable);
    }
}

boost::asio::awaitable<void> IEventSubscriber::handle(ServiceEvent event) {
    std::function<void()> work = [self = shared_from_this(), event] {
        try {
            self->eventNotify(event);
        } catch (const std::exception& e) {
            Log::mPrintlog(std::string("[IEventSubscriber] handling ") + eventName(event) + " failed: " + e.what());
        }
    };
    co_await loop_->runBlocking(std::move(work));
}

bool IEventSubscriber::waitIdle(std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(mutex_);
    return idle_.wait_for(lock, timeout, [this] { return !running_ && pending_.empty(); });
}

bool IEventSubscriber::stop(std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(mutex_);
    stopped_ = true;
    pending_.clear();
    return idle_.wait_for(lock, timeout, [this] { return !running_; });
}

}  // namespace kesu
