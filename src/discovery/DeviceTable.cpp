/*
 * Keeps device records in two indexes under one mutex: a map from device id to record and heard
 * time, and an age-ordered set of (heard, id) pairs. Each key appears exactly once in both. store
 * and sweep change both under the lock. They then log and emit the resulting change after the lock
 * is released. nextExpiry reads the oldest pair so the expiry sweep knows when to wake.
 */
#include "discovery/DeviceTable.h"

#include <chrono>

#include "core/Config.h"
#include "core/Json.h"
#include "core/Log.h"

namespace kesu {

DeviceTable::DeviceTable(EventLoop& loop, const Config& config)
    : DeviceTable(loop, config.ssdpMaxDevices, std::chrono::duration<double>(config.ssdpDeviceExpiry).count(),
                  SteadyClock::bootTime(), SteadyClock::system(), WallClock::system()) {}

// One clock serves both the ages and the own echo, so a test can drive both with a single
// ManualClock.
DeviceTable::DeviceTable(EventLoop& loop, std::size_t maxDevices, double expirySeconds, const SteadyClock& clock,
                         const WallClock& wallClock)
    : DeviceTable(loop, maxDevices, expirySeconds, clock, clock, wallClock) {}

// A bound of 0 becomes 1, so a full table always has an oldest pair for store to evict.
// duration_cast truncates the seconds to the clock's tick.
DeviceTable::DeviceTable(EventLoop& loop, std::size_t maxDevices, double expirySeconds, const SteadyClock& clock,
                         const SteadyClock& ownEchoClock, const WallClock& wallClock)
    : maxDevices_(maxDevices == 0 ? 1 : maxDevices),
      expiry_(std::chrono::duration_cast<SteadyClock::duration>(std::chrono::duration<double>(expirySeconds))),
      clock_(clock),
      ownEchoClock_(ownEchoClock),
      wallClock_(wallClock),
      changes_(loop) {}

// The age pair is erased first because it is built from the entry that the second erase destroys.
// Callers hold mutex_.
void DeviceTable::eraseLocked(Entries::iterator it) {
    byAge_.erase({it->second.heard, it->first});
    entries_.erase(it);
}

DeviceTableChange DeviceTable::store(SsdpDevicePtr device) {
    DeviceTableChange change;
    if (!device || device->deviceId.empty()) return change;
    const std::string key = device->deviceId;
    bool logEviction = false;
    {
        std::lock_guard<std::mutex> guard(mutex_);
        const SteadyClock::time_point now = clock_.now();
        auto it = entries_.find(key);
        if (it != entries_.end()) {
            // A record counts as changed only when its JSON differs. An identical re-announcement
            // only refreshes the heard time.
            if (it->second.device->toJson() != device->toJson()) change.changed.emplace_back(it->second.device, device);
            // The old age pair goes before the entry is restamped, so the key never has two pairs
            // in byAge_.
            byAge_.erase({it->second.heard, key});
            it->second = Entry{device, now};
        } else {
            if (entries_.size() >= maxDevices_) {
                // Full: the entry heard longest ago makes room. A flood of distinct ids thus
                // churns the table instead of growing it.
                auto oldest = entries_.find(byAge_.begin()->second);
                // The evicted record is reported as removed, so listeners drop it like an expired
                // one.
                change.removed.push_back(oldest->second.device);
                eraseLocked(oldest);
                ++evicted_;
                // Only the first eviction of a stretch at the bound is logged. sweep clears the
                // flag once the table drops below the bound.
                if (!evictionLogged_) evictionLogged_ = logEviction = true;
            }
            entries_.emplace(key, Entry{device, now});
            change.added.push_back(device);
        }
        // Both branches stamp the same `now`, so the map and the age set agree on the heard time.
        byAge_.emplace(now, key);
    }
    // Logging and emitting happen outside the lock. removed.front() exists here because
    // logEviction is set only when an entry was evicted.
    if (logEviction) {
        Log::mPrintlog("[SsdpSafemap::insert] device table full (" + std::to_string(maxDevices_) +
                       " devices), evicting the oldest entries, first: " + change.removed.front()->deviceId + "\n");
    }
    if (!change.empty()) changes_.emit(change);
    return change;
}

DeviceTableChange DeviceTable::sweep() {
    DeviceTableChange change;
    {
        std::lock_guard<std::mutex> guard(mutex_);
        const SteadyClock::time_point now = clock_.now();
        // Oldest first: stop at the first entry young enough to stay.
        while (!byAge_.empty() && now - byAge_.begin()->first > expiry_) {
            auto it = entries_.find(byAge_.begin()->second);
            change.removed.push_back(it->second.device);
            eraseLocked(it);
        }
        // Dropping below the bound starts a new stretch, so the next eviction is logged again.
        if (entries_.size() < maxDevices_) evictionLogged_ = false;
    }
    for (const auto& device : change.removed) {
        Log::mPrintlog("[eraseTimeOut]: erase ssdpdevice: " + device->deviceName + ", " + device->deviceId + "\r\n");
    }
    if (!change.empty()) changes_.emit(change);
    return change;
}

SsdpDevicePtr DeviceTable::lookup(const std::string& deviceId) const {
    std::lock_guard<std::mutex> guard(mutex_);
    auto it = entries_.find(deviceId);
    return it == entries_.end() ? nullptr : it->second.device;
}

std::vector<SsdpDevicePtr> DeviceTable::all() const {
    std::lock_guard<std::mutex> guard(mutex_);
    std::vector<SsdpDevicePtr> devices;
    devices.reserve(entries_.size());
    for (const auto& entry : entries_) devices.push_back(entry.second.device);
    return devices;
}

std::size_t DeviceTable::size() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return entries_.size();
}

std::size_t DeviceTable::evictedCount() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return evicted_;
}

std::optional<SteadyClock::time_point> DeviceTable::nextExpiry() const {
    std::lock_guard<std::mutex> guard(mutex_);
    if (byAge_.empty()) return std::nullopt;
    // For example, with the oldest entry heard at 100 s and an expiry of 30 s, this gives 130 s.
    return byAge_.begin()->first + expiry_;
}

std::string DeviceTable::queryAll() {
    // The sweep runs first, so expired devices never appear in the reply. The data array follows
    // the map's device-id order.
    sweep();
    Json data = Json::array();
    for (const auto& device : all()) data.push_back(device->toJson());
    return json::pretty(Json{{"error", 0}, {"error_message", ""}, {"data", std::move(data)}});
}

}  // namespace kesu
