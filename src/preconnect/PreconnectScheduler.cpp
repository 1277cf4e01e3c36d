/*
 * Runs pre-connection attempts one at a time on the event loop. run() creates a fresh stop flag, a
 * timer and a completion promise, subscribes to registry changes and spawns schedule(), which
 * alternates attempt() with a timer wait. attempt() takes an entry from the strategy, awaits its
 * handshake, checks that the registry still lists that same entry, then updates counters, emits
 * Held or GivenUp and offloads the telemetry records to the pool. stop() sets the shared flag,
 * cancels the timer, closes the current link and waits for the promise that spawn's completion
 * handler fulfils. preconnectDeviceByDeviceId hears the outcome through the same registry changes
 * that attempt() emits.
 */
#include "preconnect/PreconnectScheduler.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <functional>
#include <mutex>

#include <cstdio>
#include <random>

#include "core/UdpSocketBase.h"
#include "core/Config.h"
#include "core/EventLoop.h"
#include "core/Log.h"
#include "core/SteadyClock.h"
#include "platform/SystemInfo.h"
#include "pcsuite/BuryPoint.h"
#include "core/AsyncCondition.h"

namespace kesu {

namespace {

// A random (version 4) UUID in its upper-case text form.
std::string newUuid(std::mt19937_64& random) {
    // Two 64-bit draws fill the 16 bytes, lowest byte first: i = 0 fills bytes 0..7 and i = 8
    // fills bytes 8..15.
    std::uint8_t bytes[16];
    for (int i = 0; i < 16; i += 8) {
        const std::uint64_t r = random();
        for (int j = 0; j < 8; ++j) bytes[i + j] = static_cast<std::uint8_t>(r >> (8 * j));
    }
    // Sets the version nibble to 4 and the variant bits to binary 10; for example, byte 6 = 0xAB
    // becomes 0x4B and byte 8 = 0xFF becomes 0xBF.
    bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0f) | 0x40);
    bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3f) | 0x80);
    std::string text;
    char hex[3];
    for (int i = 0; i < 16; ++i) {
        // Dashes before bytes 4, 6, 8 and 10 give the 8-4-4-4-12 grouping, 36 characters in all.
        if (i == 4 || i == 6 || i == 8 || i == 10) text += '-';
        std::snprintf(hex, sizeof hex, "%02X", bytes[i]);
        text += hex;
    }
    return text;
}

// What attempt() gathers for the two telemetry records; it is moved into the pool task, so nothing
// on the loop is read later.
struct AttemptReport {
    FarawayDevice::Info device;
    std::string uuid;
    long long duration = 0;
    bool ok = false;
    std::string steps;
};

// One pre-connect record as a datagram to the telemetry collector. Reads the PC's network
// state, so it runs on the loop's pool.
void sendAttemptRecord(SystemInfo& system, int telemetryPort, const AttemptReport& attempt, const char* eventId,
                       bool withDuration, const std::string& logPrefix) {
    BuryPoint::Record params;
    params["market_name"] = attempt.device.name;
    // Any type other than "pad" is reported as 1.
    params["device_type"] = attempt.device.type == "pad" ? 2 : 1;
    params["connect_unique_id"] = attempt.uuid;
    // The first-connect record is sent without a duration.
    if (withDuration) params["duration"] = attempt.duration;
    params["connect_result"] = attempt.ok ? 1 : 0;
    params["fail_reason"] = attempt.steps;
    params["pc_ssid"] = system.SsidWifiName();
    params["is_vpn"] = system.isVpnOn() ? 1 : 0;
    std::string addresses;
    // Each address is followed by '#', so two addresses give "a#b#" and none gives "".
    for (const auto& [name, address] : system.getNetworkCorrespondAddress()) addresses += address + "#";
    params["pc_ip"] = addresses;
    params["pc_blue"] = 0;
    params["wifi"] = system.SsidWifiCondition() ? 1 : 0;
    // An unknown firewall state is reported as off.
    params["firewall"] = system.getFirewallState().value_or(false) ? 1 : 0;
    params["hotspot_fre"] = "";
    params["hotspot_share"] = "";
    params["projection_com"] = 0;
    const BuryPoint::Record record = BuryPoint::datagramRecord(eventId, std::move(params));
    std::string text;
    // When serialising fails, the error is logged and no datagram is sent.
    try {
        text = record.dump();
    } catch (const std::exception& e) {
        Log::mPrintlog("[PreConnectionThread::run] Error occur as: " + std::string(e.what()));
        return;
    }
    Log::mPrintlog(logPrefix + text);
    UdpSocketBase::sendToLocalPort(telemetryPort, text);
}

}  // namespace

PreconnectScheduler::PreconnectScheduler(EventLoop& loop, PreconnectRegistry& registry)
    : loop_(loop), registry_(registry), strategyDevicePreconnect_(registry) {}

