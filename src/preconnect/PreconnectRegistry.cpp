/*
 * Keeps the pre-connection entries keyed by device id, merges the cloud's device list into them
 * and sends the device-list telemetry. Entries live in a map guarded by entriesMutex_. Each
 * mutation reports what it added, changed or removed as a RegistryChange and emits it on changes_;
 * storing also wakes coroutines in waitForDevices. The merge runs in four steps: parse the list,
 * skipping PCs and the records farawayDeviceCheck rejects; drop older duplicates of one device;
 * flag or erase entries the list no longer backs; then update or insert the rest. New entries get
 * a link-end callback, guarded by a weak pointer to alive_.
 */
#include "preconnect/PreconnectRegistry.h"

#include <algorithm>
#include <functional>
#include <cctype>
#include <ctime>
#include <set>

#include "account/DataInstance.h"
#include "core/UdpSocketBase.h"
#include "core/Config.h"
#include "core/EventLoop.h"
#include "pcsuite/BuryPoint.h"
#include "preconnect/DeviceWaitForPreConnect.h"
#include "core/Log.h"
#include "core/WallClock.h"
#include "pcsuite/PcsuiteClient.h"

namespace kesu {

// Accepts whole seconds with an optional ".<digits>" fraction, which is dropped; a dot without
// digits, or any trailing text, gives 0, so unparsable report times rank as oldest.
long long stringToTimestamp(const std::string& time) {
    std::tm parsed{};
    const char* rest = ::strptime(time.c_str(), "%Y-%m-%d %H:%M:%S", &parsed);
    if (!rest) return 0;
    if (*rest == '.') {
        ++rest;
        if (!std::isdigit(static_cast<unsigned char>(*rest))) return 0;
        while (std::isdigit(static_cast<unsigned char>(*rest))) ++rest;
    }
    if (*rest != '\0') return 0;
    // Lets mktime decide whether daylight saving applies to that local time, instead of keeping
    // the zero from value-initialisation.
    parsed.tm_isdst = -1;
    const std::time_t seconds = std::mktime(&parsed);
    // mktime's -1 failure is folded into the same 0 as a parse failure.
    return seconds == -1 ? 0 : static_cast<long long>(seconds);
}

bool RegistryChange::concerns(const std::string& key) const {
    // A key concerns the change whether it was added, changed or removed.
    for (const auto* keys : {&added, &changed, &removed})
        if (std::find(keys->begin(), keys->end(), key) != keys->end()) return true;
    return false;
}

// deviceListDate_ starts at construction time and is the reference for the one-day spacing of the
// device-list telemetry.
PreconnectRegistry::PreconnectRegistry(EventLoop& loop, SystemInfo& system, SharedDatabaseParam& account,
                                       const Config& config, const WallClock& clock)
    : loop_(loop),
      system_(system),
      account_(account),
      config_(config),
      changes_(loop),
      wallClock_(clock),
      deviceListDate_(clock.now()) {}

PreconnectRegistry::~PreconnectRegistry() {
    // Once alive_ is reset, every link-end callback handed to entries finds its weak pointer
    // expired and does nothing.
    loop_.call([this] { alive_.reset(); });
}

bool PreconnectRegistry::lookupDevices(const std::string& key, Entry& value) const {
    std::lock_guard<std::mutex> lock(entriesMutex_);
    auto it = entries_.find(key);
    if (it == entries_.end()) return false;
    // Copies the shared pointer, so the entry stays usable after the lock is released or its key
    // is erased.
    value = it->second;
    return true;
}

void PreconnectRegistry::store(const std::string& key, Entry value) {
    {
        std::lock_guard<std::mutex> lock(entriesMutex_);
        entries_[key] = std::move(value);
    }
    // Waiters are woken after the lock is released; their condition takes the lock again through
    // getDevicesSize.
    devicesAdded_.notifyAll();
}

bool PreconnectRegistry::erase(const std::string& key) {
    std::lock_guard<std::mutex> lock(entriesMutex_);
    // True only when the key was present, which callers use to report a removal once.
    return entries_.erase(key) > 0;
}

RegistryChange PreconnectRegistry::deleteDevices(const std::string& key) {
    Change change{Change::Cause::Removed};
    // An absent key emits nothing and returns a change with an empty removed list.
    if (erase(key)) {
        change.removed.push_back(key);
        changes_.emit(change);
    }
    return change;
}

RegistryChange PreconnectRegistry::addDevices(const std::string& key, Entry value) {
    Change change{Change::Cause::Added};
    Entry present;
    (lookupDevices(key, present) ? change.changed : change.added).push_back(key);
    store(key, std::move(value));
    changes_.emit(change);
    return change;
}

RegistryChange PreconnectRegistry::removeAll() {
    Change change{Change::Cause::Cleared};
    {
        std::lock_guard<std::mutex> lock(entriesMutex_);
        // Keys are collected and the map emptied under one lock, so every removed key is listed.
        for (const auto& [key, entry] : entries_) change.removed.push_back(key);
        entries_.clear();
    }
    // Clearing an empty registry emits nothing.
    if (!change.removed.empty()) changes_.emit(change);
    return change;
}

RegistryChange PreconnectRegistry::entryChanged(const std::string& key, Change::Cause cause) {
    Change change{cause};
    Entry entry;
    // An unknown key yields an empty change and no emission.
    if (!lookupDevices(key, entry)) return change;
    change.changed.push_back(key);
    changes_.emit(change);
    return change;
}

RegistryChange PreconnectRegistry::linkEnded(const std::string& id) {
    Log::mPrintlog(
        "[PreConnectionAbnormalSubscriber::eventNotify] PreConnectionAbnormalNotify, connection appear abnormal id is: " +
        id);
    Entry device;
    // A link end for an entry no longer registered returns an empty change and emits nothing.
    if (!lookupDevices(id, device)) return Change{Change::Cause::LinkEnded};
    // The link is torn down before the change is emitted, so listeners see the entry already
    // disconnected.
    device->disconnectPreConnect();
    return entryChanged(id, Change::Cause::LinkEnded);
}

boost::asio::awaitable<bool> PreconnectRegistry::waitForDevices(std::chrono::milliseconds timeout) const {
    // The condition is a non-empty registry, read through getDevicesSize; store is what wakes the
    // waiters.
    std::function<bool()> listed = [this] { return getDevicesSize() > 0; };
    co_return co_await devicesAdded_.waitUntil(std::chrono::steady_clock::now() + timeout, std::move(listed));
}

std::vector<PreconnectRegistry::Entry> PreconnectRegistry::getAllDevices() const {
    std::lock_guard<std::mutex> lock(entriesMutex_);
    std::vector<Entry> out;
    out.reserve(entries_.size());
    for (const auto& [key, entry] : entries_) out.push_back(entry);
    return out;
}

int PreconnectRegistry::getDevicesSize() const {
    std::lock_guard<std::mutex> lock(entriesMutex_);
    return static_cast<int>(entries_.size());
}

std::vector<PreconnectRegistry::Entry> PreconnectRegistry::getSortWaitForPreFarDevices() const {
    // The account is read before entriesMutex_ is taken, so this method never holds both locks at
    // once.
    const databaseParam account = account_.get();
    std::lock_guard<std::mutex> lock(entriesMutex_);
    std::vector<std::pair<long long, Entry>> ranked;
    for (const auto& [key, entry] : entries_) {
        const auto record = entry->getFarawayDevice();
        // Entries without a record, or with an unparsable report time, rank at 0 and so come last.
        ranked.emplace_back(record ? stringToTimestamp(record->getReportTime()) : 0, entry);
    }
    // Newest report first; stable_sort keeps map (key) order among equal times.
    std::stable_sort(ranked.begin(), ranked.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
    std::vector<Entry> out;
    for (auto& [time, entry] : ranked) out.push_back(std::move(entry));
    auto toFront = [&out](const std::string& key) {
        if (key.empty()) return;
        auto it = std::find_if(out.begin(), out.end(), [&](const Entry& e) { return e->getDeviceId() == key; });
        // rotate moves the match to the front and shifts the entries before it back by one: for A
        // B C D with C matching, the result is C A B D.
        if (it != out.end()) std::rotate(out.begin(), it, it + 1);
    };
    toFront(account.historyPhoneId);
    // The pad is moved last, so when both history ids match, the pad ends up first and the phone
    // second.
    toFront(account.historyPadId);
    return out;
}

bool PreconnectRegistry::checkDeviceInvalid(const FarawayDevice& oldDev, const FarawayDevice& newDev) {
    const auto nets = newDev.info().iNets;
    // A record that now reports no address set always counts as changed.
    if (nets.empty()) return true;
    // Only the first set's localInet is compared with the IP the held link used.
    return oldDev.getWlanClientIp() != nets.front().localInet;
}

// ---- The merge ---------------------------------------------------------------------------

RegistryChange PreconnectRegistry::addFarawayDevices(const Json& req) {
    Change change{Change::Cause::Merge};
    FarawayMap devices;
    parserFarawayDevices(req, devices);
    // Duplicates go before matching, so an entry keyed by an older duplicate is treated as
    // unlisted and removed.
    filterSameWaitForPreConnectDevices(devices);
    removeDisconnectedDevices(devices, change);
    InsertNewDevices(devices, change);
    // Emitted once for the whole merge, even when the change is empty.
    changes_.emit(change);
    return change;
}

void PreconnectRegistry::parserFarawayDevices(const Json& req, FarawayMap& mapFarawayDevices) const {
    for (const Json& element : json::array(req, "data")) {
        if (json::integer(element, "type") == 3) continue;  // a PC
        auto device = std::make_shared<FarawayDevice>();
        device->setAllInfo(element);
        // A later element with the same device id replaces the earlier one.
        if (farawayDeviceCheck(*device)) mapFarawayDevices[device->getDeviceId()] = device;
    }
}

void PreconnectRegistry::filterSameWaitForPreConnectDevices(FarawayMap& mapFarawayDevices) {
    std::set<std::string> older;
    for (const auto& [keyA, a] : mapFarawayDevices) {
        const auto infoA = a->info();
        // Records without a bluetooth value are never treated as duplicates.
        if (infoA.bluetooth.empty()) continue;
        for (const auto& [keyB, b] : mapFarawayDevices) {
            const auto infoB = b->info();
            // Same bluetooth and model, and b strictly newer: for report times 10 and 20, only the
            // one at 20 survives; equal times keep both.
            if (infoA.bluetooth == infoB.bluetooth && infoA.model == infoB.model &&
                stringToTimestamp(infoA.reportTime) < stringToTimestamp(infoB.reportTime))
                older.insert(keyA);
        }
    }
    // Erased after both loops, so the iteration is not disturbed.
    for (const auto& key : older) mapFarawayDevices.erase(key);
}

void PreconnectRegistry::removeDisconnectedDevices(FarawayMap& mapFarawayDevices, Change& change) {
    for (const Entry& entry : getAllDevices()) {
        const std::string key = entry->getDeviceId();
        const auto fresh = mapFarawayDevices.find(key);
        const bool found = fresh != mapFarawayDevices.end();
        bool invalid = false;
        // Only WLAN entries are checked for a changed address.
        if (found && entry->getConnectType() == FarawayDevice::kWlan)
            if (const auto record = entry->getFarawayDevice()) invalid = checkDeviceInvalid(*record, *fresh->second);
        // A connected entry that vanished or changed its address has its link ended; an invalid
        // entry that is still listed stays in the registry.
        if ((!found || invalid) && entry->getIsConnected()) {
            Log::mPrintlog("[DeviceWaitForPreConnect::removeDisconnectedDevices] " + key +
                             " device is not exist or device network info change ");
            entry->setIsDisconnectNow(true);
        }
        // Unlisted entries are erased whether connected or not; the erase result keeps an entry
        // already removed from being reported twice.
        if (!found && erase(key)) change.removed.push_back(key);
    }
}

void PreconnectRegistry::InsertNewDevices(FarawayMap& mapFarawayDevices, Change& change) {
    for (const auto& [key, record] : mapFarawayDevices) {
        Entry entry;
        if (lookupDevices(key, entry)) {
            // An entry already discovered takes the fresh fields into its existing record;
            // otherwise it adopts the new record object itself.
            if (entry->getIsFarawayDiscovered()) {
                const auto held = entry->getFarawayDevice();
                // A different report time sets the open-id flag back to true.
                if (held && held->getReportTime() != record->getReportTime()) entry->setIsOpenIdSame(true);
                entry->updateFarawayDeviceInfo(*record);
            } else {
                entry->setFarawayDevice(record);
                entry->setIsFarawayDiscovered(true);
            }
            // Every listed existing entry is reported as changed, even when nothing in it differs.
            change.changed.push_back(key);
            continue;
        }
        // The entry tells the registry when its held link ends; not once the registry is gone.
        auto linkEnded = [this, alive = std::weak_ptr<int>(alive_)](const std::string& id) {
            // Captures alive_ weakly: after the destructor resets it, lock fails and the registry
            // is not touched.
            if (alive.lock()) this->linkEnded(id);
        };
        store(key,
              std::make_shared<DeviceWaitForPreConnect>(loop_, system_, account_, config_, key, record,
                                                        std::move(linkEnded)));
        change.added.push_back(key);
    }
}

// ---- Telemetry ---------------------------------------------------------------------------

boost::asio::awaitable<bool> PreconnectRegistry::sendDeviceListBuryPoint(Json req, int duration) {
    {
        std::lock_guard<std::mutex> lock(reportMutex_);
        // With no send pending, a record is sent at most once per whole day since the last
        // success: 23 hours gives days 0 and returns false; 25 hours gives days 1 and marks it
        // due.
        if (!deviceListRecordDue_) {
            const auto days = std::chrono::floor<std::chrono::days>(wallClock_.now() - deviceListDate_).count();
            if (days < 1) co_return false;
            // The due flag survives failed sends, so later calls retry without waiting another
            // day.
            deviceListRecordDue_ = true;
        }
    }
    const Json list = json::array(req, "data");
    std::string types;
    std::string models;
    // Every element counts here, PCs included; an unknown type adds no type entry but still adds
    // its model.
    for (const Json& element : list) {
        switch (json::integer(element, "type")) {
        case 1: types += "phone#"; break;
        case 2: types += "pad#"; break;
        case 3: types += "pc#"; break;
        default: break;
        }
        models += json::str(element, "model") + "#";
    }
    BuryPoint::Record record;
    record["type"] = 1;
    record["eventId"] = "W688|10269";
    record["duration"] = duration;
    record["num"] = list.size();
    record["params"] = {{"type", types}, {"device_model", models}};
    Log::mPrintlog(
        "[DeviceWaitForPreConnectManager::sendDeviceListBuryPoint] DeviceListBuryPoint sendBuryPoint, buryPointStr is: " +
        record.dump(-1, ' ', false, Json::error_handler_t::replace) + " \n");
    // reportMutex_ is not held across the await.
    const bool sent = co_await PcsuiteClient::sendBuryPointAsync(config_, BuryPoint::listText(record));
    if (sent) {
        std::lock_guard<std::mutex> lock(reportMutex_);
        // Only a successful send clears the due flag and restarts the day count.
        deviceListRecordDue_ = false;
        deviceListDate_ = wallClock_.now();
    }
    co_return sent;
}

bool PreconnectRegistry::sendDeviceListFailBuryPoint(int status, const std::string& msg,
                                                                 const std::string& triggerReason) {
    const BuryPoint::Record record = BuryPoint::datagramRecord(
        "W688|10316", {{"fail_code", status}, {"fail_reason", msg}, {"trigger_reason", triggerReason}});
    std::string text;
    // dump throws on text it cannot encode as UTF-8, such as invalid bytes in msg; that case is
    // logged and returns false.
    try {
        text = record.dump();
    } catch (const std::exception& e) {
        Log::mPrintlog("[DeviceWaitForPreConnectManager::sendDeviceListFailBuryPoint] Error occur as: " +
                         std::string(e.what()));
        return false;
    }
    Log::mPrintlog(
        "[DeviceWaitForPreConnectManager::sendDeviceListFailBuryPoint] sendDeviceListFailBuryPoint, buryPointStr is: " +
        text);
    // The result is that of the UDP send to the local telemetry port.
    return UdpSocketBase::sendToLocalPort(config_.telemetryUdpPort, text);
}

}  // namespace kesu
