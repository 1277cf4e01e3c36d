/*
 * Keeps one SSDP socket manager per active adapter of kind Wi-Fi or Ethernet. It publishes network
 * events when adapters appear, change address or vanish. The public methods hop onto the event
 * loop with loop_.call, and all state is touched only there, apart from the first sockets opened
 * in the constructor. Each check compares a fresh adapter snapshot with netStatus, the previous
 * one. It rebuilds a socket after an address change, an interface rename or a silent own echo.
 * Rebuilds wait out a configurable pause on a per-kind timer in rebuilds_, which alive_ guards
 * against outliving the object.
 */
#include "discovery/KesuAdapterManager.h"

#include <boost/asio/steady_timer.hpp>
#include <chrono>

#include "account/DataInstance.h"
#include "core/Config.h"
#include "core/EventLoop.h"
#include "core/Json.h"
#include "core/Log.h"
#include "platform/SystemInfo.h"
#include "discovery/DeviceTable.h"
#include "discovery/SsdpMessage.h"
#include "events/EventPublisher.h"

namespace kesu {

namespace {

const std::string kWifi = "Wi-Fi";
const std::string kEthernet = "Ethernet";

// A caller's receiver is used as given. Otherwise each datagram goes to handleDatagram. The
// references captured here must outlive every socket that uses the receiver.
SsdpSocket::Receiver classifyInto(DeviceTable& devices, SystemInfo& system, const SharedDatabaseParam& account,
                                  SsdpSocket::Receiver receiver) {
    if (receiver) return receiver;
    return [&devices, &system, &account](std::string_view data, const std::string& host, std::uint16_t) {
        SsdpMessage::handleDatagram(data, host, devices, system.getLocalName(), account);
    };
}

}  // namespace

// A socket waiting out the rebuild pause before it opens again.
struct KesuAdapterManager::Rebuild {
    explicit Rebuild(boost::asio::io_context& io) : timer(io) {}
    boost::asio::steady_timer timer;
};

KesuAdapterManager::KesuAdapterManager(EventLoop& loop, EventPublisher& bus, DeviceTable& devices, SystemInfo& system,
                                       const SharedDatabaseParam& account, const Config& config,
                                       SsdpSocket::Receiver receiver)
    : loop_(loop),
      bus_(bus),
      devices_(devices),
      system_(system),
      account_(account),
      config_(config),
      receiver_(classifyInto(devices, system, account, std::move(receiver))) {
    // Nothing on the loop knows the monitor yet: the first sockets open here, on the
    // constructing thread.
    createSockets();
}

void KesuAdapterManager::publish(ServiceEvent event) { bus_.notifySubscribers(event); }

// alive_ is reset on the loop after shutdownNow, so a rebuild handler still queued sees its weak
// pointer expired and never touches the destroyed object.
KesuAdapterManager::~KesuAdapterManager() {
    loop_.call([this] {
        shutdownNow();
        alive_.reset();
    });
}

void KesuAdapterManager::createAdapterSocket() {
    loop_.call([this] { createSockets(); });
}

void KesuAdapterManager::checkNetWorkStatus() {
    loop_.call([this] { check(); });
}

void KesuAdapterManager::sendSsdp() {
    loop_.call([this] { announce(); });
}

void KesuAdapterManager::shutdown() {
    loop_.call([this] { shutdownNow(); });
}

bool KesuAdapterManager::isActive() {
    // value_or supplies the fallback when the loop call yields no value. The same holds for the
    // accessors below.
    return loop_.call([this] { return active_; }).value_or(false);
}

std::vector<std::string> KesuAdapterManager::socketInterfaces() {
    return loop_
        .call([this] {
            std::vector<std::string> names;
            for (const auto& entry : ssdpManager) names.push_back(entry.first);
            return names;
        })
        .value_or(std::vector<std::string>());
}

// The shared pointer keeps the manager alive for the caller even if a later check drops it from
// the map.
std::shared_ptr<SsdpSocketManager> KesuAdapterManager::managerFor(const std::string& interfaceName) {
    return loop_
        .call([this, &interfaceName] {
            const auto it = ssdpManager.find(interfaceName);
            return it == ssdpManager.end() ? nullptr : it->second;
        })
        .value_or(nullptr);
}

std::map<std::string, std::string> KesuAdapterManager::networkStatus() {
    return loop_.call([this] { return netStatus; }).value_or(std::map<std::string, std::string>());
}

// This one reads the system directly on the calling thread rather than through the loop.
bool KesuAdapterManager::isWiFiEnabled() { return system_.SsidWifiCondition(); }

// ---- On the loop ---------------------------------------------------------------------------

std::map<std::string, std::string> KesuAdapterManager::adapterSnapshot() {
    // The snapshot maps kind to address, and inUse maps kind to interface name. Names are merged
    // into interfaces_, so a kind that vanishes keeps its last name for the removal step.
    std::map<std::string, std::string> inUse;
    std::map<std::string, std::string> snapshot = system_.getNetworkCorrespondAddress(&inUse);
    for (auto& [kind, name] : inUse) interfaces_[kind] = std::move(name);
    return snapshot;
}

void KesuAdapterManager::createSockets() {
    const std::map<std::string, std::string> snapshot = adapterSnapshot();
    netStatus = snapshot;
    active_ = true;
    // The first "blocked socket" check comes a whole time-out after the start.
    devices_.markOwnEcho();
    Log::mPrintlog(" [netcard status] Currently network card status:" + json::pretty(Json(snapshot)));
    for (const auto& [kind, address] : snapshot) {
        if (kind != kWifi && kind != kEthernet) continue;
        // Only Wi-Fi and Ethernet get sockets. Other kinds are kept in netStatus and only reported
        // when they disappear.
        addSocket(kind, interfaces_[kind]);
    }
}

void KesuAdapterManager::check() {
    // 1. Wi-Fi power.
    const bool wifiOn = isWiFiEnabled();
    if (wifiOn != wifiSwitch) {
        // The flag flips only on a difference, so each power change publishes one event.
        wifiSwitch = !wifiSwitch;
        publish(wifiOn ? ServiceEvent::WifiOpen : ServiceEvent::WifiClose);
    }

    // 2. The current snapshot and the interface names of this moment.
    const std::map<std::string, std::string> current = adapterSnapshot();
    const std::map<std::string, std::string> previous = netStatus;
    // This is computed once per pass, so every unchanged adapter of a silent network is rebuilt in
    // the same pass.
    const bool echoTimedOut =
        devices_.ownEchoClock().now() - devices_.lastOwnEcho() > config_.ssdpSelfEchoTimeout;
    bool timedOut = false;

    // 3. Adapters added, readdressed, or silent.
    for (const auto& [kind, address] : current) {
        if (kind != kWifi && kind != kEthernet) continue;
        const std::string name = interfaces_[kind];
        const bool isWifi = kind == kWifi;
        const auto known = previous.find(kind);

        // A kind missing from the previous snapshot is new: it gets a socket and a connect event
        // after the general change event.
        if (known == previous.end()) {
            statusLine(current);
            Log::mPrintlog("[checkNetWorkStatus] adapter add \n");
            publish(ServiceEvent::NetworkChange);
            addSocket(kind, name);
            logInterface(kind, name);
            publish(isWifi ? ServiceEvent::WlanNetConnect : ServiceEvent::WiredNetConnect);
            continue;
        }

        // The same address means no event. At most one socket action applies, and the time-out
        // takes precedence over a rename.
        if (known->second == address) {
            // The time stamp is refreshed by any socket that hears the PC's own announcement,
            // so one adapter that still hears it keeps every socket as it is.
            if (echoTimedOut) {
                timedOut = true;
                statusLine(current);
                Log::mPrintlog(
                    "[checkNetWorkStatus] timeout 60s haven't found myself, ssdp socket maybe block, reinit socket "
                    "here \n");
                rebuildSocket(kind, name);
            } else {
                // The adapter of this kind now has another interface name (with the same
                // address): its socket must follow it, or it would stay on the old one.
                const auto socketName = socketInterface_.find(kind);
                if (socketName != socketInterface_.end() && !socketName->second.empty() &&
                    socketName->second != name) {
                    Log::mPrintlog("[checkNetWorkStatus] adapter " + kind + " moved from " + socketName->second +
                                     " to " + name + " \n");
                    // For example, if Wi-Fi keeps its address but moves from one interface name to
                    // another, the old manager is dropped and a socket opens on the new name.
                    rebuildSocket(kind, name);
                }
            }
            continue;
        }

        statusLine(current);
        Log::mPrintlog("[checkNetWorkStatus] ip is change \n");
        publish(ServiceEvent::NetworkChange);
        rebuildSocket(kind, name);
        const std::string& oldAddress = known->second;
        const ServiceEvent connect = isWifi ? ServiceEvent::WlanNetConnect : ServiceEvent::WiredNetConnect;
        const ServiceEvent disconnect = isWifi ? ServiceEvent::WlanNetDisconnect : ServiceEvent::WiredNetDisconnect;
        // From "" to an address publishes connect only. From an address to "" publishes disconnect
        // only. From one address to another publishes disconnect then connect.
        if (oldAddress.empty()) {
            publish(connect);
        } else if (address.empty()) {
            publish(disconnect);
        } else {
            publish(disconnect);
            publish(connect);
        }
    }

    // 4. A still-silent network rebuilds at most once per time-out, not on every check.
    if (timedOut) devices_.markOwnEcho();

    // 5. Adapters removed.
    for (const auto& [kind, address] : previous) {
        // Removal covers every kind, so a vanished kind other than Wi-Fi or Ethernet publishes
        // NetworkChange and logs, with no socket to drop.
        if (current.contains(kind)) continue;
        publish(ServiceEvent::NetworkChange);
        statusLine(current);
        Log::mPrintlog("[checkNetWorkStatus] adapter remove \n");
        if (kind == kWifi) {
            // removeSocket prefers the name the socket is actually on, which may differ from
            // interfaces_ after a move.
            const std::string name = removeSocket(kind, interfaces_[kind]);
            Log::mPrintlog("[checkNetWorkStatus] wifiName is " + name + "\n");
            publish(ServiceEvent::WlanNetDisconnect);
        } else if (kind == kEthernet) {
            const std::string name = removeSocket(kind, interfaces_[kind]);
            Log::mPrintlog("[checkNetWorkStatus] ethernetName is " + name + " \n");
            publish(ServiceEvent::WiredNetDisconnect);
        }
    }

    // 6.
    netStatus = current;
}

void KesuAdapterManager::announce() {
    for (const auto& entry : ssdpManager) announceOn(*entry.second);
}

void KesuAdapterManager::announceOn(SsdpSocketManager& manager) {
    manager.sendResponseData(system_.getLocalName(), system_.getMacAddress(), account_.get(&databaseParam::Phone),
                             account_.get(&databaseParam::openid), SsdpMessage::pcServiceRecord());
}

void KesuAdapterManager::shutdownNow() {
    for (const auto& entry : rebuilds_) entry.second->timer.cancel();
    rebuilds_.clear();
    // The map is emptied before any socket is deleted, so nothing iterating ssdpManager meets a
    // half-closed manager. wifiSwitch returns to false, so a later check publishes WifiOpen again
    // when Wi-Fi is on.
    const auto managers = std::exchange(ssdpManager, {});
    netStatus.clear();
    socketInterface_.clear();
    wifiSwitch = false;
    active_ = false;
    for (const auto& entry : managers) entry.second->deleteSocket();
}

void KesuAdapterManager::addSocket(const std::string& kind, const std::string& interfaceName) {
    // The new socket is created and placed in the map before any manager it replaces is deleted.
    auto manager = std::make_shared<SsdpSocketManager>(loop_, config_, receiver_);
    manager->createSocket(interfaceName);
    const std::shared_ptr<SsdpSocketManager> replaced = std::exchange(ssdpManager[interfaceName], manager);
    socketInterface_[kind] = interfaceName;
    if (replaced) replaced->deleteSocket();
}

void KesuAdapterManager::rebuildSocket(const std::string& kind, const std::string& interfaceName) {
    cancelRebuild(kind);
    // If the kind's socket sits on another interface, that manager goes entirely. A manager on the
    // target interface only loses its socket and stays in the map until reopen replaces it.
    if (auto it = socketInterface_.find(kind); it != socketInterface_.end() && it->second != interfaceName) {
        dropManager(it->second);
    }
    if (auto it = ssdpManager.find(interfaceName); it != ssdpManager.end()) it->second->deleteSocket();
    // From now on this kind's socket belongs on `interfaceName`, also during the pause.
    socketInterface_[kind] = interfaceName;

    const auto pause = config_.ssdpRebuildPause;
    // A zero or negative pause reopens at once, with no timer.
    if (pause <= std::chrono::milliseconds::zero()) {
        reopen(kind, interfaceName);
        return;
    }
    // The Rebuild object is shared with the handler. The handler compares it with rebuilds_[kind]
    // to tell whether a later rebuild, cancelRebuild or shutdown superseded it.
    auto rebuild = std::make_shared<Rebuild>(loop_.context());
    rebuilds_[kind] = rebuild;
    rebuild->timer.expires_after(pause);
    rebuild->timer.async_wait([this, alive = std::weak_ptr<int>(alive_), rebuild, kind,
                               interfaceName](const boost::system::error_code& error) {
        // The error is set when cancelRebuild or shutdownNow cancelled the timer.
        if (error || alive.expired()) return;
        const auto it = rebuilds_.find(kind);
        if (it == rebuilds_.end() || it->second != rebuild) return;  // superseded or dropped
        rebuilds_.erase(it);
        reopen(kind, interfaceName);
        // The pass that asked for the rebuild announced without this socket.
        if (auto manager = ssdpManager.find(interfaceName); manager != ssdpManager.end()) announceOn(*manager->second);
    });
}

void KesuAdapterManager::reopen(const std::string& kind, const std::string& interfaceName) {
    addSocket(kind, interfaceName);
    logInterface(kind, interfaceName);
}

void KesuAdapterManager::cancelRebuild(const std::string& kind) {
    // Cancelling the timer alone would still run the handler with an error. Erasing the entry also
    // defeats a handler that was already queued.
    if (auto it = rebuilds_.find(kind); it != rebuilds_.end()) {
        it->second->timer.cancel();
        rebuilds_.erase(it);
    }
}

// This cancels a pending rebuild and forgets the kind. It returns the interface name whose manager
// was dropped, or the fallback when the kind had none.
std::string KesuAdapterManager::removeSocket(const std::string& kind, const std::string& fallbackName) {
    cancelRebuild(kind);
    std::string name = fallbackName;
    if (auto it = socketInterface_.find(kind); it != socketInterface_.end()) {
        name = it->second;
        socketInterface_.erase(it);
    }
    dropManager(name);
    return name;
}

// The entry is erased before deleteSocket, so the map never holds a manager whose socket is
// closing.
void KesuAdapterManager::dropManager(const std::string& interfaceName) {
    if (auto it = ssdpManager.find(interfaceName); it != ssdpManager.end()) {
        const std::shared_ptr<SsdpSocketManager> manager = std::move(it->second);
        ssdpManager.erase(it);
        manager->deleteSocket();
    }
}

void KesuAdapterManager::logInterface(const std::string& kind, const std::string& interfaceName) {
    if (kind == kWifi) {
        Log::mPrintlog("[checkNetWorkStatus] wifiName is " + interfaceName + " \n");
    } else {
        Log::mPrintlog("[checkNetWorkStatus] ethernetName is " + interfaceName + " \n");
    }
}

void KesuAdapterManager::statusLine(const std::map<std::string, std::string>& snapshot) {
    Log::mPrintlog("[checkNetWorkStatus] Currently netcard status: " + json::compact(Json(snapshot)));
}

}  // namespace kesu
