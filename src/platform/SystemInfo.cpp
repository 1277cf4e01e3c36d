/*
 * Collects the machine's identity and network state from the Platform and turns it into maps and
 * JSON for the service. The host name, the masked host name and the hardware address go through
 * CachedText. CachedText reads a value once and reads it again only after config's identity cache
 * lifetime, holding a mutex so that concurrent callers share one read. The network reports join
 * platform_.networkServices() to interfaceAddresses() by matching an adapter's bsdName to an
 * address entry's name. adapterReport and systemStatus assemble their JSON from the other methods
 * and log it. When the address list cannot be read, the address reports come back empty.
 */
#include "platform/SystemInfo.h"

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <mutex>
#include <nlohmann/json.hpp>

#include "core/Config.h"
#include "core/Log.h"
#include "core/Text.h"
#include "platform/Platform.h"

namespace kesu {

namespace {

// Turns "aa:bb:cc:dd:ee:ff" into "aabbccddeeff", the form getMacAddress hands out.
std::string withoutColons(std::string text) {
    text.erase(std::remove(text.begin(), text.end(), ':'), text.end());
    return text;
}

// Linear search. An interface with several IPv4 entries gives its first one; nullptr when the name
// has none.
const InterfaceAddress* firstAddressOf(const std::vector<InterfaceAddress>& addresses, const std::string& name) {
    for (const InterfaceAddress& address : addresses)
        if (address.name == name) return &address;
    return nullptr;
}

}  // namespace

template <class Read>
std::string SystemInfo::CachedText::get(Read read, std::chrono::milliseconds lifetime) {
    const auto now = std::chrono::steady_clock::now();
    std::lock_guard<std::mutex> guard(lock_);
    // Reads again when nothing was read yet or the value is at least `lifetime` old, so a zero
    // lifetime reads on every call. `read` runs under the lock, so callers arriving during a slow
    // read wait and then get its result.
    if (!valid_ || now - readAt_ >= lifetime) {
        value_ = read();
        readAt_ = now;
        valid_ = true;
    }
    return value_;
}

// The first Wi-Fi adapter's, else the last Ethernet adapter's; empty when there is neither.
std::string SystemInfo::primaryHardwareAddress() {
    std::string ethernet;
    // A Wi-Fi adapter wins even when its hwAddress is empty, in which case the result is empty
    // although an Ethernet adapter may have one.
    for (const NetworkService& service : platform_.networkServices()) {
        if (service.displayName == "Wi-Fi") return service.hwAddress;
        if (service.displayName == "Ethernet") ethernet = service.hwAddress;
    }
    return ethernet;
}

bool SystemInfo::hasAdapterWithAddress(const std::string& displayName) {
    // "Address" here is the hardware address, not an IPv4 address.
    for (const NetworkService& service : platform_.networkServices())
        if (service.displayName == displayName && !service.hwAddress.empty()) return true;
    return false;
}

// Asked for every discovery datagram: the masked name is cached too, not masked per call.
std::string SystemInfo::getLocalName() {
    // This cache and the host name cache behind getFullLocalName expire separately.
    return maskedHostName_.get([this] { return text::paramAddMask(getFullLocalName()); },
                               config_.identityCacheLifetime);
}

std::string SystemInfo::getFullLocalName() {
    return hostName_.get([this] { return platform_.localizedHostName(); }, config_.identityCacheLifetime);
}

std::string SystemInfo::getMacAddress() {
    return hardwareAddress_.get([this] { return withoutColons(primaryHardwareAddress()); },
                                config_.identityCacheLifetime);
}


std::map<std::string, std::string> SystemInfo::GetPcSystemInfo() {
    const std::string model = platform_.hardwareModel();
    // When the CPU vendor is unknown, "apple" is reported.
    const std::string vendor = platform_.cpuVendor().value_or("apple");
    Log::mPrintlog("[GetPcSystemInfo] model: " + model + " vendor: " + vendor + "\n");
    return {{"model", model}, {"vendor", vendor}};
}

std::map<std::string, std::string> SystemInfo::getNetworkCorrespondAddress(
    std::map<std::string, std::string>* interfaces) {
    const auto addresses = platform_.interfaceAddresses();
    if (!addresses) return {};

    // Per kind, the adapter in use: the first one holding an IPv4 address, else the first one.
    std::map<std::string, std::string> snapshot;
    std::map<std::string, std::string> chosenName;
    for (const NetworkService& service : platform_.networkServices()) {
        if (service.displayName != "Wi-Fi" && service.displayName != "Ethernet") continue;
        const InterfaceAddress* address = firstAddressOf(*addresses, service.bsdName);
        auto known = chosenName.find(service.displayName);
        if (known != chosenName.end() && !snapshot[service.displayName].empty()) continue;
        if (known != chosenName.end() && address == nullptr) continue;
        chosenName[service.displayName] = service.bsdName;
        snapshot[service.displayName] = address != nullptr ? address->ip : "";
    }
    // When given, `interfaces` receives the chosen bsdName per kind, keyed like the result.
    if (interfaces) *interfaces = std::move(chosenName);
    return snapshot;
}

std::vector<std::map<std::string, std::string>> SystemInfo::GetNetworkInfoList() {
    Log::mPrintlog("[GetNetworkInfoList] start ...");
    const auto addresses = platform_.interfaceAddresses();
    if (!addresses) {
        Log::mPrintlog("[GetNetworkInfoList] err: the interface addresses cannot be read");
        return {};
    }
    std::vector<std::map<std::string, std::string>> list;
    std::optional<std::string> ssid;  // asked once, only when a Wi-Fi adapter has an address
    // One entry per adapter and address pair: an adapter with two IPv4 addresses appears twice,
    // and an adapter without one does not appear.
    for (const NetworkService& service : platform_.networkServices()) {
        for (const InterfaceAddress& address : *addresses) {
            if (address.name != service.bsdName) continue;
            std::map<std::string, std::string> entry{{"name", service.displayName},
                                                     {"bsdName", service.bsdName},
                                                     {"ip", address.ip},
                                                     {"netmask", address.netmask}};
            if (service.displayName == "Wi-Fi") {
                if (!ssid) ssid = platform_.wifiSsid();
                entry["ssid"] = *ssid;
            }
            list.push_back(std::move(entry));
        }
    }
    Log::mPrintlog("[GetNetworkInfoList] availableNetworkInfoList is: " + nlohmann::json(list).dump());
    return list;
}

bool SystemInfo::wifiHasAddress() { return hasAdapterWithAddress("Wi-Fi"); }

bool SystemInfo::ethernetHasAddress() { return hasAdapterWithAddress("Ethernet"); }

std::string SystemInfo::SsidWifiName() { return platform_.wifiSsid(); }

bool SystemInfo::SsidWifiCondition() { return platform_.wifiPowerOn(); }

bool SystemInfo::isVpnOn() {
    static const std::array<std::string, 5> markers{"tap", "tun", "ppp", "ipsec", "ipsec0"};
    for (const std::string& name : platform_.vpnScopedInterfaces()) {
        // Only names starting with "wg" count for WireGuard. The other markers match anywhere in a
        // name, so "utun0" counts through "tun".
        if (name.rfind("wg", 0) == 0) return true;  // WireGuard
        for (const std::string& marker : markers)
            if (name.find(marker) != std::string::npos) return true;
    }
    return false;
}

std::optional<bool> SystemInfo::getFirewallState() {
    const auto state = platform_.firewallGlobalState();
    // Unknown, non-UTF-8 or blank text gives nullopt. After trimming, "0" is off and any other
    // text, such as "1" or "2", is on.
    if (!state || !text::isValidUtf8(*state)) return std::nullopt;
    const std::string trimmed = text::trim(*state);
    if (trimmed.empty()) return std::nullopt;  // nothing read is not a firewall that is on
    return trimmed != "0";
}

bool SystemInfo::pingAddress(const std::string& ip, int timeoutSeconds) {
    in_addr parsed{};
    // Host names and IPv6 texts fail here and are never pinged.
    if (inet_pton(AF_INET, ip.c_str(), &parsed) != 1) {
        Log::mPrintlog("[SystemInfo::pingAddress] not an IPv4 address, no ping: " + ip);
        return false;
    }
    // A time-out below one second is raised to one: 0 or -5 both become 1 second.
    return platform_.ping(ip, std::chrono::seconds(std::max(timeoutSeconds, 1)));
}

Json SystemInfo::adapterReport() {
    // Map order puts the Ethernet IP before the Wi-Fi IP in pc_ip, and empty IPs are left out.
    const auto addresses = getNetworkCorrespondAddress();
    Json ips = Json::array();
    for (const auto& [name, ip] : addresses)
        if (!ip.empty()) ips.push_back(ip);
    // wiredNet and wlan tell whether such an adapter has a hardware address. wiredNet_enable tells
    // whether the chosen Ethernet adapter holds an IPv4 address.
    Json data = {
        {"ble", false},
        {"ble_enable", false},
        {"mac", getMacAddress()},
        {"ssid", SsidWifiName()},
        {"wiredNet", ethernetHasAddress()},
        {"wiredNet_enable", addresses.count("Ethernet") > 0 && !addresses.at("Ethernet").empty()},
        {"wlan", wifiHasAddress()},
        {"wlan_enable", SsidWifiCondition()},
        {"vpn", isVpnOn()},
        {"pc_ip", ips},
        {"ble_model", ""},
        {"ble_version", ""},
        {"wlan_model", ""},
        {"if_same_wlan", -1},
    };
    Log::mPrintlog(json::compact(data));
    return data;
}

Json SystemInfo::systemStatus() {
    Json data = {
        {"firewall", getFirewallState().value_or(false)},
        {"hotspot_fre", ""},
        {"hotspot_share", ""},
        {"projection_com", ""},
        {"if_support_5g", -1},
        {"wifi_info", Json::object()},
    };
    Log::mPrintlog(json::compact(data));
    return data;
}

bool SystemInfo::openWifi() {
    std::string error;
    if (platform_.switchWifiOn(error)) {
        Log::mPrintlog("[Utils::openWifi] Wi-Fi turned on");
        return true;
    }
    Log::mPrintlog("[Utils::openWifi] Error turning on Wi-Fi: " + error);
    return false;
}

std::string SystemInfo::openWlanSetting() {
    nlohmann::json answer;
    if (platform_.openNetworkSettings())
        answer = {{"error", 0}, {"error_message", "open success"}};
    else
        answer = {{"error", -1}, {"error_message", "open fail"}};
    // Indented by two spaces.
    return answer.dump(2);
}

bool SystemInfo::isAppRunning(const std::string& appName) {
    const auto names = platform_.runningApplicationNames();
    // Counts processes whose name equals appName exactly, so 0, 1 or 3 matching processes all give
    // true.
    const auto count = std::count(names.begin(), names.end(), appName);
    // Exactly two copies is the one state read as "not running"; callers depend on it.
    return count != 2;
}

}  // namespace kesu
