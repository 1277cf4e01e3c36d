/*
 * Subscribes to seven system events; for each handled event it posts a status notice to the PC
 * suite and then, if the PC suite reports a phone or pad connected, sends a telemetry record of
 * the link change. Both steps run in order within one coroutine. Each step checks handles() first
 * and talks to the PC suite through PcsuiteClient, using config_.
 */
#include "reports/SystemEventSubscriber.h"

#include "core/Json.h"
#include "core/Endpoints.h"
#include "core/Log.h"
#include "pcsuite/PcsuiteClient.h"

namespace kesu {

SystemEventSubscriber::SystemEventSubscriber(EventLoop& loop, const Config& config)
    : IEventSubscriber(loop, {ServiceEvent::WifiOpen, ServiceEvent::LogOn, ServiceEvent::LogOut,
                              ServiceEvent::WlanNetConnect, ServiceEvent::WlanNetDisconnect,
                              ServiceEvent::WiredNetDisconnect, ServiceEvent::WiredNetConnect}),
      config_(config) {}

boost::asio::awaitable<void> SystemEventSubscriber::handle(ServiceEvent event) {
    // The notice is awaited before the connectivity queries start, so the two never overlap for
    // one event.
    co_await systemEventNotifyHandle(event);
    co_await networkChangeDuringConnectionHandle(event);
}

boost::asio::awaitable<void> SystemEventSubscriber::systemEventNotifyHandle(ServiceEvent event) {
    if (!handles(event)) co_return;
    Json body = Json::object();
    // Log-off reuses the "LogOn" event name with status 0; every other event leaves the body an
    // empty object, which is still posted.
    if (event == ServiceEvent::LogOn) body = {{"event", "LogOn"}, {"status", 1}};
    else if (event == ServiceEvent::LogOut) body = {{"event", "LogOn"}, {"status", 0}};
    else if (event == ServiceEvent::WifiOpen) body = {{"event", "wifi"}, {"status", 1}};
    std::string text = json::compact(body);
    std::string url = Endpoints::pcsuiteHttpServerNotifySystemEventUrl(config_);
    std::string method = "POST";
    co_await PcsuiteClient::httpMsgSendAsync(config_, std::move(text), std::move(url), std::move(method));
}

boost::asio::awaitable<void> SystemEventSubscriber::networkChangeDuringConnectionHandle(ServiceEvent event) {
    if (!handles(event)) co_return;
    std::string phone = "phone";
    std::string pad = "pad";
    // The pad is asked only when the phone is connectable; a phone that is not connectable already
    // means a device is connected, and the record goes out.
    const PcsuiteClient::Connectable phoneAnswer =
        co_await PcsuiteClient::isDeviceConnectableAsync(config_, std::move(phone));
    bool free = phoneAnswer.connectable;
    if (free) {
        const PcsuiteClient::Connectable padAnswer =
            co_await PcsuiteClient::isDeviceConnectableAsync(config_, std::move(pad));
        free = padAnswer.connectable;
    }
    if (free) {
        Log::mPrintlog("[networkChangeDuringConnectionHandle] Current pc haven't connected device \n");
        co_return;
    }
    int netType = 0, state = 0;
    // Example: WiredNetDisconnect gives net_type 4 and state 2; log-on, log-off and Wi-Fi events
    // fall to the else and send no record.
    if (event == ServiceEvent::WlanNetDisconnect) netType = 1, state = 2;
    else if (event == ServiceEvent::WlanNetConnect) netType = 1, state = 1;
    else if (event == ServiceEvent::WiredNetDisconnect) netType = 4, state = 2;
    else if (event == ServiceEvent::WiredNetConnect) netType = 4, state = 1;
    else co_return;
    const Json record = {{"type", 1}, {"eventId", "W688|10308"}, {"params", {{"net_type", netType}, {"state", state}}}};
    // The record is sent as the only element of a JSON array.
    std::string buryPointStr = "[" + json::pretty(record) + "]";
    Log::mPrintlog("[networkChangeDuringConnectionHandle] sendBuryPoint buryPointStr is: " + buryPointStr + " \n");
    if (co_await PcsuiteClient::sendBuryPointAsync(config_, std::move(buryPointStr)))
        Log::mPrintlog("[networkChangeDuringConnectionHandle] sendBuryPoint success \n");
}

}  // namespace kesu
