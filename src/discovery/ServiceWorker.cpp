#include "discovery/ServiceWorker.h"

#include <exception>
#include <string>

#include "core/Config.h"
#include "core/EventLoop.h"
#include "core/PeriodicTimer.h"
#include "core/Log.h"
#include "discovery/KesuAdapterManager.h"
#include "discovery/LinkChangeListener.h"
#include "discovery/DeviceTable.h"

namespace kesu {

ServiceWorker::ServiceWorker(EventLoop& loop, EventPublisher& bus, DeviceTable& devices, SystemInfo& system,
                             const SharedDatabaseParam& account, const Config& config)
    : loop_(loop), bus_(bus), devices_(devices), system_(system), account_(account), config_(config) {}

ServiceWorker::~ServiceWorker() { stop(); }

void ServiceWorker::start() {
    std::lock_guard<std::mutex> lifecycle(lifecycle_);
    if (running_.load()) return;
    ssdpInitLocked();
}

void ServiceWorker::ssdpInit() {
    std::lock_guard<std::mutex> lifecycle(lifecycle_);
    ssdpInitLocked();
}

void ServiceWorker::ssdpInitLocked() {
    if (running_.load()) return;
    adapters_ = std::make_unique<KesuAdapterManager>(loop_, bus_, devices_, system_, account_, config_);
    passes_ = std::make_unique<PeriodicTimer>(
        loop_.context(), [this] { return config_.ssdpAnnouncePeriod; }, [this] { pass(); });
    // A burst of kernel notifications is one extra pass, which also restarts the period.
    changes_ = std::make_unique<LinkChangeListener>(loop_, [this] { passes_->runNow(); });
    running_.store(true);
    passes_->start(std::chrono::milliseconds(0));
}

void ServiceWorker::stop() {
    std::lock_guard<std::mutex> lifecycle(lifecycle_);
    if (!running_.exchange(false)) return;
    changes_->stop();
    passes_->stop();
    // After this no pass runs any more: one that was running has ended, later ones see the
    // timer stopped.
    loop_.call([] {});
    changes_.reset();
    passes_.reset();
    adapters_.reset();  // closes the sockets and drops pending rebuilds, on the loop
}

void ServiceWorker::passNow() {
    // No lock: stop() waits for the loop after it cleared running_ and before it drops the timer.
    if (running_.load()) passes_->runNow();
}

void ServiceWorker::pass() {
    try {
        adapters_->checkNetWorkStatus();
        adapters_->sendSsdp();
    } catch (const std::exception& e) {
        // One failed pass must not end discovery.
        Log::mPrintlog(std::string("[ServiceWorker::ssdpInit] pass failed: ") + e.what());
    }
}

}  // namespace kesu
