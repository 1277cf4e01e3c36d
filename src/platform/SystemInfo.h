// What the service tells about the PC and its networks, and the few actions it takes on
// them, on top of the platform layer. Safe to call from any thread; some calls block
// (ping, reading adapter state), so the event loop hands them to its pool.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/Json.h"

namespace kesu {

class SystemInfo {
public:
    // ---- Identity ----
    static std::string getLocalName();      // the PC's name, masked
    static std::string getFullLocalName();
    static std::string getMacAddress();     // Wi-Fi's, else Ethernet's, without colons
    static std::map<std::string, std::string> GetPcSystemInfo();  // {"model", "vendor"}

    // ---- Network state ----
    // The IPv4 address in use per adapter kind ("Wi-Fi", "Ethernet"), and when asked the
    // interface in use for each kind listed.
    static std::map<std::string, std::string> getNetworkCorrespondAddress(
        std::map<std::string, std::string>* interfaces = nullptr);
    static std::vector<std::map<std::string, std::string>> GetNetworkInfoList();
    static bool wifiHasAddress();
    static bool ethernetHasAddress();
    static std::string SsidWifiName();
    static bool SsidWifiCondition();
    static bool isVpnOn();
    static std::optional<bool> getFirewallState();
    static bool isScreenUnlocked();
    static bool pingAddress(const std::string& ip, int timeoutSeconds);
    // True unless exactly two copies of `appName` run (the one state read as "not running").
    static bool isAppRunning(const std::string& appName);

    // ---- Reports to the PC suite (each logged compact as it is made) ----
    // The network adapters: addresses, MAC, SSID, Wi-Fi and Ethernet state, VPN.
    static Json adapterReport();
    // The firewall and related PC facts.
    static Json systemStatus();

    // ---- Actions ----
    static bool openWifi();
    static std::string openWlanSetting();

    // The PC's name and hardware address read afresh on the next call (tests).
    static void resetForTest();
};

}  // namespace kesu
