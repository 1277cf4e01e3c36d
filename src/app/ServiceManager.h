// Builds the service's tables and workers once, starts the workers in their fixed order, and
// brings them down again for an orderly exit (signal) or a test.
#pragma once

#include <memory>
#include <vector>


namespace kesu {

class AllowWindowAnswers;
class ConnectCenterRequest;
class ConnectionArbiter;
struct Config;
class EventLoop;
class EventPublisher;
class IEventSubscriber;
class ScreenLockWatcher;
class ServiceWorker;
class PreconnectRegistry;
class PreconnectScheduler;
class PreconnectListReporter;
class SocketServer;
class LanListReporter;
class DeviceExpirySweep;
class DeviceTable;
class SharedDatabaseParam;
class SystemInfo;

class ServiceManager {
public:
    // Every worker runs its sockets and timers on `loop` and publishes on `bus`; the phone
    // server takes its connection slot from `arbiter` and its allow-window answers from
    // `allowWindow`; the cloud subscriber asks the connect center through `connectCenter`; the
    // PC, its adapters and its platform are `system`'s, the signed-in account `account`'s; the
    // periods and limits are `config`'s. All outlive the manager. The tables and the reporters
    // exist from here on; the workers run from start().
    ServiceManager(EventLoop& loop, EventPublisher& bus, ConnectionArbiter& arbiter, AllowWindowAnswers& allowWindow,
                   ConnectCenterRequest& connectCenter, SystemInfo& system, SharedDatabaseParam& account,
                   const Config& config);
    ~ServiceManager();  // defined where ScreenLockWatcher is complete
    ServiceManager(const ServiceManager&) = delete;
    ServiceManager& operator=(const ServiceManager&) = delete;

    void start();
    void stop();

    // The parts the control commands reach.
    DeviceTable& devices() { return *devices_; }
    LanListReporter& lanReport() { return *wlanReportDevices_; }
    PreconnectRegistry& registry() { return *registry_; }
    PreconnectScheduler& scheduler() { return *preconnectScheduler_; }
    PreconnectListReporter& preconnectReport() { return *preconnectReport_; }

private:
    EventLoop& loop_;
    EventPublisher& bus_;
    ConnectionArbiter& arbiter_;
    AllowWindowAnswers& allowWindow_;
    ConnectCenterRequest& connectCenter_;
    SystemInfo& system_;
    SharedDatabaseParam& account_;
    const Config& config_;
    bool started_ = false;
    // Built once, in this order (each listens to the ones before it).
    std::unique_ptr<DeviceTable> devices_;
    std::unique_ptr<LanListReporter> wlanReportDevices_;
    std::unique_ptr<DeviceExpirySweep> expirySweep_;
    std::unique_ptr<PreconnectRegistry> registry_;
    std::unique_ptr<PreconnectListReporter> preconnectReport_;
    std::unique_ptr<PreconnectScheduler> preconnectScheduler_;
    std::vector<std::shared_ptr<IEventSubscriber>> subscribers_;
    std::unique_ptr<ScreenLockWatcher> screenLockWatcher_;
    std::unique_ptr<ServiceWorker> serviceWorker_;
    std::unique_ptr<SocketServer> phoneServer_;
};

}  // namespace kesu
