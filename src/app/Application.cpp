/*
 * Builds the service's parts in start() and tears them down in stop(), which is guarded by
 * started_ so each runs at most once per start. The account record is one object: the account
 * service, the connect center, the workers and the monitor all refer to it. start() builds the
 * parts over the event loop, the bus and the config; stop() reverses the order, so nothing is
 * destroyed while a part that refers to it still runs.
 */
#include "app/Application.h"

#include "account/AccountService.h"
#include "account/DataGet.h"
#include "account/FileMonitor.h"
#include "app/HttpAliveCheck.h"
#include "app/ServiceManager.h"
#include "cloud/ConnectCenterRequest.h"
#include "cloud/KPushReceiveEventHandler.h"
#include "connect/AllowWindow.h"
#include "connect/ConnectionArbiter.h"
#include "control/CommandContext.h"
#include "control/HttpService.h"
#include "core/Config.h"
#include "core/EventLoop.h"
#include "events/EventPublisher.h"

namespace kesu {

Application::Application(SystemInfo& system, const Config& config) : system_(system), config_(config) {}
// stop() does nothing unless start() ran, so destroying an application that never started is
// harmless.
Application::~Application() { stop(); }

void Application::start() {
    // A second start() returns here without building anything twice.
    if (started_) return;
    started_ = true;
    loop_ = std::make_unique<EventLoop>();
    // The loop runs before any part is built, because every later part takes it by reference.
    loop_->start();
    bus_ = std::make_unique<EventPublisher>();
    account_ = std::make_unique<AccountService>(accountRecord_, *bus_, config_);
    connectCenter_ = std::make_unique<ConnectCenterRequest>(accountRecord_, config_);
    arbiter_ = std::make_unique<ConnectionArbiter>();
    allowWindow_ = std::make_unique<AllowWindowAnswers>(config_);
    // The tables and reporters before the control server: the commands reach them.
    workers_ = std::make_unique<ServiceManager>(*loop_, *bus_, *arbiter_, *allowWindow_, *connectCenter_, system_,
                                                accountRecord_, config_);
    push_ = std::make_unique<KPushReceiveEventHandler>(*bus_, workers_->scheduler(), *connectCenter_);
    commands_ = std::make_unique<CommandContext>(CommandContext{
        *loop_, *bus_, *account_, *arbiter_, *allowWindow_, *push_, *connectCenter_, workers_->devices(),
        workers_->lanReport(), workers_->registry(), workers_->scheduler(), workers_->preconnectReport(), system_,
        config_});
    controlServer_ = std::make_unique<HttpService>(*loop_, *commands_);
    controlServer_->startHttpService();
    // The account is read before discovery starts, so that the first announcement carries it.
    accountMonitor_ = std::make_unique<FileMonitor>(*loop_, *account_, FileMonitor::databaseFolder(), config_);
    // The monitor's first pass runs at once, so the account record may already be filled when the
    // workers start below.
    accountMonitor_->startWithDeviceInfo();
    updateHistoryDevice(accountRecord_);
    workers_->start();
    // The watchdog comes last, so its first HeartBeat finds the control server already started.
    watchdog_ = std::make_unique<HttpAliveCheck>(*loop_, *controlServer_, config_);
}

void Application::stop() {
    if (!started_) return;
    started_ = false;
    // The watchdog goes first, so it cannot restart the control server stopped further down.
    if (watchdog_) watchdog_->stop();
    watchdog_.reset();
    if (workers_) workers_->stop();
    accountMonitor_.reset();  // stops it
    if (controlServer_) controlServer_->stop();
    controlServer_.reset();  // waits for the commands still running, which reach the workers' tables
    push_.reset();           // it runs pre-connections through the workers' scheduler
    workers_.reset();
    // The loop stops only after every part that runs on it (monitor, control server, push handler,
    // workers) has been reset.
    if (loop_) loop_->stop();
    commands_.reset();
    allowWindow_.reset();
    arbiter_.reset();
    connectCenter_.reset();
    account_.reset();
    bus_.reset();
    loop_.reset();
}

}  // namespace kesu
