// The PC-initiated connection to a discovered phone, and the cancel request that ends it.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <functional>
#include <memory>
#include <string>

#include "connect/ConnectionArbiter.h"
#include "connect/PhoneLink.h"

namespace kesu {

class DeviceTable;
class EventLoop;

class PcsuiteInterface {
public:
    // The event loop the attempts' links run on; the service sets it when it starts and
    // clears it (nullptr) when it stops. Without one an attempt fails at the connect step.
    static void setLoop(EventLoop* loop);
    static EventLoop* loop();

    // The whole attempt; returns the compact connection reply {"error", "error_message",
    // "connection_steps"(, "data")(, "errir_message")}. A coroutine on the loop (the one set
    // with setLoop, which owns the link): it ends when the phone answered, the attempt failed
    // or was cancelled, or Config::activeConnectTimeout passed. One connection runs at a
    // time: a call while another holds the slot gets the busy reply. The phone is looked up
    // in `devices` (none: not found).
    static boost::asio::awaitable<std::string> ActiveConnect(std::string stringId, const DeviceTable* devices);
    // The same with the slot already taken; a cancel of `lease` ends the attempt at once.
    static boost::asio::awaitable<std::string> ActiveConnect(std::string stringId, ConnectionArbiter::Lease lease,
                                                             const DeviceTable* devices);

    struct FreshRequest {
        bool linked = false;    // the phone's port was reached (or the attempt was stopped first)
        bool answered = false;  // a frame came back
        std::string answer;     // the text of the phone's answer, "" when none
    };
    // One connection request on a fresh link to ip's phone port, a coroutine on the loop
    // that ends with the exchange or when `deadline` passed. The caller holds the connection
    // slot as `lease` (alive until this ends); its cancel ends the exchange at once.
    static boost::asio::awaitable<FreshRequest> requestOnFreshLink(std::string ip,
                                                                   PhoneLink::Clock::time_point deadline,
                                                                   ConnectionArbiter::Lease& lease);
};

}  // namespace kesu
