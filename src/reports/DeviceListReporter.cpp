#include "reports/DeviceListReporter.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>

#include "core/EventLoop.h"

#include "core/Config.h"
#include "core/Json.h"
#include "core/Endpoints.h"
#include "core/Log.h"
#include "pcsuite/PcsuiteClient.h"
#include "platform/SystemInfo.h"
#include "pcsuite/RequestBase.h"

namespace kesu {

namespace {

// The list text the PC suite reads: "[" + compact element texts joined by ", " + "]".
template <typename Range, typename ToJson>
std::string listText(const Range& items, ToJson toJson) {
    std::string body = "[";
    bool first = true;
    for (const auto& item : items) {
        if (!item) continue;
        if (!first) body += ", ";
        body += json::compact(toJson(*item));
        first = false;
    }
    body += "]";
    return body;
}

}  // namespace

// ---- DeviceListReporter ---------------------------------------------------------------------

// The scheduling state, shared with the timers and the pool work so that none of them
// outlives what it touches. Guarded by `mutex`; the timer objects are used on the loop only.
struct DeviceListReporter::Core : std::enable_shared_from_this<Core> {
    using Steady = std::chrono::steady_clock;

    Core(DeviceListReporter& o, const Config& c) : owner(o), config(c) {}

    // Queues the arming of the send timer for the pending list (lock held, not sending).
    void scheduleLocked() {
        Steady::time_point at = due;
        if (lastStart) at = std::max(at, *lastStart + config.reportThrottle);
        loop->post([self = shared_from_this(), on = loop, at, round = epoch] { self->arm(*on, at, round); });
    }
    // Loop.
    void arm(EventLoop& on, Steady::time_point at, std::uint64_t round) {
        auto t = std::make_shared<boost::asio::steady_timer>(on.context(), at);
        {
            std::lock_guard<std::mutex> lock(mutex);
            if (round != epoch || loop != &on) return;
            timer = t;
        }
        t->async_wait([self = shared_from_this(), &on, round](const boost::system::error_code& error) {
            if (!error) self->fire(on, round);
        });
    }
    // Loop: the list is built from here on, so a change after this needs a send of its own.
    void fire(EventLoop& on, std::uint64_t round) {
        std::string target;
        {
            std::lock_guard<std::mutex> lock(mutex);
            if (round != epoch || loop != &on || !pending || sending) return;
            pending = false;
            sending = true;
            lastStart = Steady::now();
            timer.reset();
            target = url;
        }
        // The send ends when its coroutine has run, or when the loop ended without resuming it.
        std::shared_ptr<void> ended(nullptr, [self = shared_from_this()](void*) { self->sent(); });
        boost::asio::co_spawn(on.executor(), sendThenEnd(on, std::move(target), std::move(ended)),
                              boost::asio::detached);
    }
    // Loop: the send; `ended` goes with the coroutine's frame.
    boost::asio::awaitable<void> sendThenEnd(EventLoop& on, std::string target, std::shared_ptr<void> ended) {
        co_await owner.send(on, std::move(target));
        ended.reset();
    }
    // Loop (or wherever the send's frame is destroyed).
    void sent() {
        std::lock_guard<std::mutex> lock(mutex);
        sending = false;
        changed.notify_all();
        if (pending && loop) scheduleLocked();
    }
    // Drops the waiting report and its timer (lock held).
    void dropLocked() {
        pending = false;
        ++epoch;
        if (timer && loop) loop->post([t = std::move(timer)] { t->cancel(); });
        timer.reset();
    }

