// The table of devices heard on the LAN: device id -> latest record. Entries not heard for
// longer than the expiry go at the next sweep; the table is bounded (a new id at a full table
// evicts the entry heard longest ago). Every write returns what it changed and emits that
// change on the loop (changes()). Ages are kept on a monotonic clock that counts sleep (boot
// time): a step of the wall clock neither expires live devices nor keeps silent ones. It also
// keeps the time the PC last heard its own announcement, which tells the adapter monitor
// that its sockets still hear the group.
#pragma once

#include <atomic>
#include <cstddef>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "core/ChangeSignal.h"
#include "core/SteadyClock.h"
#include "core/WallClock.h"
#include "discovery/SsdpDevice.h"

namespace kesu {

struct Config;
class EventLoop;

// What one write did to the table.
struct DeviceTableChange {
    std::vector<SsdpDevicePtr> added;
    // (stored before, stored now) of each record replaced by one whose list element differs.
    std::vector<std::pair<SsdpDevicePtr, SsdpDevicePtr>> changed;
    std::vector<SsdpDevicePtr> removed;  // expired, or evicted to keep the bound
    bool empty() const { return added.empty() && changed.empty() && removed.empty(); }
};

class DeviceTable {
public:
    // Bound and expiry from `config`, ages on the boot-time clock, the own echo on
    // the monotonic one. Changes are delivered on `loop`.
    DeviceTable(EventLoop& loop, const Config& config);
    // `clock` (which must outlive the table) stamps every store, drives the sweep and
    // measures the own echo; `wallClock` (likewise) gives the time shown as heard.
    DeviceTable(EventLoop& loop, std::size_t maxDevices, double expirySeconds,
                const SteadyClock& clock = SteadyClock::bootTime(), const WallClock& wallClock = WallClock::system());
    DeviceTable(const DeviceTable&) = delete;
    DeviceTable& operator=(const DeviceTable&) = delete;

    // Stores the record under its device id, heard now, replacing a present one. A null
    // record or one without an id is not stored (nothing changed).
    DeviceTableChange store(SsdpDevicePtr device);
    // Removes every entry not heard for longer than the expiry (an entry exactly at the
    // expiry stays).
    DeviceTableChange sweep();
    ChangeSignal<DeviceTableChange>& changes() { return changes_; }

    // The stored record, null when absent.
    SsdpDevicePtr lookup(const std::string& deviceId) const;
    // All stored records, by device id.
    std::vector<SsdpDevicePtr> all() const;
    std::size_t size() const;
    std::size_t maxDevices() const { return maxDevices_; }
    // Entries evicted so far to keep the bound.
    std::size_t evictedCount() const;
    // How long an entry stays after it was last heard.
    SteadyClock::duration expiry() const { return expiry_; }
    // When the entry heard longest ago passes the expiry; nullopt for an empty table.
    std::optional<SteadyClock::time_point> nextExpiry() const;
    // Sweeps, then {"error":0,"error_message":"","data":[device...]} pretty-printed.
    std::string queryAll();

    // The PC heard its own announcement now (the adapter monitor also marks the start of its
    // wait for the first one). Any thread.
    void markOwnEcho() { ownEcho_.store(ownEchoClock_.now().time_since_epoch().count()); }
    // When markOwnEcho last ran (the clock's zero before it ever did).
    SteadyClock::time_point lastOwnEcho() const {
        return SteadyClock::time_point(SteadyClock::duration(ownEcho_.load()));
    }
    // The clock of the entries' ages (and of nextExpiry()).
    const SteadyClock& clock() const { return clock_; }
    // The clock of the own echo.
    const SteadyClock& ownEchoClock() const { return ownEchoClock_; }
    // The clock of the time a device is shown as heard (its lastUpdate).
    const WallClock& wallClock() const { return wallClock_; }

private:
    struct Entry {
        SsdpDevicePtr device;
        SteadyClock::time_point heard;
    };
    using Entries = std::map<std::string, Entry>;

    DeviceTable(EventLoop& loop, std::size_t maxDevices, double expirySeconds, const SteadyClock& clock,
                const SteadyClock& ownEchoClock, const WallClock& wallClock);
    void eraseLocked(Entries::iterator it);

    const std::size_t maxDevices_;
    const SteadyClock::duration expiry_;
    const SteadyClock& clock_;
    const SteadyClock& ownEchoClock_;
    const WallClock& wallClock_;
    std::atomic<SteadyClock::duration::rep> ownEcho_{0};

    mutable std::mutex mutex_;
    Entries entries_;
    // (heard, key) of every entry, oldest first: drives eviction and the sweep.
    std::set<std::pair<SteadyClock::time_point, std::string>> byAge_;
    std::size_t evicted_ = 0;
    bool evictionLogged_ = false;  // one log line per stretch of time at the bound

    ChangeSignal<DeviceTableChange> changes_;
};

}  // namespace kesu
