/*
 * Decides, for each accepted control connection, whether to serve it. It asks the peer-owner
 * lookup which uid owns the client's socket, and admits only the effective uid captured at
 * construction or root. Every refusal passes through shouldLog, which keeps the last log time for
 * each key. That limits the log to one line a minute per key, and the map is capped at
 * maxRemembered entries.
 */
#include "control/PeerGate.h"

#include <unistd.h>

#include <algorithm>

#include "core/Log.h"

namespace kesu {

PeerGate::PeerGate() : self_(::geteuid()) {}

bool PeerGate::admit(const sockaddr_in& ours, const sockaddr_in& theirs) {
    std::string why;
    // The client's socket is bound to its address and connected to ours.
    const std::optional<uid_t> owner = lookup_.tcpSocketOwner(theirs, ours, &why);
    // A lookup that finds no owner (nullopt) is always refused, and `why` says why the lookup
    // failed.
    if (owner && (*owner == self_ || *owner == 0)) return true;
    if (shouldLog(owner)) {
        if (owner) {
            Log::mPrintlog("[httpService] refused a control connection from uid " + std::to_string(*owner) +
                             ": not this service's user");
        } else {
            Log::mPrintlog("[httpService] refused a control connection: its owner is unknown (" + why + ")");
        }
    }
    return false;
}

bool PeerGate::shouldLog(std::optional<uid_t> uid) {
    // Key -1 stands for an unknown owner, and a found uid is widened to long long to share the
    // map.
    const long long key = uid ? static_cast<long long>(*uid) : -1;
    const Clock::time_point now = Clock::now();
    std::lock_guard<std::mutex> lock(mutex_);
    if (auto it = lastLogged_.find(key); it != lastLogged_.end()) {
        // Within a minute of the last logged line stay silent and keep the old time, so the minute
        // counts from the line actually logged, not from the latest refusal.
        if (now - it->second < std::chrono::minutes(1)) return false;
        it->second = now;
        return true;
    }
    // A new key meets a full map: drop entries older than a minute first; if 256 keys were still
    // logged within the minute, evict the oldest, so the map never grows past maxRemembered.
    if (lastLogged_.size() >= maxRemembered) {
        std::erase_if(lastLogged_, [&](const auto& entry) { return now - entry.second >= std::chrono::minutes(1); });
        if (lastLogged_.size() >= maxRemembered) {
            lastLogged_.erase(std::min_element(lastLogged_.begin(), lastLogged_.end(),
                                               [](const auto& a, const auto& b) { return a.second < b.second; }));
        }
    }
    lastLogged_.emplace(key, now);
    return true;
}

}  // namespace kesu
