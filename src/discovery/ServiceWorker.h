// The discovery start-up: the adapter monitor and its sockets on the service's event loop,
// one adapter check and announcement pass at once and then every announce period, and an
// extra pass within moments of the kernel reporting a link or address change.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>

namespace kesu {

class EventLoop;
class EventPublisher;
class KesuAdapterManager;
class LinkChangeListener;
class PeriodicTimer;
class DeviceTable;
struct Config;
class SharedDatabaseParam;
class SystemInfo;

class ServiceWorker {
public:
    // Runs on `loop`, publishes the network events on `bus`, classifies into `devices`, reads
    // the adapters through `system` and announces the account `account` holds, with the
    // period, ports and time-outs of `config`; all six must outlive the worker.
    ServiceWorker(EventLoop& loop, EventPublisher& bus, DeviceTable& devices, SystemInfo& system,
                  const SharedDatabaseParam& account, const Config& config);
    ~ServiceWorker();  // stop()
    ServiceWorker(const ServiceWorker&) = delete;
    ServiceWorker& operator=(const ServiceWorker&) = delete;

    // ssdpInit(). A second start while running does nothing.
    void start();
    // Ends the passes at once (also during a socket rebuild pause) and closes the discovery
    // sockets; no pass runs once it returned. A later start() opens them afresh.
    void stop();
    bool isRunning() const { return running_.load(); }

    // The adapter monitor opens the first sockets (on the calling thread), then the passes
    // and the change listener start on the loop.
    void ssdpInit();

    // One adapter check and announcement pass at once, which also restarts the period;
    // nothing when not running. Loop only.
    void passNow();

    // The adapter monitor while running, else null (for the service's own checks and tests).
    KesuAdapterManager* adapters() const { return adapters_.get(); }

private:
    void ssdpInitLocked();
    void pass();

    EventLoop& loop_;
    EventPublisher& bus_;
    DeviceTable& devices_;
    SystemInfo& system_;
    const SharedDatabaseParam& account_;
    const Config& config_;
    std::mutex lifecycle_;  // serialises start and stop
    std::atomic<bool> running_{false};
    std::unique_ptr<KesuAdapterManager> adapters_;
    std::unique_ptr<PeriodicTimer> passes_;
    std::unique_ptr<LinkChangeListener> changes_;
};

}  // namespace kesu
