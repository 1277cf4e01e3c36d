// Who may command the service: the control port is on loopback, where every local account
// can reach it, so a connection is served only when the process at its other end runs as
// this service's user or as root. Refusals are logged, at most one line a minute for each
// refused user (and one for connections whose owner could not be found).
#pragma once

#include <netinet/in.h>
#include <sys/types.h>

#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "platform/PeerOwner.h"

namespace kesu {

class PeerGate {
public:
    PeerGate();
    // True when the connection between `ours` (the accepted socket's address) and `theirs`
    // (the client's) may be served. Called once per connection, right after accept: the
    // client is then still waiting for its answer, so its socket is open. One thread at a
    // time (the server's loop).
    bool admit(const sockaddr_in& ours, const sockaddr_in& theirs);

private:
    using Clock = std::chrono::steady_clock;
    static constexpr std::size_t maxRemembered = 256;

    // Whether a refusal of `uid` (nullopt: owner unknown) is to be logged now.
    bool shouldLog(std::optional<uid_t> uid);

    uid_t self_;
    peer::OwnerLookup lookup_;
    std::mutex mutex_;
    std::map<long long, Clock::time_point> lastLogged_;  // key -1: owner unknown
};

}  // namespace kesu
