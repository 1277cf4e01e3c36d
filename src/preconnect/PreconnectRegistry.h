// The registry of pre-connect entries, keyed by device key: merges each cloud device list
// into the entries, gives the strategy its candidates in priority order, and sends the two
// telemetry records about the cloud device list. Every write returns what it changed and
// emits that change on the loop (changes()): the reporter of the pre-connect list, the
// scheduler and a user's wait for one device listen to it.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/AsyncCondition.h"
#include "core/ChangeSignal.h"
#include "core/Json.h"
#include "core/WallClock.h"
#include "preconnect/FarawayDevice.h"
#include "preconnect/IDeviceWaitForPreConnect.h"

namespace kesu {

class EventLoop;
struct Config;
class SharedDatabaseParam;
class SystemInfo;

// "yyyy-MM-dd HH:mm:ss.SSS" (local time; the fraction may be missing) as whole seconds since
// 1970; 0 when the text does not read as such.
long long stringToTimestamp(const std::string& time);

// What one write did to the registry, and why.
struct RegistryChange {
    enum class Cause {
        Merge,      // a cloud device list was merged (emitted for every merge)
        Added,      // one entry added
        Removed,    // one entry removed
        Cleared,    // every entry removed (sign-out, another account, stop)
        Held,       // a pre-connection succeeded: the entry holds its link
        GivenUp,    // a pre-connection failed for the last time
        LinkEnded,  // a held link ended and the entry was torn down
    };
    RegistryChange() = default;
    explicit RegistryChange(Cause why) : cause(why) {}

    Cause cause = Cause::Merge;
    std::vector<std::string> added, changed, removed;  // device keys

    bool concerns(const std::string& key) const;
};

class PreconnectRegistry {
public:
    using Entry = std::shared_ptr<IDeviceWaitForPreConnect>;
    using FarawayMap = std::map<std::string, std::shared_ptr<FarawayDevice>>;
    using Change = RegistryChange;

    // Entries made by a merge work on `loop`, where the changes are delivered too, name the
    // PC as `system` tells it and the signed-in account as `account` holds it, with the ports,
    // windows and limits of `config`; the device-list record's day is `clock`'s (all four must
    // outlive the registry).
    PreconnectRegistry(EventLoop& loop, SystemInfo& system, SharedDatabaseParam& account, const Config& config,
                       const WallClock& clock = WallClock::system());
    ~PreconnectRegistry();
    PreconnectRegistry(const PreconnectRegistry&) = delete;
    PreconnectRegistry& operator=(const PreconnectRegistry&) = delete;

    EventLoop& eventLoop() const { return loop_; }
    SystemInfo& system() const { return system_; }
    SharedDatabaseParam& account() const { return account_; }
    const Config& config() const { return config_; }
    ChangeSignal<Change>& changes() { return changes_; }

    // Merges one cloud device-list reply into the entries (Merge: added, changed = refreshed
    // from the list, removed = not listed any more).
    Change addFarawayDevices(const Json& req);
    static bool farawayDeviceCheck(const FarawayDevice& device) { return !device.getDeviceId().empty(); }

    bool lookupDevices(const std::string& key, Entry& value) const;
    Change deleteDevices(const std::string& key);
    Change addDevices(const std::string& key, Entry value);
    // Removes every entry (their links are the caller's to close first).
    Change removeAll();
    // The entry under `key` changed its state as `cause` says (Held, GivenUp); nothing when
    // it is not listed.
    Change entryChanged(const std::string& key, Change::Cause cause);
    // The held link of `key` ended: the entry's pre-connection is torn down (LinkEnded).
    Change linkEnded(const std::string& key);
    std::vector<Entry> getAllDevices() const;
    // The candidates: the last pad, the last phone, then the newest cloud report first.
    std::vector<Entry> getSortWaitForPreFarDevices() const;
    int getDevicesSize() const;
    // A coroutine waits until the registry holds a device; false when it is still empty at
    // the time-out.
    boost::asio::awaitable<bool> waitForDevices(std::chrono::milliseconds timeout) const;

    // True when the link's address is no longer the device's first reported one.
    static bool checkDeviceInvalid(const FarawayDevice& oldDev, const FarawayDevice& newDev);
    // The four steps of a merge.
    void parserFarawayDevices(const Json& req, FarawayMap& mapFarawayDevices) const;
    static void filterSameWaitForPreConnectDevices(FarawayMap& mapFarawayDevices);
    void removeDisconnectedDevices(FarawayMap& mapFarawayDevices, Change& change);
    void InsertNewDevices(FarawayMap& mapFarawayDevices, Change& change);

    // The device-list record (W688|10269), at most once a day while sends succeed; the send
    // is awaited on the caller's executor.
    boost::asio::awaitable<bool> sendDeviceListBuryPoint(Json req, int duration);
    // The failure record of a device-list request (W688|10316), one datagram.
    bool sendDeviceListFailBuryPoint(int status, const std::string& msg, const std::string& triggerReason);

private:
    void store(const std::string& key, Entry value);
    bool erase(const std::string& key);

    EventLoop& loop_;
    SystemInfo& system_;
    SharedDatabaseParam& account_;
    const Config& config_;
    mutable std::mutex entriesMutex_;
    mutable AsyncCondition devicesAdded_;
    std::map<std::string, Entry> entries_;
    // Reset on the loop at destruction: an entry's link that ends later finds it gone.
    std::shared_ptr<int> alive_ = std::make_shared<int>(0);
    ChangeSignal<Change> changes_;
    const WallClock& wallClock_;
    std::mutex reportMutex_;
    bool deviceListRecordDue_ = false;             // guarded by reportMutex_: a day passed, not yet sent
    WallClock::Clock::time_point deviceListDate_;  // guarded by reportMutex_: last record sent
};

}  // namespace kesu
