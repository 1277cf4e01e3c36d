#include "app/Application.h"

#include "account/DataGet.h"
#include "account/FileMonitor.h"
#include "app/HttpAliveCheck.h"
#include "app/ServiceManager.h"
#include "control/HttpService.h"
#include "core/EventLoop.h"

namespace kesu {

Application::Application() = default;
Application::~Application() { stop(); }

void Application::start() {
    if (started_) return;
    started_ = true;
    loop_ = std::make_unique<EventLoop>();
    loop_->start();
    // The tables and reporters first: the control commands reach them.
    workers_ = std::make_unique<ServiceManager>(*loop_);
    controlServer_ = std::make_unique<HttpService>(*loop_, workers_->commandServices());
    controlServer_->startHttpService();
    // The account is read before discovery starts, so that the first announcement carries it.
    fileMonitorStart(*loop_);
    updateHistoryDevice();
    workers_->start();
    watchdog_ = std::make_unique<HttpAliveCheck>(*loop_, *controlServer_);
}

void Application::stop() {
    if (!started_) return;
    started_ = false;
    if (watchdog_) watchdog_->stop();
    watchdog_.reset();
    if (workers_) workers_->stop();
    fileMonitorStop();
    if (controlServer_) controlServer_->stop();
    controlServer_.reset();  // waits for the commands still running, which reach the workers' tables
    workers_.reset();
    if (loop_) loop_->stop();
    loop_.reset();
}

}  // namespace kesu
