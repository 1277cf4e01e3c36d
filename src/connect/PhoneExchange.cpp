/*
 * Runs one phone exchange over a PhoneChannel. Each send or receive first checks the lease, and a
 * cancel of the lease posts an interruption onto the channel's loop. A failure that follows a
 * cancel is reported as Cancelled.
 */
#include "connect/PhoneExchange.h"

#include <boost/asio/post.hpp>

namespace kesu {

// Outlives the exchange in a posted interruption, which then finds no channel.
struct PhoneExchange::Hook {
    explicit Hook(PhoneChannel* c) : channel(c) {}
    PhoneChannel* channel;  // on the loop only
};

PhoneExchange::PhoneExchange(PhoneChannel& channel, const boost::asio::any_io_executor& executor,
                             ConnectionArbiter::Lease* lease)
    : channel_(channel), lease_(lease) {
    // Without a live lease there is nothing to watch, so no hook is made and the destructor leaves
    // the lease alone.
    if (lease_ == nullptr || !*lease_) return;
    hook_ = std::make_shared<Hook>(&channel_);
    lease_->onCancel([executor, hook = hook_] {
        // The interruption is posted so that it runs on the channel's loop. The shared hook stays
        // valid even if the exchange ended before the posted task runs.
        boost::asio::post(executor, [hook] {
            if (hook->channel) hook->channel->interrupt();
        });
    });
}

PhoneExchange::~PhoneExchange() {
    if (!hook_) return;
    // Clearing the hook's channel makes an interruption still in the queue find nullptr.
    lease_->onCancel(nullptr);
    hook_->channel = nullptr;
}

boost::asio::awaitable<PhoneExchange::Outcome> PhoneExchange::send(const Bytes& frame, Clock::time_point deadline,
                                                                   std::string& error) {
    if (cancelled()) co_return Outcome::Cancelled;
    const bool sent = co_await channel_.sendFrame(frame, deadline, error);
    if (sent) co_return Outcome::Done;
    co_return cancelled() ? Outcome::Cancelled : Outcome::Failed;
}

boost::asio::awaitable<PhoneExchange::Outcome> PhoneExchange::receive(Bytes& frame, Clock::time_point deadline) {
    if (cancelled()) co_return Outcome::Cancelled;
    const auto read = co_await channel_.nextFrame(frame, deadline);
    // An interrupted wait ends as Shut or Closed, and after a cancel that becomes Cancelled; a
    // frame that did arrive still counts as Done.
    if (read != PhoneChannel::Read::Frame && cancelled()) co_return Outcome::Cancelled;
    switch (read) {
    case PhoneChannel::Read::Frame:
        co_return Outcome::Done;
    case PhoneChannel::Read::TimedOut:
        co_return Outcome::TimedOut;
    case PhoneChannel::Read::Closed:
        co_return Outcome::Closed;
    case PhoneChannel::Read::Shut:
        break;
    }
    co_return Outcome::Shut;
}

}  // namespace kesu
