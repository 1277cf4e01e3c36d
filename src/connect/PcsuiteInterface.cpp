/*
 * Makes the PC's own connection request to a phone over a fresh TCP link. askOnFreshLink connects
 * to the phone's port, sends the connect request frame and reads one answer frame through a
 * PhoneExchange bound to the attempt's lease, sorting the result into the four Fresh outcomes.
 * ActiveConnect looks the phone up in the device table, runs that exchange, records each step in a
 * StepsTrace and turns the outcome and the classified answer into a JSON reply with an error code.
 * requestOnFreshLink runs the same exchange for callers that only need to know whether the link
 * came up and an answer arrived.
 */
#include "connect/PcsuiteInterface.h"

#include <boost/asio/this_coro.hpp>

#include <utility>

#include "core/ConnectCodes.h"
#include "connect/ConnectMessage.h"
#include "connect/ConnectReply.h"
#include "connect/PhoneExchange.h"
#include "connect/PhoneFrame.h"
#include "connect/Step.h"
#include "connect/StepsTrace.h"
#include "core/Config.h"
#include "core/Json.h"
#include "core/Log.h"
#include "discovery/DeviceTable.h"

namespace kesu {

namespace {

// The PC's own link to a phone's port, with the log lines of its side of the exchange. A
// cancel of the attempt ends the link, which wakes the attempt wherever it waits.
class FreshLink final : public PhoneChannel {
public:
    FreshLink(const boost::asio::any_io_executor& executor, std::size_t maxFrameBody)
        : link(executor, maxFrameBody) {}

    boost::asio::awaitable<bool> sendFrame(const Bytes& frame, Clock::time_point deadline, std::string& error) override {
        return link.writeAll(frame, deadline, error);
    }
    boost::asio::awaitable<Read> nextFrame(Bytes& frame, Clock::time_point deadline) override {
        return link.readFrame(frame, deadline);
    }
    // interrupt is the PhoneChannel hook; it shuts the link like any local disconnect, so
    // stopped() in askOnFreshLink then reads true.
    void interrupt() override { disconnect(); }
    void disconnect() {
        // Sampled before shut so the log line appears only when a live connection was ended, not
        // for a link that never connected or was already shut.
        const bool wasConnected = link.isConnected();
        link.shut();
        if (wasConnected) Log::mPrintlog("[TCP Positive Conn] An unknown error, Execute down! disconenct now \n");
    }

