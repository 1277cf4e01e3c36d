// One exchange with a phone, the same for every connection path: send a frame before a
// deadline, await the phone's next frame before a deadline, and end at once when the attempt's
// lease is cancelled. The channel is either a link of the attempt's own (a fresh link, or the
// link a phone opened) or a held link whose frames another coroutine reads and queues.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <string>

#include "connect/ConnectionArbiter.h"
#include "connect/PhoneLink.h"

namespace kesu {

class PhoneExchange {
public:
    using Clock = PhoneChannel::Clock;

    enum class Outcome {
        Done,       // the frame went out / a frame came
        TimedOut,   // the deadline passed first
        Closed,     // the phone closed or broke the link, or it was not held any more
        Shut,       // the link was ended from this side
        Failed,     // the frame could not be sent (the error is in `error`)
        Cancelled,  // the lease was cancelled
    };

    // For the exchange's life a cancel of `lease` (none when null) interrupts `channel`;
    // `executor` is the loop the channel lives on, where the interruption is posted.
    PhoneExchange(PhoneChannel& channel, const boost::asio::any_io_executor& executor,
                  ConnectionArbiter::Lease* lease);
    ~PhoneExchange();
    PhoneExchange(const PhoneExchange&) = delete;
    PhoneExchange& operator=(const PhoneExchange&) = delete;

    bool cancelled() const { return lease_ != nullptr && lease_->cancelled(); }

    boost::asio::awaitable<Outcome> send(const Bytes& frame, Clock::time_point deadline, std::string& error);
    boost::asio::awaitable<Outcome> receive(Bytes& frame, Clock::time_point deadline);

private:
    struct Hook;
    PhoneChannel& channel_;
    ConnectionArbiter::Lease* lease_;
    std::shared_ptr<Hook> hook_;
};

}  // namespace kesu
