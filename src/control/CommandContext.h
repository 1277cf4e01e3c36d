// The services the control commands reach, built by the composition root and held by the
// control server for its whole life. A command's adapter reads its parameters and makes one
// call into the service that owns the change.
#pragma once

namespace kesu {

class AccountService;
struct Config;
class AllowWindowAnswers;
class ConnectCenterRequest;
class ConnectionArbiter;
class DeviceTable;
class EventLoop;
class EventPublisher;
class KPushReceiveEventHandler;
class LanListReporter;
class PreconnectListReporter;
class PreconnectRegistry;
class PreconnectScheduler;
class SystemInfo;

struct CommandContext {
    EventLoop& loop;  // its pool runs the commands that launch a program or read the adapters
    EventPublisher& bus;
    AccountService& account;
    ConnectionArbiter& arbiter;
    AllowWindowAnswers& allowWindow;
    KPushReceiveEventHandler& push;
    ConnectCenterRequest& connectCenter;        // the cloud's events (connectCenterEvent*)
    DeviceTable& lanDevices;                    // the discovered devices (SSDPQueryAll, connectSSDP)
    LanListReporter& lanReport;                 // the LAN device list report (startSSDPScan)
    PreconnectRegistry& preconnects;            // the pre-connect registry
    PreconnectScheduler& scheduler;             // pre-connections asked for now (a user's, a push's)
    PreconnectListReporter& preconnectReport;   // the pre-connect device list report
    SystemInfo& system;                         // the PC, its adapters, Wi-Fi and identity
    const Config& config;                       // the control server's address, limits and waits
};

}  // namespace kesu
