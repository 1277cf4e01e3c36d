/*
 * Runs one connection attempt to a pre-connected device and returns the JSON reply string. start
 * looks up the device's entry in the registry and drops frames queued before the attempt. It then
 * sends the connection request through a PhoneExchange on the held link and reads the phone's
 * first answer, which wlanDataParser and answerReply turn into the reply. A build or send failure,
 * or a failed or cancelled answer wait, goes once through fallback, which asks for a fresh link to
 * the device's address and classifies that answer with the default order. Each phase begins and
 * ends a step in the StepsTrace, whose text goes into every reply, and the lease is checked for a
 * cancel between phases.
 */
#include "preconnect/ConnectFlow.h"

#include <boost/asio/this_coro.hpp>

#include "connect/ConnectMessage.h"
#include "connect/PcsuiteInterface.h"
#include "connect/PhoneFrame.h"
#include "connect/Step.h"
#include "core/Config.h"
#include "core/ConnectCodes.h"
#include "core/EventLoop.h"
#include "core/Log.h"
#include "preconnect/DeviceWaitForPreConnect.h"
#include "preconnect/FarawayDevice.h"

namespace kesu {

namespace {

// Writes the statistic marker for phase `node` of the attempt on device `id`; start emits nodes 0
// to 3 as its phases pass, and answerReply emits node 4 on an acceptance over the held link.
void speedMarker(const std::string& method, int node, const std::string& id) {
    Log::mPrintlog("[ConnectFlow::" + method + "] $$[Statistical][connectionspeed][wlan][node" + std::to_string(node) +
                   "][" + id + "]$$");
}

}  // namespace

ConnectFlow::ConnectFlow(ConnectionArbiter::Lease& lease, PreconnectRegistry& registry)
    : lease_(lease), registry_(registry) {}

std::string ConnectFlow::buildResult(int error, const std::string& errorMsg, const std::string& connectSteps,
                                     const std::string& data) {
    // The step text goes in as a string field, not as nested JSON; `data` stays empty unless a
    // caller passes the device's address or the reject code.
    return json::compact(
        Json{{"error", error}, {"error_message", errorMsg}, {"data", data}, {"connection_steps", connectSteps}});
}

std::string ConnectFlow::cancelled(const StepsTrace& connectSteps) const {
    Log::mPrintlog("[ConnectFlow::start] the connection was cancelled");
    return buildResult(rawValue(ErrorCode::CANCEL), "CANCEL", connectSteps.text());
}

// On failure pDeviceWaitForPreConnect keeps its earlier value; only a found entry whose
// pre-connection is still up becomes the flow's device.
bool ConnectFlow::findPreconnectDevice(const std::string& id, StepsTrace& connectSteps) {
    const Step& step = sharedStep();
    Log::mPrintlog("[ConnectFlow::findPreconnectDevice] Find preconnect device by deviceId: " + id);
    PreconnectRegistry::Entry device;
    // The lookup can succeed and still leave an empty entry, so both must hold.
    const bool found = registry_.lookupDevices(id, device) && device;
    connectSteps.begin(step.OS4_WLAN_FIND_DEVICES);
    // Both failure cases end the same step as FAILED, so the trace does not tell a missing device
    // from one whose pre-connection is down.
    if (!found) {
        Log::mPrintlog("[ConnectFlow::findPreconnectDevice] Preconnect device not find!");
        connectSteps.end(step.OS4_WLAN_FIND_DEVICES, Result::FAILED);
        return false;
    }
    if (!device->getIsConnected()) {
        Log::mPrintlog("[ConnectFlow::findPreconnectDevice] device is not preconnect!");
        connectSteps.end(step.OS4_WLAN_FIND_DEVICES, Result::FAILED);
        return false;
    }
    pDeviceWaitForPreConnect = device;
    connectSteps.end(step.OS4_WLAN_FIND_DEVICES, Result::OK);
    Log::mPrintlog("[ConnectFlow::findPreconnectDevice] preconnect device find, deviceId is: " +
                   device->getDeviceId());
    return true;
}

// Returns false when building or framing throws; bufSend is only assigned once the frame is built.
bool ConnectFlow::wlanBuildSendData(Bytes& bufSend, const std::string& autoConnectType) const {
    try {
        Json request = connectRequestBody(registry_.system(), registry_.account());
        // extra_info is a JSON text, so the phone receives it as an escaped string inside the
        // request rather than as a nested object.
        request["extra_info"] = json::compact(Json{{"isAutoConnect", autoConnectType}});
        const std::string text = request.dump();
        bufSend = buildPhoneFrame(text);
        Log::mPrintlog("[ConnectFlow::wlanBuildSendData] [INTERACTION][CONNSERVER_TO_MOBILEPHONE] ConnectFlow wlan send "
                       "connect data, vaildJson count: " +
                       std::to_string(text.size()) + ", vaildJson: " + text + " \n");
        return true;
    } catch (const std::exception& e) {
        Log::mPrintlog(std::string("[ConnectFlow::wlanBuildSendData] Error occur as: ") + e.what());
        return false;
    }
}

boost::asio::awaitable<bool> ConnectFlow::wlanSendConnectMsg(PhoneExchange& exchange,
                                                             PhoneExchange::Clock::time_point deadline,
                                                             const Bytes& data, StepsTrace& connectSteps) {
    const Step& step = sharedStep();
    connectSteps.begin(step.OS4_WLAN_SEND_REQUEST);
    bool sent = false;
    try {
        std::string error;
        // Only Outcome::Done counts as sent; any other outcome, or a thrown exception, leaves
        // `sent` false.
        sent = co_await exchange.send(data, deadline, error) == PhoneExchange::Outcome::Done;
    } catch (const std::exception& e) {
        Log::mPrintlog(std::string("[ConnectFlow::wlanSendConnectMsg] send failed: ") + e.what());
    }
    if (!sent) {
        // A failed send marks the pre-connection for ending; setIsDisconnectNow then shuts the
        // held link, which ends its reader.
        if (pDeviceWaitForPreConnect) pDeviceWaitForPreConnect->setIsDisconnectNow(true);
        connectSteps.end(step.OS4_WLAN_SEND_REQUEST, Result::FAILED);
        co_return false;
    }
    connectSteps.end(step.OS4_WLAN_SEND_REQUEST, Result::OK);
    co_return true;
}

boost::asio::awaitable<bool> ConnectFlow::wlanRecvConnectMsg(PhoneExchange& exchange,
                                                             PhoneExchange::Clock::time_point deadline, Bytes& data,
                                                             StepsTrace& connectSteps) {
    const Step& step = sharedStep();
    connectSteps.begin(step.OS4_WLAN_RECV_RESPONSE);
    // Done, Cancelled and every other outcome each end the step with their own result.
    const auto outcome = co_await exchange.receive(data, deadline);
    if (outcome == PhoneExchange::Outcome::Done) {
        connectSteps.end(step.OS4_WLAN_RECV_RESPONSE, Result::OK);
        co_return true;
    }
    if (outcome == PhoneExchange::Outcome::Cancelled) {
        // The user's cancel ended the wait: the link itself is still good and stays held.
        connectSteps.end(step.OS4_WLAN_RECV_RESPONSE, Result::CANCEL);
        co_return false;
    }
    // A link that stays silent this long is no longer trusted: the pre-connection is ended
    // and made anew.
    if (pDeviceWaitForPreConnect && pDeviceWaitForPreConnect->getIsConnected())
        pDeviceWaitForPreConnect->setIsDisconnectNow(true);
    connectSteps.end(step.OS4_WLAN_RECV_RESPONSE, Result::FAILED);
    co_return false;
}

int ConnectFlow::wlanDataParser(const Bytes& data) {
    // A frame no longer than its header carries no answer and gives -1, which answerReply treats
    // as unreadable.
    if (data.size() <= kPhoneFrameHeaderSize) return -1;
    const auto text = phoneAnswerText(data);
    if (!text) return -1;
    Log::mPrintlog("[ConnectFlow::wlanDataParser] wlan recv from phone server: " + *text);
    // BusyFirst is the order for answers on the held link; retryWlanConnect classifies a fresh
    // link's answer with the default order.
    return rawValue(classifyPhoneAnswer(*text, AnswerOrder::BusyFirst));
}

boost::asio::awaitable<int> ConnectFlow::retryWlanConnect(StepsTrace& connectSteps) {
    const Step& step = sharedStep();
    // One deadline, taken from the fallback timeout, is given to the whole fresh-link request.
    const auto deadline = PhoneLink::Clock::now() + registry_.config().connectFlowFallbackTimeout;
    // With no device entry the fresh-link request gets an empty address.
    const std::string ip = pDeviceWaitForPreConnect ? pDeviceWaitForPreConnect->getWlanDeviceIp() : std::string();
    Log::mPrintlog("[ConnectFlow::retryWlanConnect] Enter the accept event waiting! \n");
    const auto fresh = co_await PcsuiteInterface::requestOnFreshLink(ip, deadline, lease_, registry_.system(),
                                                                        registry_.account(), registry_.config());
    Log::mPrintlog(fresh.answered ? "[ConnectFlow::retryWlanConnect]accept event success \n"
                                  : "[ConnectFlow::retryWlanConnect]accept event timedOut \n");
    Log::mPrintlog("[ConnectFlow::retryWlanConnect] Leave the accept event waiting! \n");
    // A phone port that could not be reached is a failed step, not a made link.
    connectSteps.record(step.WLAN_CONNECT_SERVER, fresh.linked ? Result::OK : Result::FAILED).begin(step.WLAN_RECV_RESPONSE);
    Log::mPrintlog("[ConnectFlow::retryWlanConnect] " + fresh.answer);
    // The answer is classified even when no link was made; fallback's answerReply then ends the
    // WLAN_RECV_RESPONSE step begun above, with TIMEOUT for any code but 1, 2 or 11.
    const int code = rawValue(classifyPhoneAnswer(fresh.answer));
    Log::mPrintlog("[ConnectFlow::retryWlanConnect] retry wlan connect, return code is " + std::to_string(code) +
                   ", 1 is success, other is failed\n");
    co_return code;
}

boost::asio::awaitable<std::string> ConnectFlow::fallback(StepsTrace& connectSteps) {
    const Step& step = sharedStep();
    if (lease_.cancelled()) co_return cancelled(connectSteps);  // no fresh link for a cancelled request
    Log::mPrintlog("[ConnectFlow::start] retry wlan connect ...");
    const int code = co_await retryWlanConnect(connectSteps);
    // An empty heldLinkId makes an acceptance return the device's address as it is, without
    // requiring it to be non-empty.
    co_return answerReply(code, step.WLAN_RECV_RESPONSE, Result::TIMEOUT, connectSteps, {});
}

// Each case ends answerStep exactly once. Traces: code 2 ends it REJECT and returns REJECT with
// data "3"; code 1 with a non-empty heldLinkId and an empty address returns REJECT "Wlan ip is
// null"; code 7 ends it with `unreadable` and returns UNKNOWN.
std::string ConnectFlow::answerReply(int code, const StepStruct& answerStep, Result unreadable,
                                     StepsTrace& connectSteps, const std::string& heldLinkId) {
    switch (code) {
    case 11:
        connectSteps.end(answerStep, Result::BUSY);
        return buildResult(rawValue(ErrorCode::STATE_BUSY), "phone is busy", connectSteps.text());
    case 2:
        connectSteps.end(answerStep, Result::REJECT);
        return buildResult(rawValue(ErrorCode::REJECT), "phone is rejected", connectSteps.text(), "3");
    case 1: {
        connectSteps.end(answerStep, Result::OK);
        // Reads pDeviceWaitForPreConnect without a check; both paths into here run only after
        // findPreconnectDevice succeeded.
        const std::string ip = pDeviceWaitForPreConnect->getWlanDeviceIp();
        if (heldLinkId.empty()) return buildResult(0, "", connectSteps.text(), ip);
        if (ip.empty()) return buildResult(rawValue(ErrorCode::REJECT), "Wlan ip is null", connectSteps.text());
        speedMarker("start", 4, heldLinkId);
        return buildResult(0, "", connectSteps.text(), ip);
    }
    default:
        connectSteps.end(answerStep, unreadable);
        return buildResult(rawValue(ErrorCode::UNKNOWN), "parser phone data failed", connectSteps.text());
    }
}

boost::asio::awaitable<std::string> ConnectFlow::start(std::string id, std::string& deviceType,
                                                      std::string autoConnectType) {
    const Step& step = sharedStep();
    const Config& config = registry_.config();
    StepsTrace steps(step);
    speedMarker("start", 0, id);
    if (!findPreconnectDevice(id, steps))
        co_return buildResult(rawValue(ErrorCode::NOT_FOUND), "Preconnect device not find", steps.text());

    speedMarker("start", 1, id);
    // A reference to the member, so later reads see the entry found above.
    const auto& entry = pDeviceWaitForPreConnect;
    if (const auto device = entry->getFarawayDevice()) {
        deviceType = device->info().type;
        lease_.setDeviceType(deviceType);
    }
    const std::string connectType = entry->getConnectType();
    // Frames the held link queued before this attempt are discarded before the request goes out,
    // so an older frame is not taken as this attempt's answer.
    entry->clearQueueMessage();
    // Checked after the type is reported to the lease, so a cancelled attempt still leaves
    // deviceType filled.
    if (lease_.cancelled()) co_return cancelled(steps);
    // Only a WLAN pre-connection can be connected over its held link.
    if (connectType != FarawayDevice::kWlan)
        co_return buildResult(rawValue(ErrorCode::UNKNOWN), "Preconnect type is unkonw", steps.text());

    // The held exchange ends (and lets go of the lease's cancel) before a fallback takes it up.
    enum class Held { SendFailed, RecvFailed, Cancelled, Answered };
    // Stays SendFailed when building the frame fails as well as when the send fails, so both go to
    // the fallback.
    auto held = Held::SendFailed;
    Bytes answer;
    {
        const auto executor = co_await boost::asio::this_coro::executor;
        // The exchange lives only in this block and is destroyed on leaving it, before the switch
        // below runs.
        PhoneExchange exchange(*entry, executor, &lease_);
        Bytes request;
        const auto now = PhoneExchange::Clock::now();
        if (wlanBuildSendData(request, autoConnectType) &&
            co_await wlanSendConnectMsg(exchange, now + config.connectFlowSendTimeout, request, steps)) {
            speedMarker("start", 2, id);
            // A cancel during the send skips the answer wait. A cancel during the wait makes it
            // return Cancelled and gives RecvFailed; fallback's own cancel check then returns
            // CANCEL without opening a fresh link.
            if (lease_.cancelled()) {
                held = Held::Cancelled;
            } else {
                const auto answerBy = PhoneExchange::Clock::now() + config.connectFlowAnswerTimeout;
                held = co_await wlanRecvConnectMsg(exchange, answerBy, answer, steps) ? Held::Answered
                                                                                      : Held::RecvFailed;
            }
        }
    }
    switch (held) {
    case Held::SendFailed:
        Log::mPrintlog("[ConnectFlow::start] Wlan send connect message failed...");
        co_return co_await fallback(steps);
    case Held::Cancelled:
        co_return cancelled(steps);
    case Held::RecvFailed:
        Log::mPrintlog("[ConnectFlow::start] Wlan recv connect message failed...");
        co_return co_await fallback(steps);
    case Held::Answered:
        break;
    }

    speedMarker("start", 3, id);
    // A cancel that lands after the answer arrived still wins over that answer.
    if (lease_.cancelled()) co_return cancelled(steps);
    // The answer is classified before the parser step begins; answerReply ends that step.
    const int code = wlanDataParser(answer);
    steps.begin(step.OS4_WLAN_PARSER_RESPONSE);
    // Passing the device id as heldLinkId makes an acceptance require a non-empty address and emit
    // the node 4 marker.
    co_return answerReply(code, step.OS4_WLAN_PARSER_RESPONSE, Result::FAILED, steps, id);
}

}  // namespace kesu
