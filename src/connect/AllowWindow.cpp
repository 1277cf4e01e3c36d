/*
 * Hands the user's allow-window answer from any thread to a coroutine waiting on its loop. A
 * single mutex guards the flags, the count of kept answers, the closed state and the list of
 * waiters. signal() either wakes the oldest waiter that is not yet woken or adds to the kept
 * count. wait() first takes a kept answer, and only otherwise registers a timer and sleeps on it.
 */
#include "connect/AllowWindow.h"

#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>

#include "core/Json.h"
#include "core/Log.h"
#include "pcsuite/PcsuiteClient.h"

namespace kesu {

// One waiting coroutine: its timer is the wake-up (cancelled early by an answer or wakeAll,
// else it expires at the time-out). Touched on the waiter's loop, except `answered`, which
// is guarded by the hand-over's mutex.
struct AllowWindowAnswers::Waiter {
    // The timer belongs to the waiter's own executor, so a wake-up posted to that executor cancels
    // it on the loop that awaits it.
    explicit Waiter(const boost::asio::any_io_executor& executor) : timer(executor) {}
    boost::asio::steady_timer timer;
    bool answered = false;
    bool woken = false;
};

namespace {

// The cancel is posted rather than run here because signal() and close() may run on any thread,
// while the timer belongs to its loop. The lambda holds the pointer, which keeps the Waiter alive
// until the cancel has run.
void wake(const std::shared_ptr<boost::asio::steady_timer>& timer) {
    boost::asio::post(timer->get_executor(), [timer] { timer->cancel(); });
}

}  // namespace

// Answers are handed out one per waiter, oldest first. For example, two signals with nobody
// waiting leave kept_ at 2, and the next two waits then return true at once.
void AllowWindowAnswers::signal() {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& waiter : waiters_) {
        if (waiter->woken) continue;
        waiter->woken = true;
        waiter->answered = true;
        // This is the aliasing constructor: the pointer addresses the timer but shares ownership
        // of the whole Waiter.
        wake(std::shared_ptr<boost::asio::steady_timer>(waiter, &waiter->timer));
        return;
    }
    // No waiter was left to wake, so the answer is kept for a later wait().
    ++kept_;
}

void AllowWindowAnswers::reopen() {
    std::lock_guard<std::mutex> lock(mutex_);
    closed_ = false;
}

void AllowWindowAnswers::close() {
    std::lock_guard<std::mutex> lock(mutex_);
    closed_ = true;
    // Unlike signal(), this leaves answered false, so each woken wait returns false.
    for (const auto& waiter : waiters_) {
        if (waiter->woken) continue;
        waiter->woken = true;
        wake(std::shared_ptr<boost::asio::steady_timer>(waiter, &waiter->timer));
    }
}

void AllowWindowAnswers::drain() {
    std::lock_guard<std::mutex> lock(mutex_);
    kept_ = 0;
}

bool AllowWindowAnswers::take() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (kept_ == 0) return false;
    --kept_;
    return true;
}

boost::asio::awaitable<bool> AllowWindowAnswers::wait(std::chrono::milliseconds timeout) {
    auto waiter = std::make_shared<Waiter>(co_await boost::asio::this_coro::executor);
    waiter->timer.expires_after(timeout);
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // The early returns come before registration, so such a wait never enters waiters_.
        if (closed_) co_return false;
        if (kept_ > 0) {
            --kept_;
            co_return true;
        }
        waiters_.push_back(waiter);
    }
    // Unregisters however the wait ends, also when the loop ends and drops this frame.
    struct Registration {
        AllowWindowAnswers& self;
        std::shared_ptr<Waiter> waiter;
        ~Registration() {
            std::lock_guard<std::mutex> lock(self.mutex_);
            self.waiters_.remove(waiter);
        }
    } registration{*this, waiter};
    boost::system::error_code ignored;
    // A cancel and an expiry both end the wait here. The error is dropped because only `answered`
    // tells the two apart.
    co_await waiter->timer.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ignored));
    bool answered = false;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        answered = waiter->answered;
    }
    co_return answered;
}

boost::asio::awaitable<void> AllowWindowAnswers::answer(bool agree, std::optional<bool> autoConnect) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (autoConnect) autoConnect_ = *autoConnect;
        agreed_ = agree;
    }
    signal();
    // The click is reported only after signal(), so a slow or failed report never delays the
    // waiting handler.
    const Json record = {{"type", 1}, {"eventId", "W688|10160"}, {"params", {{"click", 1}}}};
    std::string buryPointStr = "[" + json::pretty(record) + "]";
    Log::mPrintlog("[launchService] sendBuryPoint buryPointStr is: " + buryPointStr + " \n");
    const bool sent = co_await PcsuiteClient::sendBuryPointAsync(config_, std::move(buryPointStr));
    if (sent) Log::mPrintlog("[launchService] sendBuryPoint success \n");
}

void AllowWindowAnswers::resetAnswer() {
    std::lock_guard<std::mutex> lock(mutex_);
    agreed_ = false;
    autoConnect_ = false;
}

bool AllowWindowAnswers::agreed() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return agreed_;
}

bool AllowWindowAnswers::autoConnect() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return autoConnect_;
}

}  // namespace kesu
