#include "app/ServiceManager.h"

#include "account/DataInstance.h"

#include "connect/SocketServer.h"
#include "core/Config.h"
#include "core/EventLoop.h"
#include "app/RestartServiceSubscriber.h"
#include "cloud/HttpEventSubscriber.h"
#include "events/ScreenLockWatcher.h"
#include "platform/SystemInfo.h"
#include "reports/SystemEventSubscriber.h"
#include "core/Log.h"
#include "discovery/DeviceExpirySweep.h"
#include "discovery/DeviceTable.h"
#include "discovery/ServiceWorker.h"
#include "reports/DeviceReports.h"
#include "events/EventPublisher.h"
#include "preconnect/PreConnectEventSubscriber.h"
#include "preconnect/PreconnectRegistry.h"
#include "preconnect/PreconnectScheduler.h"

namespace kesu {

ServiceManager::ServiceManager(EventLoop& loop, EventPublisher& bus, ConnectionArbiter& arbiter,
                               AllowWindowAnswers& allowWindow, ConnectCenterRequest& connectCenter,
                               SystemInfo& system, SharedDatabaseParam& account, const Config& config)
    : loop_(loop),
      bus_(bus),
      arbiter_(arbiter),
      allowWindow_(allowWindow),
      connectCenter_(connectCenter),
      system_(system),
      account_(account),
      config_(config),
      devices_(std::make_unique<DeviceTable>(loop, config)),
      wlanReportDevices_(std::make_unique<LanListReporter>(*devices_, system, config)),
      expirySweep_(std::make_unique<DeviceExpirySweep>(loop, *devices_)),
      registry_(std::make_unique<PreconnectRegistry>(loop, system, account, config)),
      preconnectReport_(std::make_unique<PreconnectListReporter>(*registry_, config)),
      preconnectScheduler_(std::make_unique<PreconnectScheduler>(loop, *registry_)) {}

ServiceManager::~ServiceManager() { stop(); }

void ServiceManager::start() {
    if (started_) return;
    started_ = true;
    Log::mPrintlog("[Server Start]this is ServiceManager \n");

    // LAN discovery (adapter check and announcement loop), then the pre-connection scheduler,
    // whose held links run on the loop and whose list changes reach the pre-connect report.
    serviceWorker_ = std::make_unique<ServiceWorker>(loop_, bus_, *devices_, system_, account_, config_);
    serviceWorker_->start();
    preconnectScheduler_->run();

    // The server for phone-initiated connections, and the PC-initiated ones, on the loop.
    phoneServer_ = std::make_unique<SocketServer>(loop_, arbiter_, allowWindow_, system_, account_, config_);
    ServerWorkAct(*phoneServer_).ServerAccept();

    // LAN device list: a first report now, then on every new or changed device and on expiry.
    wlanReportDevices_->start(loop_);
    wlanReportDevices_->notify();
    expirySweep_->start(config_.expirySweepPeriod);

    preconnectReport_->start(loop_);

    // Event subscribers, in their registration order.
    subscribers_ = {std::make_shared<PreConnectEventSubscriber>(loop_, *registry_),
                    std::make_shared<HttpEventSubscriber>(loop_, *registry_, connectCenter_),
                    std::make_shared<RestartServiceSubscriber>(loop_, arbiter_, config_),
                    std::make_shared<SystemEventSubscriber>(loop_, config_)};
    for (const auto& subscriber : subscribers_) bus_.addObserver(subscriber);
    // The first account read announced itself before anyone listened: a service that starts
    // signed in reports the PC and fetches the account's device list now, as on a PC suite
    // event, not only at the next account, network or PC suite event.
    if (!account_.get(&databaseParam::openid).empty()) {
        Log::mPrintlog("[Server Start] signed in at start, report the PC and fetch the device list");
        bus_.notifySubscribers(ServiceEvent::Pcsuite);
    }
    // The screen lock, and the wake-up from sleep: links and addresses may be gone, phones
    // heard before the sleep may be long silent. At once: the adapters checked and the PC
    // announced, the device table swept (its ages count the sleep), and "NetworkChangeEvent",
    // whose subscribers close every held link (the scheduler makes them again, which is the
    // check that the phone is still there) and fetch the cloud device list again.
    screenLockWatcher_ = std::make_unique<ScreenLockWatcher>(loop_, bus_, system_.platform(), config_, [this] {
        serviceWorker_->passNow();
        expirySweep_->sweepNow();
        bus_.notifySubscribers(ServiceEvent::NetworkChange);
    });
}

void ServiceManager::stop() {
    if (!started_) return;
    started_ = false;
    screenLockWatcher_.reset();  // its wake-up handler uses the services stopped below
    if (serviceWorker_) serviceWorker_->stop();  // the network events' publisher goes first
    serviceWorker_.reset();
    // No new pre-connection; every held link closed while the loop still runs.
    // The pre-connect list is not reported again: the links closed here are no news.
    preconnectScheduler_->stop();
    preconnectReport_->stop();
    for (const auto& entry : registry_->getAllDevices()) entry->disconnectPreConnect();
    registry_->removeAll();
    if (phoneServer_) phoneServer_->stop();
    phoneServer_.reset();
    bus_.clearObservers();
    for (const auto& subscriber : subscribers_) subscriber->stop(std::chrono::seconds(5));
    subscribers_.clear();
    // Device list reports: no more sweeps, no reporter left behind, nothing waiting to go.
    expirySweep_->stop();
    wlanReportDevices_->stop();
}

}  // namespace kesu
