#include "core/AsyncCondition.h"

#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace kesu {

boost::asio::awaitable<bool> AsyncCondition::waitUntil(std::chrono::steady_clock::time_point deadline,
                                                       std::function<bool()> ready) {
    auto timer = std::make_shared<boost::asio::steady_timer>(co_await boost::asio::this_coro::executor, deadline);
    {
        std::lock_guard<std::mutex> lock(mutex_);
        waiters_.push_back(timer);
    }
    struct Leave {
        AsyncCondition& self;
        std::shared_ptr<boost::asio::steady_timer> timer;
        ~Leave() {
            std::lock_guard<std::mutex> lock(self.mutex_);
            self.waiters_.remove(timer);
        }
    } leave{*this, timer};
    for (;;) {
        if (ready()) co_return true;
        if (std::chrono::steady_clock::now() >= deadline) co_return false;
        // Ends at the deadline or earlier by notifyAll(): its cancel is posted to this
        // executor, so it runs once this wait has begun, never between the look and the wait.
        boost::system::error_code ignored;
        co_await timer->async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ignored));
    }
}

void AsyncCondition::notifyAll() {
    std::lock_guard<std::mutex> lock(mutex_);
    // The handler holds the timer: a waiter that leaves meanwhile does not take it away.
    for (const auto& timer : waiters_) boost::asio::post(timer->get_executor(), [timer] { timer->cancel(); });
}

}  // namespace kesu
