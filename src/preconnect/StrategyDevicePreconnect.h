// Which device of the registry is pre-connected next: the devices the user picked first,
// then the registry's candidates in their order, never-failed before once-failed, none that
// failed CONN_MAX times.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "preconnect/PreconnectRegistry.h"

namespace kesu {

// Failed attempts after which a device is no longer chosen (and a waiting requester hears
// "failed").
inline constexpr int CONN_MAX = 2;

class StrategyDevicePreconnect {
public:
    explicit StrategyDevicePreconnect(PreconnectRegistry& registry) : registry_(registry) {}

    // The next entry, already marked FARAWAYWLAN; null when none is eligible.
    PreconnectRegistry::Entry pickupWaitforPreconnectDevice();

    // Puts a device at the head of the choices and wipes its earlier failures.
    void addUserPickPreconnectDeviceId(const std::string& deviceId);

private:
    PreconnectRegistry& registry_;
    std::mutex userPicksMutex_;
    std::vector<std::string> userPicks_;  // guarded by userPicksMutex_
};

}  // namespace kesu
