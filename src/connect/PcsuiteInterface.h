// The PC-initiated connection to a discovered phone, and the cancel request that ends it.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "connect/ConnectionArbiter.h"
#include "connect/SocketClient.h"

namespace kesu {

class EventLoop;

class PcsuiteInterface {
public:
    // The event loop the attempts' links run on; the service sets it when it starts and
    // clears it (nullptr) when it stops. Without one an attempt fails at the connect step.
    static void setLoop(EventLoop* loop);

    // The whole attempt; returns the compact connection reply {"error", "error_message",
    // "connection_steps"(, "data")(, "errir_message")}. The exchange with the phone runs on
    // the loop; the calling thread (never the loop's) blocks until the phone answered, the
    // attempt failed or was cancelled, or Config::activeConnectTimeout passed. One connection
    // runs at a time: a call while another holds the slot gets the busy reply.
    std::string ActiveConnect(const std::string& stringId);
    // The same with the slot already taken; a cancel of `lease` ends the attempt at once.
    std::string ActiveConnect(const std::string& stringId, ConnectionArbiter::Lease lease);

    struct FreshRequest {
        ClientWorkAct::Outcome outcome = ClientWorkAct::Outcome::ConnectFailed;
        std::string answer;  // the text of the phone's answer, "" when none
    };
    // One connection request on a fresh link to ip's phone port, the exchange on the loop,
    // the calling thread (never the loop's) waiting until it ended or `deadline` passed. The
    // caller holds the connection slot as `lease`; its cancel ends the exchange at once.
    static FreshRequest requestOnFreshLink(const std::string& ip, SocketClient::Clock::time_point deadline,
                                           ConnectionArbiter::Lease& lease);
};

}  // namespace kesu
