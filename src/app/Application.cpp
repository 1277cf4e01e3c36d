#include "app/Application.h"

#include "account/AccountService.h"
#include "account/DataGet.h"
#include "account/DataInstance.h"
#include "account/FileMonitor.h"
#include "app/HttpAliveCheck.h"
#include "app/ServiceManager.h"
#include "cloud/KPushReceiveEventHandler.h"
#include "connect/AllowWindow.h"
#include "connect/ConnectionArbiter.h"
#include "control/CommandContext.h"
#include "control/HttpService.h"
#include "core/EventLoop.h"
#include "discovery/SsdpDeviceManager.h"
#include "events/EventPublisher.h"
#include "preconnect/DeviceWaitForPreConnectManager.h"
#include "reports/DeviceReports.h"

namespace kesu {

Application::Application() = default;
Application::~Application() { stop(); }

void Application::start() {
    if (started_) return;
    started_ = true;
    loop_ = std::make_unique<EventLoop>();
    loop_->start();
    bus_ = std::make_unique<EventPublisher>();
    account_ = std::make_unique<AccountService>(dataInstance(), *bus_);
    arbiter_ = std::make_unique<ConnectionArbiter>();
    allowWindow_ = std::make_unique<AllowWindowAnswers>();
    push_ = std::make_unique<KPushReceiveEventHandler>(*bus_);
    commands_ = std::make_unique<CommandContext>(CommandContext{
        *loop_, *bus_, *account_, *arbiter_, *allowWindow_, *push_, SsdpDeviceManager::instance(),
        WlanDetectedDeviceCompare::instance(), DeviceWaitForPreConnectManager::instance(),
        ReportDevicesV2::instance()});
    controlServer_ = std::make_unique<HttpService>(*loop_, *commands_);
    controlServer_->startHttpService();
    // The account is read before discovery starts, so that the first announcement carries it.
    accountMonitor_ = std::make_unique<FileMonitor>(*loop_, *account_, FileMonitor::databaseFolder());
    accountMonitor_->startWithDeviceInfo();
    updateHistoryDevice();
    workers_ = std::make_unique<ServiceManager>(*loop_, *bus_, *arbiter_, *allowWindow_);
    workers_->start();
    watchdog_ = std::make_unique<HttpAliveCheck>(*loop_, *controlServer_);
}

void Application::stop() {
    if (!started_) return;
    started_ = false;
    if (watchdog_) watchdog_->stop();
    watchdog_.reset();
    if (workers_) workers_->stop();
    workers_.reset();
    accountMonitor_.reset();  // stops it
    if (controlServer_) controlServer_->stop();
    controlServer_.reset();
    if (loop_) loop_->stop();
    commands_.reset();
    push_.reset();
    allowWindow_.reset();
    arbiter_.reset();
    account_.reset();
    bus_.reset();
    loop_.reset();
}

}  // namespace kesu