    DeviceListReporter& owner;
    const Config& config;  // the pause after a change, the least time between two sends
    std::mutex mutex;
    std::condition_variable changed;
    EventLoop* loop = nullptr;                // set while started
    bool pending = false;                     // a list is wanted that has not been built yet
    bool sending = false;                     // a list is being built and posted
    std::uint64_t epoch = 0;                  // bumped by cancel(): older timers do nothing
    Steady::time_point due;                   // first notify of the pending list + reportDelay
    std::string url;
    std::optional<Steady::time_point> lastStart;  // start of the previous send
    std::shared_ptr<boost::asio::steady_timer> timer;    // the armed send timer (touched on the loop)
};

DeviceListReporter::DeviceListReporter(SystemInfo& system, const Config& config)
    : system_(system), config_(config), core_(std::make_shared<Core>(*this, config)) {}

DeviceListReporter::~DeviceListReporter() { stop(); }

void DeviceListReporter::start(EventLoop& loop) {
    std::lock_guard<std::mutex> lock(core_->mutex);
    core_->loop = &loop;
}

void DeviceListReporter::notify() {
    const std::string url = reportUrl();
    std::lock_guard<std::mutex> lock(core_->mutex);
    if (!core_->loop) return;
    if (core_->pending) return;  // the list still to be built carries this change too
    core_->pending = true;
    core_->due = Core::Steady::now() + core_->config.reportDelay;  // the pause lets a burst go as one list
    core_->url = url;
    if (!core_->sending) core_->scheduleLocked();  // else the end of that post schedules it
}

boost::asio::awaitable<bool> DeviceListReporter::send(EventLoop& loop, std::string url) {
    // The network and application tests ask the system; the body reads the lists: pool.
    std::function<std::optional<std::string>()> prepare = [this]() -> std::optional<std::string> {
        if (!mayReport()) return std::nullopt;
        if (!system_.isAppRunning(pcsuiteAppName)) return std::nullopt;
        return buildBody();
    };
    const std::optional<std::string> body = co_await loop.runBlocking(std::move(prepare));
    if (!body) co_return false;
    std::string text = *body;
    std::string method = "POST";
    const bool posted =
        co_await PcsuiteClient::httpMsgSendAsync(config_, std::move(text), std::move(url), std::move(method));
    afterPost(*body);
    co_return posted;
}

void DeviceListReporter::cancel() {
    std::unique_lock<std::mutex> lock(core_->mutex);
    core_->dropLocked();
    core_->changed.wait(lock, [this] { return !core_->sending; });
}

void DeviceListReporter::stop() {
    std::unique_lock<std::mutex> lock(core_->mutex);
    core_->dropLocked();
    core_->loop = nullptr;
    core_->changed.wait(lock, [this] { return !core_->sending; });
}

bool DeviceListReporter::waitIdle(std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(core_->mutex);
    return core_->changed.wait_for(lock, timeout, [this] { return !core_->pending && !core_->sending; });
}

// ---- LanListReporter ----------------------------------------------------------------------

LanListReporter::LanListReporter(DeviceTable& table, SystemInfo& system, const Config& config)
    : DeviceListReporter(system, config),
      table_(table), listening_(table.changes().subscribe([this](const DeviceTableChange& change) {
          if (listChanged(change)) notify();
      })) {}

// Stopped here, while the whole object still exists: a send under way calls the overrides.
LanListReporter::~LanListReporter() {
    listening_.disconnect();
    stop();
}

bool LanListReporter::listChanged(const DeviceTableChange& change) {
    if (!change.added.empty() || !change.removed.empty()) return true;
    for (const auto& [before, now] : change.changed) {
        if (before->account != now->account || before->guide != now->guide || before->openId != now->openId ||
            before->isOpenIdSame != now->isOpenIdSame)
            return true;
    }
    return false;
}

std::string LanListReporter::reportUrl() const { return Endpoints::pcsuiteHttpServerSSDPQueryAllUrl(config_); }

bool LanListReporter::mayReport() {
    const auto snapshot = system_.getNetworkCorrespondAddress();
    if (snapshot.find("Ethernet") == snapshot.end() && !system_.SsidWifiCondition()) {
        Log::mPrintlog("[WlanReportDevices::sendDevices] Network is useless, don't send wlan devices");
        return false;
    }
    return true;
}

std::string LanListReporter::buildBody() {
    return listText(table_.all(), [](const SsdpDevice& device) { return device.toJson(); });
}

// ---- PreconnectListReporter ------------------------------------------------------------------------

PreconnectListReporter::PreconnectListReporter(PreconnectRegistry& registry, const Config& config)
    : DeviceListReporter(registry.system(), config),
      registry_(registry), listening_(registry.changes().subscribe([this](const RegistryChange& change) {
          if (listChanged(change)) notify();
      })) {}

PreconnectListReporter::~PreconnectListReporter() {
    listening_.disconnect();
    stop();
}

bool PreconnectListReporter::listChanged(const RegistryChange& change) {
    using Cause = RegistryChange::Cause;
    return change.cause == Cause::Merge || change.cause == Cause::Held || change.cause == Cause::GivenUp ||
           change.cause == Cause::LinkEnded;
}

std::string PreconnectListReporter::reportUrl() const {
    return Endpoints::pcsuiteHttpServerPushGattClientListUrl(config_);
}

std::string PreconnectListReporter::buildBody() {
    return listText(registry_.getAllDevices(),
                    [](const IDeviceWaitForPreConnect& entry) { return entry.getPcsuiteDeviceInfo(); });
}

void PreconnectListReporter::afterPost(const std::string& body) {
    Log::mPrintlog("[ReportDevicesV2::sendDevices] [INTERACTION][CONNSERVER_TO_PCSUITE] SendDevices content: " +
                     RequestBase::maskForLog(body));
}

}  // namespace kesu
