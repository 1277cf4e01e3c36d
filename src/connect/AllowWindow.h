// The hand-over of the user's answer in the allow window of a phone-initiated connection:
// the control API gives it (any thread), the waiting connection handler takes it in a
// coroutine on its event loop, which no thread is held for while it waits. The answer's
// flags (agreed, the phone connects on its own) are kept here for the handler to read.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <list>
#include <memory>
#include <mutex>
#include <optional>

namespace kesu {

struct Config;

class AllowWindowAnswers {
public:
    // The clicks are reported to the PC suite `config` names, which must outlive the answers.
    explicit AllowWindowAnswers(const Config& config) : config_(config) {}

    // The user's answer (QtAgree / QtRefuse): records whether it agreed and, when given,
    // whether the phone connects on its own, signal()s, then reports the click to the PC
    // suite as a bury point (awaited on the loop).
    boost::asio::awaitable<void> answer(bool agree, std::optional<bool> autoConnect);
    // A new window's answer starts unknown: not agreed, not connecting on its own.
    void resetAnswer();
    bool agreed() const;
    bool autoConnect() const;

    // Signalled once per answer (QtAgree / QtRefuse): wakes the longest waiting coroutine,
    // or is kept for the next wait when none waits.
    void signal();
    // Wakes every waiting coroutine at once (as unanswered), and until reopen() every wait
    // ends at once unanswered. For the stop of the phone server.
    void close();
    void reopen();
    // Forgets the answers kept so far (left over from an earlier window).
    void drain();
    // Takes one kept answer; false when there is none.
    bool take();
    // On the loop: true when an answer was taken (kept or arriving), false when `timeout`
    // passed or close() ended the wait first.
    boost::asio::awaitable<bool> wait(std::chrono::milliseconds timeout);

private:
    struct Waiter;

    const Config& config_;
    mutable std::mutex mutex_;
    bool agreed_ = false;
    bool autoConnect_ = false;
    int kept_ = 0;
    bool closed_ = false;
    std::list<std::shared_ptr<Waiter>> waiters_;  // oldest first
};

}  // namespace kesu
