// The services the control commands reach, built by the composition root and held by the
// control server for its whole life. A command's adapter reads its parameters and makes one
// call into the service that owns the change.
#pragma once

namespace kesu {

class AccountService;
class AllowWindowAnswers;
class ConnectionArbiter;
class DeviceWaitForPreConnectManager;
class EventLoop;
class EventPublisher;
class KPushReceiveEventHandler;
class ReportDevicesV2;
class SsdpDeviceManager;
class WlanDetectedDeviceCompare;

struct CommandContext {
    EventLoop& loop;  // its pool runs the commands that launch a program or read the adapters
    EventPublisher& bus;
    AccountService& account;
    ConnectionArbiter& arbiter;
    AllowWindowAnswers& allowWindow;
    KPushReceiveEventHandler& push;
    SsdpDeviceManager& lanDevices;                // the discovered devices (SSDPQueryAll)
    WlanDetectedDeviceCompare& lanReport;         // the LAN device list report (startSSDPScan)
    DeviceWaitForPreConnectManager& preconnects;  // the pre-connect registry
    ReportDevicesV2& preconnectReport;            // the pre-connect device list report
};

}  // namespace kesu
