// Starts the service's workers in their fixed order, and brings them down again for an
// orderly exit (signal) or a test.
#pragma once

#include <memory>
#include <vector>

namespace kesu {

class AllowWindowAnswers;
class ConnectionArbiter;
class EventLoop;
class EventPublisher;
class IEventSubscriber;
class ScreenLockWatcher;
class ServiceWorker;
class PreConnectionThread;
class SocketServer;
class WlanReportDevices;
class WlanDeviceDelete;

class ServiceManager {
public:
    // Every worker runs its sockets and timers on `loop` and publishes on `bus`; the phone
    // server takes its connection slot from `arbiter` and its allow-window answers from
    // `allowWindow`. All outlive the manager.
    ServiceManager(EventLoop& loop, EventPublisher& bus, ConnectionArbiter& arbiter, AllowWindowAnswers& allowWindow);
    ~ServiceManager();  // defined where ScreenLockWatcher is complete
    ServiceManager(const ServiceManager&) = delete;
    ServiceManager& operator=(const ServiceManager&) = delete;

    void start();
    void stop();

private:
    EventLoop& loop_;
    EventPublisher& bus_;
    ConnectionArbiter& arbiter_;
    AllowWindowAnswers& allowWindow_;
    bool started_ = false;
    std::vector<std::shared_ptr<IEventSubscriber>> subscribers_;
    std::unique_ptr<ScreenLockWatcher> screenLockWatcher_;
    std::unique_ptr<ServiceWorker> serviceWorker_;
    std::unique_ptr<PreConnectionThread> preconnectScheduler_;
    std::unique_ptr<SocketServer> phoneServer_;
    std::shared_ptr<WlanReportDevices> wlanReportDevices_;
    std::unique_ptr<WlanDeviceDelete> wlanDeviceDelete_;
};

}  // namespace kesu
