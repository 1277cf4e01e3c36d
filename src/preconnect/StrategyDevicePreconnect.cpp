/*
 * Chooses the next entry to pre-connect and marks it FARAWAYWLAN. User picks are tried first,
 * under their mutex; they stay queued while any of them is eligible and are cleared once none is.
 * Otherwise the registry's sorted candidates are scanned in rounds, so that entries with fewer
 * failures win across the whole order.
 */
#include "preconnect/StrategyDevicePreconnect.h"

#include <algorithm>
#include <memory>

#include "core/Log.h"

namespace kesu {

PreconnectRegistry::Entry StrategyDevicePreconnect::pickupWaitforPreconnectDevice() {
    // The candidate snapshot is taken before the user-pick lock.
    const auto candidates = registry_.getSortWaitForPreFarDevices();
    {
        std::lock_guard<std::mutex> lock(userPicksMutex_);
        // A pick is not removed when it is chosen, so it is returned on every tick until it is
        // connected, reaches CONN_MAX or leaves the registry.
        for (const std::string& key : userPicks_) {
            PreconnectRegistry::Entry entry;
            if (!registry_.lookupDevices(key, entry) || entry->getIsConnected()) continue;
            const auto record = entry->getFarawayDevice();
            if (!record || !record->isWlanConnectSupport() || entry->getFarawayWlanConnectCount() >= CONN_MAX) continue;
            Log::mPrintlog("[StrategyDevicePreconnect::pickupWaitforPreconnectDevice] First priority, user pick device, id is " +
                             key + ", connect type FARAWAYWLAN");
            entry->setConnectType(FarawayDevice::kWlan);
            return entry;
        }
        userPicks_.clear();
    }
    // Round r accepts counts below r. For example, with A (1 failure) sorted before B (0): round 1
    // skips A and returns B; once B is connected, round 2 returns A.
    for (int round = 1; round <= CONN_MAX; ++round) {
        for (const auto& entry : candidates) {
            const auto record = entry->getFarawayDevice();
            if (!entry->getIsFarawayDiscovered() || entry->getIsConnected() || !entry->getIsOpenIdSame() || !record ||
                !record->isWlanConnectSupport() || entry->getFarawayWlanConnectCount() >= round)
                continue;
            Log::mPrintlog("[StrategyDevicePreconnect::pickupWaitforPreconnectDevice] Get sort device id is " +
                             entry->getDeviceId() + ", connect type FARAWAYWLAN");
            entry->setConnectType(FarawayDevice::kWlan);
            return entry;
        }
    }
    return nullptr;
}

void StrategyDevicePreconnect::addUserPickPreconnectDeviceId(const std::string& deviceId) {
    Log::mPrintlog("[StrategyDevicePreconnect::addUserPickPreconnectDeviceId] add user pick preconnect deviceId: " +
                     deviceId);
    std::lock_guard<std::mutex> lock(userPicksMutex_);
    // A repeated pick is not queued twice.
    if (std::find(userPicks_.begin(), userPicks_.end(), deviceId) == userPicks_.end()) {
        userPicks_.push_back(deviceId);
        Log::mPrintlog("[StrategyDevicePreconnect::addUserPickPreconnectDeviceId] add preconnect deviceId is: " +
                         deviceId);
    }
    PreconnectRegistry::Entry entry;
    // The count is reset even for a repeated pick; a key that is not listed resets nothing.
    if (registry_.lookupDevices(deviceId, entry)) entry->resetConnectCount();
}

}  // namespace kesu