PreconnectScheduler::~PreconnectScheduler() { stop(); }

void PreconnectScheduler::run() {
    loop_.call([this] {
        // The call goes ahead only when the scheduler was never started or a previous run stopped;
        // a flag that exists and is false means one is running.
        if (stopped_ && !*stopped_) return;
        // Each run gets a new flag, so a coroutine from an earlier run keeps its own flag, which
        // stays true.
        stopped_ = std::make_shared<std::atomic<bool>>(false);
        timer_.emplace(loop_.executor());
        ended_ = std::make_shared<std::promise<void>>();
        // An empty registry needs no ticks: the scheduler sleeps until a device is added.
        added_ = registry_.changes().subscribe([this, stopped = stopped_](const RegistryChange& change) {
            // Only changes with added keys wake the scheduler; cancelling makes the pending timer
            // wait finish early, and the flag check ignores changes that arrive after stop().
            if (!change.added.empty() && !*stopped && timer_) timer_->cancel();
        });
        // The completion handler fulfils the promise whether schedule() returns or throws; stop()
        // waits on that promise.
        boost::asio::co_spawn(loop_.executor(), schedule(stopped_),
                       [ended = ended_](const std::exception_ptr&) { ended->set_value(); });
    });
}

void PreconnectScheduler::stop() {
    std::future<void> ended;
    loop_.call([&] {
        // When the scheduler never ran or is already stopped, `ended` stays invalid and stop()
        // returns without waiting.
        if (!stopped_ || *stopped_) return;
        *stopped_ = true;
        added_.disconnect();
        if (timer_) timer_->cancel();
        // Destroys the link of the entry whose handshake is being awaited, if it has a record.
        if (current_)
            if (const auto record = current_->getFarawayDevice()) record->destroyClient();
        ended = ended_->get_future();
    });
    // The wait lasts at most 10 seconds, and happens only while the loop runs, because only a
    // running loop can fulfil the promise.
    if (ended.valid() && loop_.running()) ended.wait_for(std::chrono::seconds(10));
}

boost::asio::awaitable<void> PreconnectScheduler::schedule(std::shared_ptr<std::atomic<bool>> stopped) {
    // The flag is checked before each attempt and again after it, so a stop during a handshake
    // skips the timer.
    while (!*stopped) {
        co_await attempt();
        if (*stopped) break;
        // With no entries, the timer is set to the maximum time point, so only a cancel from an
        // added device or from stop() ends the wait.
        if (registry_.getDevicesSize() == 0)
            timer_->expires_at(boost::asio::steady_timer::time_point::max());
        else
            timer_->expires_after(registry_.config().preconnectPeriod);
        // With as_tuple, a cancelled wait returns an error code instead of throwing, and the loop
        // simply checks the flag and tries again.
        co_await timer_->async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
    }
}

boost::asio::awaitable<void> PreconnectScheduler::attempt() {
    // A null entry means that no device is eligible; the scheduler then goes back to waiting.
    const auto entry = strategyDevicePreconnect_.pickupWaitforPreconnectDevice();
    if (!entry) co_return;
    // Lets stop() reach this entry's link while the handshake is suspended.
    current_ = entry;
    const auto start = SteadyClock::system().now();  // the attempt's duration: not the wall clock's steps
    AttemptReport report;
    report.uuid = newUuid(random_);
    // Cleared first, so report.steps holds only this attempt's steps.
    entry->setPreConnectStep("");
    report.ok = co_await entry->startPreConnect();
    current_.reset();

    // The registry may have dropped the device while its handshake ran (a new cloud list, a
    // sign-out): a link made for it is closed, not held for an entry nothing reaches any more.
    PreconnectRegistry::Entry listed;
    // Entries are compared by pointer: a key that was re-added with a new entry also counts as
    // gone. For such entries, counters and telemetry are skipped.
    if (!registry_.lookupDevices(entry->getDeviceId(), listed) || listed != entry) {
        Log::mPrintlog("[PreConnectionThread::run] " + entry->getDeviceId() +
                       " left the registry during its pre-connect, its link is closed");
        if (const auto record = entry->getFarawayDevice()) record->destroyClient();
        entry->setConnectType("");
        co_return;
    }

    const std::string key = entry->getDeviceId();
    const auto record = entry->getFarawayDevice();
    if (!report.ok) {
        Log::mPrintlog("[PreConnectionThread::run] preConnect result is failed, id " + key);
        // With CONN_MAX = 2, the first failure moves the count from 0 to 1 and emits nothing; the
        // second moves it from 1 to 2 and emits GivenUp.
        entry->addConnectCount();
        entry->setConnectType("");
        if (record) record->destroyClient();
        if (entry->getFarawayWlanConnectCount() >= CONN_MAX) registry_.entryChanged(key, RegistryChange::Cause::GivenUp);
    } else {
        // Measured only on success; a failed attempt reports a duration of 0.
        report.duration =
            std::chrono::duration_cast<std::chrono::milliseconds>(SteadyClock::system().now() - start).count();
        Log::mPrintlog("[PreConnectionThread::run] preConnect result is success, id " + key);
        entry->setIsConnected(true);
        // Held reaches the pre-connect list reporter and any user waiting in
        // preconnectDeviceByDeviceId.
        registry_.entryChanged(key, RegistryChange::Cause::Held);
    }
    // Counted for both successful and failed attempts.
    entry->addPreconnectTryNumber();

    // The flag is cleared on the loop before the offload, so the first-connect record goes out
    // once per entry.
    const bool first = entry->getFirstConnect();
    if (first) entry->setFirstConnect(false);
    if (record) report.device = record->info();
    report.steps = entry->getPreConnectStep();
    loop_.offload([entry, report = std::move(report), first, &system = registry_.system(),
                   port = registry_.config().telemetryUdpPort] {
        // The attempt record goes out on success, or on failure when the PC shares the device's
        // WLAN; the first-connect record goes out regardless of outcome.
        if (report.ok || entry->isPcSameWlan())
            sendAttemptRecord(system, port, report, "W688|10253", true,
                              "[PreConnectionThread::run] ReportPreConnect sendBuryPoint, buryPointStr is: ");
        if (first)
            sendAttemptRecord(system, port, report, "W688|10254", false,
                              "[PreConnectionThread::run] ReportFirstConnect sendBuryPoint, buryPointStr is: ");
    });
}

