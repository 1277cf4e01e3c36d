// The composition root: builds every part of the service once, in start-up order, hands each
// what it needs by reference, and stops them in the reverse order.
#pragma once

#include <memory>

#include "account/DataInstance.h"

namespace kesu {

class AccountService;
class AllowWindowAnswers;
class ConnectCenterRequest;
class ConnectionArbiter;
struct Config;
class EventLoop;
class EventPublisher;
class FileMonitor;
class HttpAliveCheck;
class HttpService;
class KPushReceiveEventHandler;
class ServiceManager;
class SystemInfo;
struct CommandContext;

class Application {
public:
    // Over the PC and its platform as `system` tells them, with the ports, paths, periods and
    // limits of `config` (both must outlive the application).
    Application(SystemInfo& system, const Config& config);
    ~Application();  // stop()
    Application(const Application&) = delete;
    Application& operator=(const Application&) = delete;

    // The event loop, the event bus, the account service, the connection arbiter, the control
    // server on the loop, the account monitor, the workers (discovery, the phone server,
    // reports, event subscribers) and the control server's watchdog.
    void start();
    // Everything down again, the last started first; returns when their work has ended.
    void stop();

private:
    SystemInfo& system_;
    const Config& config_;
    SharedDatabaseParam accountRecord_;
    bool started_ = false;
    std::unique_ptr<EventLoop> loop_;
    std::unique_ptr<EventPublisher> bus_;
    std::unique_ptr<AccountService> account_;
    std::unique_ptr<ConnectCenterRequest> connectCenter_;
    std::unique_ptr<ConnectionArbiter> arbiter_;
    std::unique_ptr<AllowWindowAnswers> allowWindow_;
    std::unique_ptr<KPushReceiveEventHandler> push_;
    std::unique_ptr<CommandContext> commands_;
    std::unique_ptr<HttpService> controlServer_;
    std::unique_ptr<FileMonitor> accountMonitor_;
    std::unique_ptr<ServiceManager> workers_;
    std::unique_ptr<HttpAliveCheck> watchdog_;
};

}  // namespace kesu
