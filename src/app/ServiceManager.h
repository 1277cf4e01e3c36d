// Builds the service's tables and workers once, starts the workers in their fixed order, and
// brings them down again for an orderly exit (signal) or a test.
#pragma once

#include <memory>
#include <vector>

#include "control/ResponseHandler.h"

namespace kesu {

class EventLoop;
class IEventSubscriber;
class EventDetected;
class ServiceWorker;
class PreconnectRegistry;
class PreconnectScheduler;
class PreconnectListReporter;
class SocketServer;
class LanListReporter;
class DeviceExpirySweep;
class DeviceTable;

class ServiceManager {
public:
    // Every worker runs its sockets and timers on `loop`, which outlives the manager. The
    // tables and the reporters exist from here on; the workers run from start().
    explicit ServiceManager(EventLoop& loop);
    ~ServiceManager();  // defined where EventDetected is complete
    ServiceManager(const ServiceManager&) = delete;
    ServiceManager& operator=(const ServiceManager&) = delete;

    void start();
    void stop();

    // What the control commands reach.
    CommandServices commandServices() const;
    DeviceTable& devices() { return *devices_; }
    PreconnectRegistry& registry() { return *registry_; }

private:
    EventLoop& loop_;
    bool started_ = false;
    // Built once, in this order (each listens to the ones before it).
    std::unique_ptr<DeviceTable> devices_;
    std::unique_ptr<LanListReporter> wlanReportDevices_;
    std::unique_ptr<DeviceExpirySweep> expirySweep_;
    std::unique_ptr<PreconnectRegistry> registry_;
    std::unique_ptr<PreconnectListReporter> preconnectReport_;
    std::unique_ptr<PreconnectScheduler> preconnectScheduler_;
    std::vector<std::shared_ptr<IEventSubscriber>> subscribers_;
    std::unique_ptr<EventDetected> eventDetected_;
    std::unique_ptr<ServiceWorker> serviceWorker_;
    std::unique_ptr<SocketServer> phoneServer_;
};

}  // namespace kesu
