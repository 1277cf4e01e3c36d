/*
 * Answers every Platform query from values that the setters store under one mutex, so a test can
 * script the machine's state from any thread and read it back. The calls that tests count
 * (switching Wi-Fi on, opening settings, ping, screen-lock and adapter reads) bump atomic counters
 * before taking the lock. The login monitor never follows a login manager: once started, it
 * reports on the event loop that following failed, unless it is stopped before that report runs.
 */
#include "platform/fake/FakePlatform.h"

#include <boost/asio/post.hpp>

#include "core/EventLoop.h"
#include "platform/LoginMonitor.h"

namespace kesu {

using Guard = std::lock_guard<std::mutex>;

namespace {

// Reports only once per start(), asynchronously and on the loop, so a caller never sees its
// handler run from inside start().
class UnreachableLoginMonitor final : public LoginMonitor {
public:
    explicit UnreachableLoginMonitor(EventLoop& loop) : loop_(loop) {}
    void start(Handlers handlers) override {
        // The posted handler captures its own copy of the shared flag, not `this`, so it stays
        // valid after the monitor is destroyed; stop() before the handler runs suppresses the
        // report.
        boost::asio::post(loop_.context(), [alive = alive_, following = std::move(handlers.following)] {
            if (*alive && following) following(false, "no login manager");
        });
    }
    // No report is posted again, so the one from start() is the only one per start().
    void retry() override {}
    // Only clears the flag: a report already posted still runs, but it then does nothing.
    void stop() override { *alive_ = false; }

private:
    EventLoop& loop_;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace

std::unique_ptr<LoginMonitor> FakePlatform::loginMonitor(EventLoop& loop) {
    return std::make_unique<UnreachableLoginMonitor>(loop);
}

std::vector<NetworkService> FakePlatform::networkServices() {
    // The counter is atomic, so it is bumped outside the lock and every concurrent call is
    // counted.
    ++networkServicesCalls_;
    Guard g(lock_);
    return services_;
}

std::optional<std::vector<InterfaceAddress>> FakePlatform::interfaceAddresses() {
    Guard g(lock_);
    return addresses_;
}

std::string FakePlatform::localizedHostName() {
    Guard g(lock_);
    return hostName_;
}

std::string FakePlatform::wifiSsid() {
    Guard g(lock_);
    return ssid_;
}

bool FakePlatform::wifiPowerOn() {
    Guard g(lock_);
    return wifiPower_;
}

bool FakePlatform::switchWifiOn(std::string& error) {
    ++switchWifiOnCalls_;
    Guard g(lock_);
    // On failure `error` is filled and the power is left as it was; on success `error` is not
    // touched.
    if (!switchWifiOk_) {
        error = switchWifiError_;
        return false;
    }
    wifiPower_ = true;
    return true;
}

std::vector<std::string> FakePlatform::vpnScopedInterfaces() {
    Guard g(lock_);
    return vpn_;
}

std::optional<std::string> FakePlatform::firewallGlobalState() {
    Guard g(lock_);
    return firewall_;
}

std::optional<bool> FakePlatform::screenLocked() {
    ++screenLockedCalls_;
    Guard g(lock_);
    return screenLocked_;
}

std::vector<std::string> FakePlatform::runningApplicationNames() {
    Guard g(lock_);
    return apps_;
}

std::optional<std::string> FakePlatform::processList() {
    Guard g(lock_);
    return processList_;
}

std::string FakePlatform::hardwareModel() {
    Guard g(lock_);
    return model_;
}

std::optional<std::string> FakePlatform::cpuVendor() {
    Guard g(lock_);
    return vendor_;
}

bool FakePlatform::openNetworkSettings() {
    ++openNetworkSettingsCalls_;
    Guard g(lock_);
    return openSettingsOk_;
}

bool FakePlatform::ping(const std::string& ipv4, std::chrono::seconds) {
    ++pingCalls_;
    Guard g(lock_);
    // The address is recorded even when the answer is false; the time-out is ignored.
    lastPing_ = ipv4;
    return pingOk_;
}

// This replaces the whole list, while addAdapter appends to it, so calling it after addAdapter
// drops those adapters.
void FakePlatform::setNetworkServices(std::vector<NetworkService> services) {
    Guard g(lock_);
    services_ = std::move(services);
}

void FakePlatform::addAdapter(const std::string& displayName, const std::string& bsdName,
                              const std::string& hwAddress, const std::string& ip, const std::string& netmask) {
    Guard g(lock_);
    services_.push_back({displayName, bsdName, hwAddress});
    // With an empty `ip`, only the service is added and the address list is left as it was.
    if (!ip.empty()) {
        // If setInterfaceAddresses(nullopt) made the list unreadable, the first address given here
        // makes it readable again with just that one entry, marked up.
        if (!addresses_) addresses_.emplace();
        addresses_->push_back({bsdName, ip, netmask, true});
    }
}

void FakePlatform::setInterfaceAddresses(std::optional<std::vector<InterfaceAddress>> addresses) {
    Guard g(lock_);
    addresses_ = std::move(addresses);
}

void FakePlatform::setLocalizedHostName(std::string name) {
    Guard g(lock_);
    hostName_ = std::move(name);
}

void FakePlatform::setWifiSsid(std::string ssid) {
    Guard g(lock_);
    ssid_ = std::move(ssid);
}

void FakePlatform::setWifiPowerOn(bool on) {
    Guard g(lock_);
    wifiPower_ = on;
}

void FakePlatform::setSwitchWifiOnResult(bool ok, std::string error) {
    Guard g(lock_);
    switchWifiOk_ = ok;
    switchWifiError_ = std::move(error);
}

void FakePlatform::setVpnScopedInterfaces(std::vector<std::string> names) {
    Guard g(lock_);
    vpn_ = std::move(names);
}

void FakePlatform::setFirewallGlobalState(std::optional<std::string> state) {
    Guard g(lock_);
    firewall_ = std::move(state);
}

void FakePlatform::setScreenLocked(std::optional<bool> locked) {
    Guard g(lock_);
    screenLocked_ = locked;
}

void FakePlatform::setRunningApplicationNames(std::vector<std::string> names) {
    Guard g(lock_);
    apps_ = std::move(names);
}

void FakePlatform::setProcessList(std::optional<std::string> text) {
    Guard g(lock_);
    processList_ = std::move(text);
}

void FakePlatform::setHardwareModel(std::string model) {
    Guard g(lock_);
    model_ = std::move(model);
}

void FakePlatform::setCpuVendor(std::optional<std::string> vendor) {
    Guard g(lock_);
    vendor_ = std::move(vendor);
}

void FakePlatform::setOpenNetworkSettingsResult(bool ok) {
    Guard g(lock_);
    openSettingsOk_ = ok;
}

void FakePlatform::setPingResult(bool ok) {
    Guard g(lock_);
    pingOk_ = ok;
}

// lock_ is mutable, which lets this const reader lock it.
std::string FakePlatform::lastPingAddress() const {
    Guard g(lock_);
    return lastPing_;
}

}  // namespace kesu
