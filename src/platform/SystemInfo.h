// What the service tells about the PC and its networks, and the few actions it takes on
// them, on top of the platform layer. Safe to call from any thread; some calls block
// (ping, reading adapter state), so the event loop hands them to its pool.
#pragma once

#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/Json.h"

namespace kesu {

struct Config;
class Platform;

class SystemInfo {
public:
    // Over `platform`; the PC's name and address are read again once older than `config`'s
    // identity lifetime. Both must outlive it.
    SystemInfo(Platform& platform, const Config& config) : platform_(platform), config_(config) {}
    SystemInfo(const SystemInfo&) = delete;
    SystemInfo& operator=(const SystemInfo&) = delete;

    Platform& platform() const { return platform_; }

    // ---- Identity ----
    std::string getLocalName();      // the PC's name, masked
    std::string getFullLocalName();
    std::string getMacAddress();     // Wi-Fi's, else Ethernet's, without colons
    std::map<std::string, std::string> GetPcSystemInfo();  // {"model", "vendor"}

    // ---- Network state ----
    // The IPv4 address in use per adapter kind ("Wi-Fi", "Ethernet"), and when asked the
    // interface in use for each kind listed.
    std::map<std::string, std::string> getNetworkCorrespondAddress(
        std::map<std::string, std::string>* interfaces = nullptr);
    std::vector<std::map<std::string, std::string>> GetNetworkInfoList();
    bool wifiHasAddress();
    bool ethernetHasAddress();
    std::string SsidWifiName();
    bool SsidWifiCondition();
    bool isVpnOn();
    std::optional<bool> getFirewallState();
    bool pingAddress(const std::string& ip, int timeoutSeconds);
    // True unless exactly two copies of `appName` run (the one state read as "not running").
    bool isAppRunning(const std::string& appName);

    // ---- Reports to the PC suite (each logged compact as it is made) ----
    // The network adapters: addresses, MAC, SSID, Wi-Fi and Ethernet state, VPN.
    Json adapterReport();
    // The firewall and related PC facts.
    Json systemStatus();

    // ---- Actions ----
    bool openWifi();
    std::string openWlanSetting();

private:
    // A value that is costly to read (files, the interface walk) and rarely changes, read
    // again once it is older than `lifetime`. Every connection request names the PC.
    class CachedText {
    public:
        template <class Read>
        std::string get(Read read, std::chrono::milliseconds lifetime);

    private:
        std::mutex lock_;
        bool valid_ = false;
        std::chrono::steady_clock::time_point readAt_;
        std::string value_;
    };

    // The hardware address the PC is known by (see getMacAddress), with its colons.
    std::string primaryHardwareAddress();
    bool hasAdapterWithAddress(const std::string& displayName);

    Platform& platform_;
    const Config& config_;
    CachedText hostName_;
    CachedText maskedHostName_;  // taken before hostName_ when both are
    CachedText hardwareAddress_;
};

}  // namespace kesu
