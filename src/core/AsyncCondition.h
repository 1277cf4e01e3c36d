// A condition variable for coroutines: a coroutine waits, on its own executor, until a
// condition of its own holds or a deadline passes, and no thread is held meanwhile. Whoever
// changes what the condition reads (any thread) calls notifyAll(), which makes every waiter
// look again on its own executor (its timer is cancelled there).
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <functional>
#include <list>
#include <memory>
#include <mutex>

namespace kesu {

class AsyncCondition {
public:
    // True as soon as `ready()` holds, false when it still does not at `deadline`. `ready` is
    // called on the waiting coroutine's executor only, which must run one handler at a time.
    // The waiter is in place before the first look, so a change followed by notifyAll() is
    // never missed. When the coroutine is destroyed while it waits (its loop ends), the
    // waiter leaves with it.
    boost::asio::awaitable<bool> waitUntil(std::chrono::steady_clock::time_point deadline,
                                           std::function<bool()> ready);
    // Any thread: every waiting coroutine looks at its condition again.
    void notifyAll();

private:
    std::mutex mutex_;
    std::list<std::shared_ptr<boost::asio::steady_timer>> waiters_;
};

}  // namespace kesu
