#include "connect/PcsuiteInterface.h"

#include <utility>

#include "core/ConnectCodes.h"
#include "connect/ConnectMessage.h"
#include "connect/ConnectReply.h"
#include "connect/SocketClient.h"
#include "connect/Step.h"
#include "connect/StepsTrace.h"
#include "core/Config.h"
#include "core/EventLoop.h"
#include "core/Json.h"
#include "core/Log.h"
#include "discovery/SsdpDeviceManager.h"

namespace kesu {

namespace {

std::atomic<EventLoop*> attemptLoop{nullptr};

// The exchange of `work` with ip's phone, on the loop that owns its link; the deadline bounds
// it, a cancel ends it through `stopRequested` and the link's end.
boost::asio::awaitable<ClientWorkAct::Outcome> exchange(std::shared_ptr<ClientWorkAct> work, std::string ip,
                                                        SocketClient::Clock::time_point deadline,
                                                        std::function<bool()> stopRequested) {
    auto outcome = ClientWorkAct::Outcome::NoAnswer;
    try {
        outcome = co_await work->ClientReqServer(static_cast<std::uint16_t>(Config::current().phoneTcpPort),
                                                 std::move(ip), deadline, std::move(stopRequested));
    } catch (const std::exception&) {
        outcome = ClientWorkAct::Outcome::NoAnswer;
    }
    co_return outcome;
}

}  // namespace

void PcsuiteInterface::setLoop(EventLoop* loop) { attemptLoop.store(loop); }

EventLoop* PcsuiteInterface::loop() { return attemptLoop.load(); }

boost::asio::awaitable<std::string> PcsuiteInterface::ActiveConnect(std::string stringId) {
    auto lease = connectionArbiter().tryAcquire(ConnectionArbiter::Kind::PcInitiated);
    if (!lease) {
        Log::mPrintlog("[ActiveConnect] another connection is in progress, " + stringId + " is answered busy \n");
        co_return stateBusyReply(JsonLayout::Compact);
    }
    co_return co_await ActiveConnect(std::move(stringId), std::move(lease));
}

boost::asio::awaitable<std::string> PcsuiteInterface::ActiveConnect(std::string stringId,
                                                                    ConnectionArbiter::Lease lease) {
    const Step& step = sharedStep();
    const Config& config = Config::current();
    const auto deadline = SocketClient::Clock::now() + config.activeConnectTimeout;
    Json reply = {{"error", 0}, {"error_message", ""}, {"connection_steps", ""}};
    StepsTrace steps(step);
    steps.record(step.WLAN_GET_CONNECT_STATE, Result::OK).begin(step.WLAN_FIND_DEVICES);
    auto finish = [&](int error, const std::string& key, const std::string& message) {
        reply["error"] = error;
        reply[key] = message;
        reply["connection_steps"] = steps.text();
        return json::compact(reply);
    };

    SsdpDevicePtr device;
    if (!SsdpDeviceManager::instance().ssdpDeviceMap.lookup(stringId, device) || !device) {
        const std::string text = "[ActiveConnect] address_ " + stringId + " find ssdp device error not find";
        Log::mPrintlog("[ActiveConnect] Error occur as: " + text + "\n");
        steps.end(step.WLAN_FIND_DEVICES, Result::FAILED);
        co_return finish(rawValue(ErrorCode::NOT_FOUND), "errir_message", text);
    }
    if (device->ip.empty() || device->ip.front().empty()) {
        // Known from an announcement that carried no usable sender address: nothing to dial.
        const std::string text = "[ActiveConnect] address_ " + stringId + " ssdp device has no address";
        Log::mPrintlog("[ActiveConnect] Error occur as: " + text + "\n");
        steps.end(step.WLAN_FIND_DEVICES, Result::FAILED);
        co_return finish(rawValue(ErrorCode::NOT_FOUND), "error_message", text);
    }
    lease.setDeviceType(device->deviceType);

    EventLoop* const loop = attemptLoop.load();
    if (loop == nullptr || !loop->running()) {
        Log::mPrintlog("[ActiveConnect] the service's event loop is not running, no link can be made \n");
        steps.end(step.WLAN_FIND_DEVICES, Result::OK).record(step.WLAN_CONNECT_SERVER, Result::FAILED);
        co_return finish(rawValue(ErrorCode::TIMEOUT), "error_message",
                      "[SSDP search] connect timeout or phone wake up pcsuite failed.");
    }
    const auto work = std::make_shared<ClientWorkAct>(std::make_shared<SocketClient>(loop->executor()));
    // A cancel shuts the attempt's link, which wakes it wherever it waits (connect, send or
    // answer); the lease forgets this when the attempt returns.
    lease.onCancel([loop, client = work->ClientShared] { loop->post([client] { client->disConnectServer(); }); });
    if (lease.cancelled()) {
        Log::mPrintlog("[ActiveConnect] cancel before initTcp \n");
        steps.end(step.WLAN_FIND_DEVICES, Result::CANCEL);
        co_return finish(rawValue(ErrorCode::CANCEL), "errir_message", "CANCEL");
    }
    steps.end(step.WLAN_FIND_DEVICES, Result::OK).begin(step.WLAN_CONNECT_SERVER);

    const std::string& ip = device->ip.front();
    Log::mPrintlog("[ActiveConnect] Enter the accept event waiting! \n");
    const auto outcome = co_await exchange(work, ip, deadline, lease.cancelledCheck());
    const auto disconnect = [&] { work->ClientDisConnServer(); };
    const bool cancelled = lease.cancelled();
    Log::mPrintlog(outcome == ClientWorkAct::Outcome::Answered || cancelled
                         ? "[ActiveConnect]accept event success \n"
                         : "[ActiveConnect]accept event timedOut \n");
    Log::mPrintlog("[ActiveConnect] Leave the accept event waiting! \n");

    if (outcome == ClientWorkAct::Outcome::ConnectFailed && !cancelled) {
        // The phone's port could not be reached: no answer can come, and the connect step
        // is reported as failed.
        disconnect();
        steps.end(step.WLAN_CONNECT_SERVER, Result::FAILED);
        Log::mPrintlog("[ActiveConnect] return_code_ " + std::to_string(rawValue(ConnectTag::TIMEOUT)) +
                         " , timeout \n");
        co_return finish(rawValue(ErrorCode::TIMEOUT), "error_message",
                      "[SSDP search] connect timeout or phone wake up pcsuite failed.");
    }
    steps.end(step.WLAN_CONNECT_SERVER, Result::OK).begin(step.WLAN_RECV_RESPONSE);

    if (cancelled) {
        Log::mPrintlog("[ActiveConnect] cancel before return code \n");
        disconnect();
        steps.end(step.WLAN_RECV_RESPONSE, Result::CANCEL);
        co_return finish(rawValue(ErrorCode::CANCEL), "errir_message", "CANCEL");
    }

    const std::string text = work->ClientShared->ServerMessageReceive();
    Log::mPrintlog("[TCP Positive Conn] " + text);
    const ConnectTag answer = classifyPhoneAnswer(text);
    const std::string code = std::to_string(rawValue(answer));
    disconnect();

    switch (answer) {
    case ConnectTag::PHONEAGREE:
        Log::mPrintlog("[ActiveConnect] phone is accepted the request, phone ip is : " + describeList(device->ip));
        steps.end(step.WLAN_RECV_RESPONSE, Result::OK);
        reply["data"] = ip;
        {
            const std::string result = finish(0, "error_message", "");
            Log::mPrintlog("connect success : " + result);
            co_return result;
        }
    case ConnectTag::BUSY:
        Log::mPrintlog("[ActiveConnect] return_code_ " + code + " , phone is busy \n");
        steps.end(step.WLAN_RECV_RESPONSE, Result::BUSY);
        co_return finish(rawValue(ErrorCode::STATE_BUSY), "error_message", "[SSDP search] phone is busy.");
    case ConnectTag::PHONEREJECT:
        Log::mPrintlog("[ActiveConnect] return_code_ " + code + " \n");
        steps.end(step.WLAN_RECV_RESPONSE, Result::REJECT);
        co_return finish(rawValue(ErrorCode::REJECT), "error_message", "[SSDP search] phone reject the connect.");
    default:
        Log::mPrintlog("[ActiveConnect] return_code_ " + code + " , timeout \n");
        steps.end(step.WLAN_RECV_RESPONSE, Result::TIMEOUT);
        co_return finish(rawValue(ErrorCode::TIMEOUT), "error_message",
                      "[SSDP search] connect timeout or phone wake up pcsuite failed.");
    }
}

boost::asio::awaitable<PcsuiteInterface::FreshRequest> PcsuiteInterface::requestOnFreshLink(
    std::string ip, SocketClient::Clock::time_point deadline, ConnectionArbiter::Lease& lease) {
    FreshRequest request;
    EventLoop* const loop = attemptLoop.load();
    if (loop == nullptr || !loop->running() || ip.empty()) co_return request;
    const auto work = std::make_shared<ClientWorkAct>(std::make_shared<SocketClient>(loop->executor()));
    lease.onCancel([loop, client = work->ClientShared] { loop->post([client] { client->disConnectServer(); }); });
    request.outcome = co_await exchange(work, std::move(ip), deadline, lease.cancelledCheck());
    lease.onCancel(nullptr);
    request.answer = work->ClientShared->ServerMessageReceive();
    work->ClientDisConnServer();
    co_return request;
}

}  // namespace kesu