// The outcome of one device's pre-connection as a waiting user hears it: "success" or
// "failed", from the registry's change on the loop; the wait may be on another executor.
namespace {

class OutcomeWaiter {
public:
    void hear(const std::string& outcome) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            // The first outcome wins: Held followed by GivenUp leaves "success".
            if (!outcome_.empty()) return;
            outcome_ = outcome;
        }
        // Notifies after releasing the lock, so that a woken waiter's predicate can take the
        // mutex.
        heard_.notifyAll();
    }
    std::string outcome() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return outcome_;
    }
    // "" when none came within `timeout`.
    boost::asio::awaitable<std::string> wait(std::chrono::milliseconds timeout) {
        std::function<bool()> heard = [this] { return !outcome().empty(); };
        co_await heard_.waitUntil(std::chrono::steady_clock::now() + timeout, std::move(heard));
        // After a time-out this is "", which the caller turns into false.
        co_return outcome();
    }

private:
    mutable std::mutex mutex_;
    AsyncCondition heard_;
    std::string outcome_;
};

}  // namespace

boost::asio::awaitable<bool> PreconnectScheduler::preconnectDeviceByDeviceId(std::string deviceId) {
    Log::mPrintlog("[StrategyDevicePreconnect::preconnectDeviceByDeviceId] Preconnect device by user choose");
    PreconnectRegistry::Entry entry;
    // An unknown key returns false at once, without subscribing.
    if (!registry_.lookupDevices(deviceId, entry)) {
        // The scheduler only picks devices of the registry: no outcome could come.
        Log::mPrintlog("[StrategyDevicePreconnect::preconnectDeviceByDeviceId] no device waiting for preconnect: " +
                         deviceId);
        co_return false;
    }
    if (entry->getIsConnected()) {
        Log::mPrintlog("[StrategyDevicePreconnect::preconnectDeviceByDeviceId] This device is already preconnect success");
        // A link of another type counts as success with no new attempt; only a FARAWAYWLAN link is
        // torn down and tried again.
        if (entry->getConnectType() != FarawayDevice::kWlan) co_return true;
        Log::mPrintlog("[StrategyDevicePreconnect::preconnectDeviceByDeviceId] Preconnect type is FARAWAYWLAN, Current "
                         "state is connected, so disconnect it and try preconnect again");
        entry->disconnectPreConnect();
    }
    // The waiter listens before the device is picked, so that no outcome can come first. It
    // stops listening however the wait ends, also when the loop ends and destroys this coroutine.
    auto waiter = std::make_shared<OutcomeWaiter>();
    // The lambda holds the waiter by shared pointer, so a change delivered while the coroutine
    // ends still finds a live waiter.
    const auto listening = registry_.changes().subscribe([waiter, deviceId](const RegistryChange& change) {
        if (!change.concerns(deviceId)) return;
        if (change.cause == RegistryChange::Cause::Held) waiter->hear("success");
        if (change.cause == RegistryChange::Cause::GivenUp) waiter->hear("failed");
    });
    // Also resets the entry's failure count, so a device that earlier gave up becomes eligible
    // again.
    strategyDevicePreconnect_.addUserPickPreconnectDeviceId(deviceId);
    const std::string outcome = co_await waiter->wait(registry_.config().preconnectUserWait);
    // Both "failed" and a time-out give false.
    co_return outcome == "success";
}

}  // namespace kesu
