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
struct Config;
class SharedDatabaseParam;
class SystemInfo;

class PcsuiteInterface {
public:
    // The whole attempt, with the PC-initiated connection slot taken as `lease` (a cancel of
    // it ends the attempt at once); returns the compact connection reply {"error",
    // "error_message", "connection_steps"(, "data")(, "errir_message")}. A coroutine on the
    // loop, whose executor the link runs on: it ends when the phone answered, the attempt
    // failed or was cancelled, or Config::activeConnectTimeout passed. The phone is looked up
    // in `devices`; the request names the PC as `system` tells it and the account as
    // `account` holds it; the phone's port and the time-out are `config`'s.
    static boost::asio::awaitable<std::string> ActiveConnect(std::string stringId, ConnectionArbiter::Lease lease,
                                                             const DeviceTable& devices, SystemInfo& system,
                                                             const SharedDatabaseParam& account,
                                                             const Config& config);

    struct FreshRequest {
        bool linked = false;    // the phone's port was reached (or the attempt was stopped first)
        bool answered = false;  // a frame came back
        std::string answer;     // the text of the phone's answer, "" when none
    };
    // One connection request on a fresh link to ip's phone port, a coroutine on the loop
    // (whose executor the link runs on) that ends with the exchange or when `deadline` passed. The caller holds the connection
    // slot as `lease` (alive until this ends); its cancel ends the exchange at once.
    static boost::asio::awaitable<FreshRequest> requestOnFreshLink(std::string ip,
                                                                   PhoneLink::Clock::time_point deadline,
                                                                   ConnectionArbiter::Lease& lease,
                                                                   SystemInfo& system,
                                                                   const SharedDatabaseParam& account,
                                                                   const Config& config);
};

}  // namespace kesu
