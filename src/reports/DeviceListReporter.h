// The two device lists pushed to the PC suite: the LAN list (LanListReporter) and the
// pre-connect list (PreconnectListReporter), and the throttled, coalescing send they share.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <memory>
#include <string>

#include "core/ChangeSignal.h"
#include "discovery/DeviceTable.h"
#include "preconnect/PreconnectRegistry.h"

namespace kesu {

struct Config;
class EventLoop;
class SystemInfo;

// One reporter: notify() asks for the list to be sent; reportDelay later (a timer on the
// loop), at least reportThrottle after the start of its previous send, and when the PC
// suite's application runs, the list is built on the loop's worker pool and posted from the
// loop. Changes
// that arrive before the list is built ride along with that send (never queued twice); a
// change that arrives while a built list is being posted leaves exactly one follow-up send,
// so the PC suite always ends up with the current list. No thread of its own.
class DeviceListReporter {
public:
    // The application whose presence the reports depend on.
    static inline const std::string pcsuiteAppName = "kesu办公套件";

    virtual ~DeviceListReporter();  // stop()
    DeviceListReporter(const DeviceListReporter&) = delete;
    DeviceListReporter& operator=(const DeviceListReporter&) = delete;

    // Reports on `loop` from now on (again after stop()).
    void start(EventLoop& loop);
    // Any thread, never blocks for long; does nothing unless started. The target URL is
    // taken from the configuration now.
    void notify();
    // One send without delay or throttle, a coroutine on `loop`: the network and application
    // tests and the list (on the pool), then the post. True when the list was posted and the
    // PC suite answered.
    boost::asio::awaitable<bool> send(EventLoop& loop, std::string url);

    // Drops a report that is waiting and waits for a post in progress to finish. Later
    // notify() calls work as before.
    void cancel();
    // cancel(), and notify() does nothing until the next start().
    void stop();
    // Waits until no report is waiting or being sent; false at the time-out.
    bool waitIdle(std::chrono::milliseconds timeout);

protected:
    // The network and application tests ask `system`, which must outlive the reporter; the
    // pause after a change and the least time between two lists are `config`'s.
    DeviceListReporter(SystemInfo& system, const Config& config);

    SystemInfo& system_;
    const Config& config_;

    // The URL the list goes to (at `config_`'s PC suite).
    virtual std::string reportUrl() const = 0;
    // Checks of this kind of list made before the application test; false skips the send.
    virtual bool mayReport() { return true; }
    // The list as a JSON array text: "[" + element texts joined by ", " + "]".
    virtual std::string buildBody() = 0;
    // After the post (logging).
    virtual void afterPost(const std::string& /*body*/) {}

private:
    struct Core;
    std::shared_ptr<Core> core_;
};

// The devices heard on the LAN, posted to "/SSDPQueryAll". It listens to the device table:
// a change that matters to the list (listChanged) asks for a send.
class LanListReporter final : public DeviceListReporter {
public:
    LanListReporter(DeviceTable& table, SystemInfo& system, const Config& config);
    ~LanListReporter() override;

    // A device is new or gone, or its account, guide, openId or isOpenIdSame changed (name,
    // addresses, type and time alone do not count).
    static bool listChanged(const DeviceTableChange& change);

protected:
    std::string reportUrl() const override;
    // Needs an Ethernet adapter or Wi-Fi switched on.
    bool mayReport() override;
    std::string buildBody() override;

private:
    DeviceTable& table_;
    ChangeSignal<DeviceTableChange>::Connection listening_;
};

// The devices waiting for (or holding) a pre-connection, posted to
// "/RH2RF_PUSH_GATT_CLIENT_LIST". It listens to the registry: a merged cloud list, a
// pre-connection held or given up and a held link that ended ask for a send (listChanged).
class PreconnectListReporter final : public DeviceListReporter {
public:
    PreconnectListReporter(PreconnectRegistry& registry, const Config& config);
    ~PreconnectListReporter() override;

    static bool listChanged(const RegistryChange& change);

protected:
    std::string reportUrl() const override;
    std::string buildBody() override;
    void afterPost(const std::string& body) override;

private:
    PreconnectRegistry& registry_;
    ChangeSignal<RegistryChange>::Connection listening_;
};

}  // namespace kesu