    PhoneLink link;
};

enum class Fresh {
    Answered,       // a frame came back (its text is in `answer`)
    ConnectFailed,  // the phone's port could not be connected
    NoAnswer,       // connected, but no frame before the deadline or the link's end
    Stopped,        // the lease was cancelled, or the link ended from this side
};

// The connection request on a fresh link to ip's phone port: connect, send the request,
// read the phone's answer, all before `deadline`; a cancel of `lease` ends it at once. The
// text of the answer goes into `answer` ("error parse" when it is not UTF-8). The caller
// closes the link.
boost::asio::awaitable<Fresh> askOnFreshLink(FreshLink& link, std::string ip,
                                             PhoneLink::Clock::time_point deadline, ConnectionArbiter::Lease& lease,
                                             SystemInfo& system, const SharedDatabaseParam& account,
                                             const Config& config, std::string& answer) {
    // The exchange is given the lease so that a cancel can end a pending send or receive, which
    // then reports Cancelled.
    PhoneExchange exchange(link, co_await boost::asio::this_coro::executor, &lease);
    // A link shut from this side and a cancelled lease both mean the attempt was stopped, not that
    // the phone failed.
    const auto stopped = [&] { return link.link.isShut() || exchange.cancelled(); };
    std::string error;
    const auto port = static_cast<std::uint16_t>(config.phoneTcpPort);
    const bool connected = co_await link.link.connect(ip, port, deadline, error);
    if (!connected) {
        Log::mPrintlog("[TCP Positive Conn]Error occur during connect as: " + error);
        // A connect that failed because the attempt was stopped is reported as Stopped, so only a
        // real failure to reach the port becomes ConnectFailed.
        if (stopped()) co_return Fresh::Stopped;
        Log::mPrintlog("[ClientReqServer] connect phone tcp server failed ...");
        co_return Fresh::ConnectFailed;
    }
    Log::mPrintlog("[TCP Positive Conn] success, host: " + link.link.localAddress() +
                   ", port: " + std::to_string(link.link.localPort()));
    // A cancel that landed just as the connect finished is caught here, before anything is sent.
    if (stopped()) co_return Fresh::Stopped;

    const std::string vaildJson = json::compact(connectRequestBody(system, account));
    Log::mPrintlog("[ClientReqServer] Send connect message to phone, vaildJson count: " +
                   std::to_string(vaildJson.size()) + ", vaildJson: " + vaildJson + " \n");
    const Bytes request = buildPhoneFrame(vaildJson);
    const auto sent = co_await exchange.send(request, deadline, error);
    if (sent == PhoneExchange::Outcome::Done) {
        Log::mPrintlog("[TCP Positive Conn] Client write tag 0 done \n");
    } else {
        Log::mPrintlog("[TCP Positive Conn] An error, Execute down! error code: " + error + ", disconenct now \n");
    }
    // Cancellation wins over a send failure; any other unfinished send means no answer can be
    // read, so it is NoAnswer without a receive.
    if (sent == PhoneExchange::Outcome::Cancelled || stopped()) co_return Fresh::Stopped;
    if (sent != PhoneExchange::Outcome::Done) co_return Fresh::NoAnswer;

    Bytes frame;
    const auto got = co_await exchange.receive(frame, deadline);
    if (got == PhoneExchange::Outcome::Closed)
        Log::mPrintlog("[TCP Positive Conn] An error, Execute down! error code: closed by the phone, disconenct now \n");
    // Any receive outcome other than Done, including Closed by the phone, is Stopped when this
    // side stopped and NoAnswer otherwise.
    if (got != PhoneExchange::Outcome::Done) co_return stopped() ? Fresh::Stopped : Fresh::NoAnswer;
    Log::mPrintlog("[TCP Positive Conn] Client read tag 0 done \n");
    // A frame whose text cannot be read still counts as Answered; the caller then classifies
    // "error parse" like any other answer.
    if (const auto text = phoneAnswerText(frame)) {
        answer = *text;
        Log::mPrintlog("[TCP Positive Conn] Receive data is: " + answer);
    } else {
        answer = "error parse";
        Log::mPrintlog("[TCP Positive Conn] data parser result failed \n");
    }
    co_return Fresh::Answered;
}

}  // namespace

// Takes the lease by value, so the slot stays held until this coroutine finishes and the lease is
// destroyed.
boost::asio::awaitable<std::string> PcsuiteInterface::ActiveConnect(std::string stringId,
                                                                    ConnectionArbiter::Lease lease,
                                                                    const DeviceTable& devices, SystemInfo& system,
                                                                    const SharedDatabaseParam& account,
                                                                    const Config& config) {
    const Step& step = sharedStep();
    // One deadline covers connecting, sending and reading together, so a slow connect leaves less
    // time for the answer.
    const auto deadline = PhoneLink::Clock::now() + config.activeConnectTimeout;
    Json reply = {{"error", 0}, {"error_message", ""}, {"connection_steps", ""}};
    StepsTrace steps(step);
    // The connect-state step is recorded as passed at once, and the find-devices step is opened
    // before the lookup.
    steps.record(step.WLAN_GET_CONNECT_STATE, Result::OK).begin(step.WLAN_FIND_DEVICES);
    // Every exit goes through finish, which writes the error code, the message under the given key
    // and the steps recorded so far, and returns the compact JSON text.
    auto finish = [&](int error, const std::string& key, const std::string& message) {
        reply["error"] = error;
        reply[key] = message;
        reply["connection_steps"] = steps.text();
        return json::compact(reply);
    };

    const SsdpDevicePtr device = devices.lookup(stringId);
    if (!device) {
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

    FreshLink link(co_await boost::asio::this_coro::executor, config.phoneFrameMaxBody);
    // Checked before any connect, so a cancel that came during the lookup ends the attempt with
    // CANCEL and no network traffic.
    if (lease.cancelled()) {
        Log::mPrintlog("[ActiveConnect] cancel before initTcp \n");
        steps.end(step.WLAN_FIND_DEVICES, Result::CANCEL);
        co_return finish(rawValue(ErrorCode::CANCEL), "errir_message", "CANCEL");
    }
    steps.end(step.WLAN_FIND_DEVICES, Result::OK).begin(step.WLAN_CONNECT_SERVER);

    // Only the first of the device's addresses is dialed; a success reply also returns this one.
    const std::string& ip = device->ip.front();
    Log::mPrintlog("[ActiveConnect] Enter the accept event waiting! \n");
    std::string text;
    const auto outcome = co_await askOnFreshLink(link, ip, deadline, lease, system, account, config, text);
    // Read after the exchange, so a cancel that arrives after the phone has already answered still
    // turns the result into CANCEL below.
    const bool cancelled = lease.cancelled();
    Log::mPrintlog(outcome == Fresh::Answered || cancelled ? "[ActiveConnect]accept event success \n"
                                                           : "[ActiveConnect]accept event timedOut \n");
    Log::mPrintlog("[ActiveConnect] Leave the accept event waiting! \n");

    // Only an unreachable port fails the connect step; NoAnswer and a cancelled attempt both mark
    // it passed and go on to the response step.
    if (outcome == Fresh::ConnectFailed && !cancelled) {
        // The phone's port could not be reached: no answer can come, and the connect step
        // is reported as failed.
        link.disconnect();
        steps.end(step.WLAN_CONNECT_SERVER, Result::FAILED);
        Log::mPrintlog("[ActiveConnect] return_code_ " + std::to_string(rawValue(ConnectTag::TIMEOUT)) +
                         " , timeout \n");
        co_return finish(rawValue(ErrorCode::TIMEOUT), "error_message",
                      "[SSDP search] connect timeout or phone wake up pcsuite failed.");
    }
    steps.end(step.WLAN_CONNECT_SERVER, Result::OK).begin(step.WLAN_RECV_RESPONSE);

    if (cancelled) {
        Log::mPrintlog("[ActiveConnect] cancel before return code \n");
        link.disconnect();
        steps.end(step.WLAN_RECV_RESPONSE, Result::CANCEL);
        co_return finish(rawValue(ErrorCode::CANCEL), "errir_message", "CANCEL");
    }

    Log::mPrintlog("[TCP Positive Conn] " + text);
    // For NoAnswer text is still empty, so the classification of an empty text decides the reply;
    // the default branch turns any tag other than agree, busy or reject into TIMEOUT.
    const ConnectTag answer = classifyPhoneAnswer(text);
    const std::string code = std::to_string(rawValue(answer));
    // The link is closed before the reply is built in every branch below, since the answer has
    // already been read.
    link.disconnect();

    switch (answer) {
    case ConnectTag::PHONEAGREE:
        Log::mPrintlog("[ActiveConnect] phone is accepted the request, phone ip is : " + describeList(device->ip));
        steps.end(step.WLAN_RECV_RESPONSE, Result::OK);
        // A success carries the dialed address under data.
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
    std::string ip, PhoneLink::Clock::time_point deadline, ConnectionArbiter::Lease& lease, SystemInfo& system,
    const SharedDatabaseParam& account, const Config& config) {
    FreshRequest request;
    // An empty address returns the request as constructed, without opening a link.
    if (ip.empty()) co_return request;
    FreshLink link(co_await boost::asio::this_coro::executor, config.phoneFrameMaxBody);
    const auto outcome =
        co_await askOnFreshLink(link, std::move(ip), deadline, lease, system, account, config, request.answer);
    // linked is false only for ConnectFailed: a Stopped attempt, even one stopped during the
    // connect, and a NoAnswer both count as linked.
    request.linked = outcome != Fresh::ConnectFailed;
    request.answered = outcome == Fresh::Answered;
    link.disconnect();
    co_return request;
}

}  // namespace kesu
