#include "cloud/HttpEventSubscriber.h"

#include <chrono>
#include <functional>
#include <vector>

#include "account/DataGet.h"
#include "account/DataInstance.h"
#include "cloud/ConnectCenterRequest.h"
#include "cloud/PcReport.h"
#include "core/EventLoop.h"
#include "core/Log.h"
#include "pcsuite/RequestBase.h"
#include "preconnect/PreconnectRegistry.h"

namespace kesu {

namespace {

constexpr EventSet kEvents{ServiceEvent::WifiOpen,      ServiceEvent::LogOn,         ServiceEvent::Pcsuite,
                           ServiceEvent::NetworkChange, ServiceEvent::AccountChange, ServiceEvent::DeviceListUpdate,
                           ServiceEvent::DeviceInfoReport};

const std::string kListLogPrefix = "[HttpEventSubscriber::getPreDeviceList] ";

// The PC's id as the center knows it: the account record's, else the PC suite's.
boost::asio::awaitable<std::string> pcDeviceId(ConnectCenterRequest& center) {
    SharedDatabaseParam& account = center.account();
    std::string id = account.get(&databaseParam::pcDeviceId);
    if (id.empty()) id = co_await getPcsuiteDeviceInfoAsync(center.config(), account);
    co_return id;
}

}  // namespace

HttpEventSubscriber::HttpEventSubscriber(EventLoop& loop, PreconnectRegistry& registry, ConnectCenterRequest& center,
                                         const SteadyClock& clock)
    : IEventSubscriber(loop, kEvents), registry_(registry), center_(center), clock_(clock) {}

void HttpEventSubscriber::notify(ServiceEvent event) {
    if (event == ServiceEvent::AccountChange) {
        std::lock_guard<std::mutex> lock(mergeMutex_);
        ++accountGeneration_;
    }
    IEventSubscriber::notify(event);
}

bool HttpEventSubscriber::passesThrottle(ServiceEvent event) {
    const auto now = clock_.now();
    const bool throttled = event == ServiceEvent::Pcsuite || event == ServiceEvent::DeviceListUpdate;
    if (throttled && lastTime_ && now - *lastTime_ < throttle) return false;
    lastTime_ = now;
    return true;
}

boost::asio::awaitable<void> HttpEventSubscriber::handle(ServiceEvent event) {
    if (!handles(event)) co_return;
    if (!passesThrottle(event)) {
        Log::mPrintlog(std::string("[HttpEventSubscriber::eventNotify] ") + eventName(event) +
                       " within 3 s of the last event, skipped \n");
        co_return;
    }
    co_await dispatchEvent(event);
}

boost::asio::awaitable<void> HttpEventSubscriber::dispatchEvent(ServiceEvent event) {
    if (!handles(event)) co_return;
    // Every event but the list update reports the PC, after unbinding the account that left:
    // always on "AccountChangeEvent", on the others (an account signed in through the PC
    // suite's request arrives as them) when one is waiting. Every event but the report
    // fetches the list.
    if (event != ServiceEvent::DeviceListUpdate) {
        if (event == ServiceEvent::AccountChange || unBindPending()) co_await unBindDevice();
        co_await reportDeviceInfo();
    }
    if (event != ServiceEvent::DeviceInfoReport) co_await getPreDeviceList(eventName(event));
}

boost::asio::awaitable<bool> HttpEventSubscriber::reportDeviceInfo() {
    // Signed out: the center takes nothing, so the facts are not gathered either.
    if (center_.account().get(&databaseParam::openid).empty()) {
        Log::mPrintlog("[HttpEventSubscriber::reportDeviceInfo] not signed in, no report \n");
        co_return false;
    }
    std::string id = co_await pcDeviceId(center_);
    // The system facts come from system tools: gathered on the pool.
    std::function<PcReportFacts()> gather = [&system = registry_.system(), &account = center_.account(),
                                             id = std::move(id)] { return PcReport::gather(system, account, id); };
    const PcReportFacts facts = co_await loop()->runBlocking(std::move(gather));
    Json report = Json::array({PcReport::build(facts)});
    {
        std::lock_guard<std::mutex> lock(reportMutex_);
        lastReportDeviceInfo_ = report;
    }
    int status = 0;
    std::string msg;
    const std::optional<Json> accepted = co_await center_.reportDevice(std::move(report), status, msg);
    if (!accepted) {
        Log::mPrintlog("[HttpEventSubscriber::reportDeviceInfo] device/report request failed! status: " +
                       std::to_string(status) + ", msg: " + RequestBase::maskForLog(msg) + " \n");
        co_return false;
    }
    std::lock_guard<std::mutex> lock(reportMutex_);
    lastReportDeviceInfo_ = Json::array();
    co_return true;
}

Json HttpEventSubscriber::lastReportDeviceInfo() const {
    std::lock_guard<std::mutex> lock(reportMutex_);
    return lastReportDeviceInfo_;
}

bool HttpEventSubscriber::unBindPending() const {
    const databaseParam account = center_.account().get();
    return !account.openid.empty() && !account.lastOpenId.empty();
}

boost::asio::awaitable<bool> HttpEventSubscriber::unBindDevice() {
    const databaseParam account = center_.account().get();
    if (account.openid.empty() || account.lastOpenId.empty()) {
        Log::mPrintlog("[HttpEventSubscriber::unBindDevice] no previous account or signed out, nothing to unbind \n");
        co_return false;
    }
    const std::string id = co_await pcDeviceId(center_);
    if (id.empty()) {
        Log::mPrintlog("[HttpEventSubscriber::unBindDevice] no PC device id, nothing to unbind \n");
        co_return false;
    }
    int status = 0;
    std::string msg;
    std::vector<std::string> ids{id};
    const std::optional<Json> reply = co_await center_.unBindDevice(std::move(ids), status, msg);
    const bool unbound = reply.has_value();
    // Once the center has answered, the previous account is done with: a re-read of the same
    // account unbinds nothing. When the center could not be reached (no status), the next
    // account event tries again.
    if (unbound || status != 0) {
        center_.account().update([&](databaseParam& p) {
            if (p.lastOpenId != account.lastOpenId) return;  // another account change came meanwhile
            p.lastOpenId.clear();
            p.lastToken.clear();
        });
    }
    co_return unbound;
}

std::optional<Json> HttpEventSubscriber::listToMerge(const Json& reply) {
    Json list = reply;
    if (list.contains("data") && !list["data"].is_null() && !list["data"].is_array()) {
        Log::mPrintlog(kListLogPrefix + "device/list reply holds no device array, the list is left as it was \n");
        return std::nullopt;
    }
    if (list.contains("data") && list["data"].is_array() && list["data"].size() > maxListedDevices) {
        Log::mPrintlog(kListLogPrefix + "device/list names " + std::to_string(list["data"].size()) +
                       " devices, the first " + std::to_string(maxListedDevices) + " are taken \n");
        Json& data = list["data"];
        data.erase(data.begin() + static_cast<std::ptrdiff_t>(maxListedDevices), data.end());
    }
    return list;
}

boost::asio::awaitable<bool> HttpEventSubscriber::getPreDeviceList(std::string triggerReason) {
    const std::string& logPrefix = kListLogPrefix;
    // The account the list is asked for; an account change before the merge makes it stale.
    const std::uint64_t generation = accountGeneration_.load();
    const std::string openid = center_.account().get(&databaseParam::openid);
    const auto start = clock_.now();
    int status = 0;
    std::string msg;
    const std::optional<Json> reply = co_await center_.getDeviceList(status, msg);
    if (!reply) {
        Log::mPrintlog(logPrefix + "device/list request failed! status: " + std::to_string(status) +
                       ", msg: " + RequestBase::maskForLog(msg));
        // Only an exchange that produced a status is worth a failure record.
        if (status != 0) registry_.sendDeviceListFailBuryPoint(status, msg, triggerReason);
        co_return false;
    }
    const int duration = static_cast<int>(
        std::chrono::duration_cast<std::chrono::milliseconds>(clock_.now() - start).count());

    const std::optional<Json> merged = listToMerge(*reply);
    if (!merged) co_return false;
    const Json& list = *merged;

    const auto stale = [&] {
        return accountGeneration_.load() != generation || center_.account().get(&databaseParam::openid) != openid;
    };
    if (stale()) {
        Log::mPrintlog(logPrefix + "account changed while the list was fetched, the list is dropped \n");
        co_return false;
    }
    co_await registry_.sendDeviceListBuryPoint(list, duration);
    {
        std::lock_guard<std::mutex> lock(mergeMutex_);
        if (stale()) {
            Log::mPrintlog(logPrefix + "account changed while the list was fetched, the list is dropped \n");
            co_return false;
        }
        registry_.addFarawayDevices(list);  // its change sends the pre-connect list to the PC suite
    }
    co_return true;
}

}  // namespace kesu
