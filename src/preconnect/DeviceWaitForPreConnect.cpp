/*
 * Keeps one device's pre-connection: a handshake that opens a link to the phone and trades
 * device-info frames, then two coroutines that hold that link. startPreConnect runs the handshake,
 * records its steps in a step string, and on success spawns a reader and a consumer on the same
 * executor, sharing one HeldLink. The reader passes the phone's connect-PC requests to the
 * consumer, which acknowledges each and asks the PC suite to connect. Every other readable frame
 * goes into a message queue capped by count, bytes and age. nextFrame serves that queue to
 * ConnectFlow's exchange and also reports a closed link or an interrupt; stateMutex_ guards the
 * device record, type and step text, and messageLock_ guards the queue.
 */
#include "preconnect/DeviceWaitForPreConnect.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <map>
#include <optional>

#include "account/DataInstance.h"
#include "core/ConnectCodes.h"
#include "connect/PhoneFrame.h"
#include "connect/PhoneLink.h"
#include "connect/Step.h"
#include "core/Config.h"
#include "core/EventLoop.h"
#include "core/Text.h"
#include "core/Log.h"
#include "platform/SystemInfo.h"
#include "pcsuite/PcsuiteRequest.h"

namespace kesu {

namespace {

constexpr const char* kWlan = FarawayDevice::kWlan;
// Send timeout, in seconds, for the two frames mobileAskConnectPC sends back to the phone.
constexpr double kHandshakeSeconds = 3.0;
// Frames a phone may send back to back before the reader lets the loop's other work run.
constexpr int kFramesPerTurn = 16;
// The longest piece of a phone's message that goes into one log line.
constexpr std::size_t kLoggedBodyMax = 2048;

std::string forLog(const std::string& body) {
    // Example: a 5000-byte body logs its first 2048 bytes followed by "... (5000 bytes)".
    if (body.size() <= kLoggedBodyMax) return body;
    return body.substr(0, kLoggedBodyMax) + "... (" + std::to_string(body.size()) + " bytes)";
}

// Converts to the seconds form that sendMsg and recvMsg take; 1500 ms gives 1.5.
double seconds(std::chrono::milliseconds duration) { return std::chrono::duration<double>(duration).count(); }

void speedMarker(int node, const std::string& id) {
    Log::mPrintlog("[DeviceWaitForPreConnect::startPreConnect] $$[Statistical][preconnectionspeed][wlan][node" +
                     std::to_string(node) + "][" + id + "]$$");
}

// The body of a frame when it has one that is valid UTF-8.
std::optional<std::string> decodedBody(const Bytes& frame) {
    // A frame with nothing past its header has no body.
    if (frame.size() <= kPhoneFrameHeaderSize) return std::nullopt;
    std::string body = phoneFrameBody(frame);
    if (!text::isValidUtf8(body)) return std::nullopt;
    return body;
}

Bytes frameOf(const Json& body, const std::string& logPrefix) {
    try {
        return buildPhoneFrame(body.dump());
    } catch (const std::exception& e) {
        Log::mPrintlog(logPrefix + e.what());
        // When the body cannot be serialized, the frame is just the tag and a zero length, so
        // callers still get a frame to send.
        const auto length = lenTo4Bytes(0);
        Bytes head(kPhoneFrameTag.begin(), kPhoneFrameTag.end());
        head.insert(head.end(), length.begin(), length.end());
        return head;
    }
}

}  // namespace

// Shared by the reader and the consumer of one held link; both are spawned on the same executor,
// and requests is used without a lock.
struct DeviceWaitForPreConnect::HeldLink {
    HeldLink(std::shared_ptr<PhoneLink> l, const boost::asio::any_io_executor& executor)
        : link(std::move(l)), wake(executor, std::chrono::steady_clock::time_point::max()) {}
    std::shared_ptr<PhoneLink> link;
    boost::asio::steady_timer wake;            // the consumer waits on it for the next request
    std::deque<std::string> requests;   // [24] bodies not yet answered (loop only)
    // Set by the reader once it stops; the consumer returns when it sees it.
    bool ended = false;
};

DeviceWaitForPreConnect::DeviceWaitForPreConnect(EventLoop& loop, SystemInfo& system,
                                                 const SharedDatabaseParam& account, const Config& config,
                                                 std::string id,
                                                 std::shared_ptr<FarawayDevice> farawayDevice, LinkEnded linkEnded)
    : loop_(loop),
      system_(system),
      account_(account),
      config_(config),
      id_(std::move(id)),
      linkEnded_(std::move(linkEnded)),
      isFarawayDiscovered_(true),
      farawayDevice_(std::move(farawayDevice)) {}

DeviceWaitForPreConnect::~DeviceWaitForPreConnect() = default;

std::string DeviceWaitForPreConnect::getConnectType() const {
    std::lock_guard<std::mutex> lock(stateMutex_);
    return connectType_;
}

void DeviceWaitForPreConnect::setConnectType(const std::string& type) {
    std::lock_guard<std::mutex> lock(stateMutex_);
    connectType_ = type;
}

std::shared_ptr<FarawayDevice> DeviceWaitForPreConnect::getFarawayDevice() const {
    std::lock_guard<std::mutex> lock(stateMutex_);
    return farawayDevice_;
}

void DeviceWaitForPreConnect::setFarawayDevice(std::shared_ptr<FarawayDevice> farawayDevice) {
    std::shared_ptr<FarawayDevice> old;
    {
        std::lock_guard<std::mutex> lock(stateMutex_);
        // The swap happens under the lock; destroyClient below runs outside it.
        old = std::exchange(farawayDevice_, std::move(farawayDevice));
    }
    // A record replaced while it holds a link must not leave that link open unwatched.
    if (old && old != getFarawayDevice()) old->destroyClient();
}

void DeviceWaitForPreConnect::updateFarawayDeviceInfo(const FarawayDevice& farawayDevice) {
    if (auto device = getFarawayDevice()) device->updateFrom(farawayDevice);
}

void DeviceWaitForPreConnect::setIsConnected(bool value) {
    isConnected_ = value;
    if (value) return;
    // A waiter for the phone's answer looks at the flag again.
    wakeQueueWait();
}

void DeviceWaitForPreConnect::addConnectCount() {
    // Counts only a WLAN pre-connection; other types leave the count as it is.
    if (getConnectType() != kWlan) return;
    const int count = ++farawayCount_;
    Log::mPrintlog("[DeviceWaitForPreConnect::addConnectCount] add FARAWAYWLAN connect count, current count is: " +
                     std::to_string(count));
}

void DeviceWaitForPreConnect::reduceConnectCount() {
    int count = farawayCount_.load();
    // Decrements without going below zero: compare_exchange_weak reloads `count` on failure, and
    // the loop stops at zero. From 3 it leaves 2; from 0 it does nothing.
    while (count > 0 && !farawayCount_.compare_exchange_weak(count, count - 1)) {
    }
}

bool DeviceWaitForPreConnect::isFirstConnection() const { return getConnectType() == kWlan && farawayCount_ == 0; }

std::string DeviceWaitForPreConnect::getWlanDeviceIp() const {
    auto device = getFarawayDevice();
    return device ? device->getWlanClientIp() : std::string();
}

bool DeviceWaitForPreConnect::isPcSameWlan() const {
    auto device = getFarawayDevice();
    if (!device) return false;
    const std::string ssid = system_.SsidWifiName();
    // True if any of the device's network entries names the PC's current Wi-Fi network.
    for (const INets& net : device->info().iNets)
        if (net.ssid == ssid) return true;
    return false;
}

Json DeviceWaitForPreConnect::getPcsuiteDeviceInfo() const {
    auto device = getFarawayDevice();
    const Json local = device ? device->getLocalInfo() : Json::object();
    // inets and ext are null when the local info lacks them; rssi is a fixed value, not a
    // measurement.
    return {{"isConnected", isConnected_.load()},
            {"connectType", getConnectType()},
            {"discoveryType", isFarawayDiscovered_ ? "faraway" : ""},
            {"deviceName", json::str(local, "name")},
            {"id", json::str(local, "deviceId")},
            {"openId", json::str(local, "userId")},
            {"account", account_.get(&databaseParam::Phone)},
            {"deviceType", json::str(local, "type")},
            {"reportTime", json::str(local, "reportTime")},
            {"rssi", -99},
            {"btSwitch", json::integer(local, "btSwitch")},
            {"wifiSwitch", json::integer(local, "wifiSwitch")},
            {"inets", local.contains("inets") ? local["inets"] : Json()},
            {"cloudConnectionSupported", json::boolean(local, "cloudConnectionSupported")},
            {"ext", local.contains("ext") ? local["ext"] : Json()},
            {"cloudDeviceId", json::str(local, "cloudDeviceId")},
            {"preconnectTryNumber", preconnectTryNumber_.load()},
            {"bluetooth", json::str(local, "bluetooth")},
            {"model", json::str(local, "model")}};
}

// ---- Frames ------------------------------------------------------------------------------

bool DeviceWaitForPreConnect::isKind(const std::string& body, int tag) {
    // Matches by text, not by parsing. Tag 7 looks for "bytes":[7] exactly, which "bytes":[17] and
    // "bytes":[70] do not contain; a body with spaces inside that spelling does not match either.
    return body.find("\"bytes\":[" + std::to_string(tag) + "]") != std::string::npos;
}

Json DeviceWaitForPreConnect::envelope(int tag) const {
    const databaseParam account = account_.get();
    // Every frame the PC sends carries this envelope, with the tag as a one-element "bytes" array,
    // the same form isKind looks for in the phone's frames.
    return {{"bytes", {tag}},
            {"deviceName", system_.getLocalName()},
            {"channel", 0},
            {"id", 87654321},
            {"open_Id", account.openid},
            {"service_id", rawValue(serviceId::pcsuiteId)},
            {"target_id", system_.getMacAddress()},
            {"account", account.Phone},
            {"type", 1}};
}

void DeviceWaitForPreConnect::DeviceInfoDataBuild(Bytes& data, int& length, const std::string& connectType) const {
    // Leaves data and length unchanged for any type but WLAN.
    if (connectType != kWlan) return;
    data = frameOf(envelope(rawValue(ConnectTag::DEVICEINFOREQUEST)), "[ConnectFlow::wlanBuildSendData] Error occur as: ");
    length = static_cast<int>(data.size());
}

void DeviceWaitForPreConnect::responseDataBuild(const std::string& cmd, int code, const std::string& /*reqId*/,
                                                Bytes& data, int& length) const {
    if (getConnectType() != kWlan) return;
    Json body = envelope(code);
    // cmd is stored as a string; mobileAskConnectPC passes compact JSON text here, so it arrives
    // escaped.
    body["extra_info"] = cmd;
    Log::mPrintlog("[DeviceWaitForPreConnect::responseDataBuild] responseData is: " + json::compact(body));
    data = frameOf(body, "[DeviceWaitForPreConnect::responseDataBuild] Error occur as: ");
    length = static_cast<int>(data.size());
}

bool DeviceWaitForPreConnect::DeviceInfoDataParser(const Bytes& data, const std::string& connectType) {
    // Accepted only if the body is readable UTF-8, tagged DEVICEINFORESPONSE, a JSON object,
    // carries the account's open_Id and has a target_id whose key equals the device's id.
    const auto body = decodedBody(data);
    if (!body) {
        Log::mPrintlog("[DeviceWaitForPreConnect::DeviceInfoDataParser] reply has no readable body");
        return false;
    }
    Log::mPrintlog("[DeviceWaitForPreConnect::DeviceInfoDataParser] FARAWAYWLAN recv data is: " + forLog(*body) +
                     " ");
    if (connectType != kWlan || !isKind(*body, rawValue(ConnectTag::DEVICEINFORESPONSE))) return false;
    const auto reply = json::parse(*body);
    if (!reply || !reply->is_object()) {
        Log::mPrintlog("[DeviceWaitForPreConnect::DeviceInfoDataParser] reply is not a JSON object");
        return false;
    }
    // Once the reply parses, both checks run even if the first fails, so isOpenIdSame_ is set on
    // each such reply.
    bool accepted = true;
    if (json::str(*reply, "open_Id") != account_.get(&databaseParam::openid)) {
        Log::mPrintlog("[DeviceWaitForPreConnect::DeviceInfoDataParser] mobile device openId is different of PC ");
        isOpenIdSame_ = false;
        accepted = false;
    } else {
        isOpenIdSame_ = true;
    }
    const auto device = getFarawayDevice();
    // target_id goes through deviceKeyOf before the comparison; having no device record also
    // rejects the reply.
    if (!device || deviceKeyOf(json::str(*reply, "target_id")) != device->getDeviceId()) accepted = false;
    return accepted;
}

// ---- Step trace --------------------------------------------------------------------------

void DeviceWaitForPreConnect::preConnectStepBuild(bool result, const std::string& stepStr,
                                                  const std::string& connectType) {
    const Step& step = sharedStep();
    const StepStruct* which = nullptr;
    // PING_ADDRESS is recorded whatever its result or the type. Every other step is recorded only
    // when it failed on a WLAN pre-connection, so a fully successful handshake leaves just the
    // ping entry.
    if (stepStr == "PING_ADDRESS") {
        which = &step.OS4_WLAN_PING_ADDRESS;
    } else if (result || connectType != kWlan) {
        return;
    } else if (stepStr == "CONNECT_ADDRESS") {
        which = &step.OS4_WLAN_CONNECT_ADDRESS;
    } else if (stepStr == "SEND_DEVICE_INFO") {
        which = &step.OS4_WLAN_SEND_DEVICE_INFO;
    } else if (stepStr == "RECV_DEVICE_INFO") {
        which = &step.OS4_WLAN_RECV_DEVICE_INFO;
    } else if (stepStr == "PARSER_DEVICE_INFO") {
        which = &step.OS4_WLAN_PARSER_DEVICE_INFO;
    } else {
        return;
    }
    const std::string entry =
        step.getConnectCodeV2(*which) + step.getConnectResult(*which, result ? Result::OK : Result::FAILED);
    std::lock_guard<std::mutex> lock(stateMutex_);
    // Entries are joined with "_": a ping entry followed by a failed connect gives the ping text,
    // "_", then the connect text.
    preConnectSteps_ += preConnectSteps_.empty() ? entry : "_" + entry;
}

std::string DeviceWaitForPreConnect::getPreConnectStep() const {
    std::lock_guard<std::mutex> lock(stateMutex_);
    return preConnectSteps_;
}

void DeviceWaitForPreConnect::setPreConnectStep(const std::string& steps) {
    std::lock_guard<std::mutex> lock(stateMutex_);
    preConnectSteps_ = steps;
}

// ---- The handshake -----------------------------------------------------------------------

boost::asio::awaitable<bool> DeviceWaitForPreConnect::startPreConnect() {
    // Keeps this object alive across the suspensions below.
    auto self = shared_from_this();
    const std::string type = getConnectType();
    const auto device = getFarawayDevice();
    if (type != kWlan) co_return false;
    if (!device) {
        Log::mPrintlog("[DeviceWaitForPreConnect::startPreConnect] " + id_ + " has no device record");
        co_return false;
    }
    // A request to end an earlier link does not apply to the one made now.
    isDisconnectNow_ = false;
    const auto nets = device->info().iNets;
    Log::mPrintlog("[DeviceWaitForPreConnect::startPreConnect] preConnect type is: " + type + ", deviceId is: " +
                     id_ + ", device ip: " + (nets.empty() ? std::string("nil") : nets.front().localInet));
    const auto executor = co_await boost::asio::this_coro::executor;
    // createClient must come before initClient; the client runs on this coroutine's executor with
    // the configured maximum body size.
    device->createClient(type, executor, config_.phoneFrameMaxBody);
    speedMarker(0, id_);

    bool pinged = false;
    // initClient reports the ping separately, so the ping and connect steps are both recorded even
    // when the connect fails.
    const bool ok = co_await device->initClient(loop_, system_, config_, pinged);
    preConnectStepBuild(pinged, "PING_ADDRESS", type);
    preConnectStepBuild(ok, "CONNECT_ADDRESS", type);
    if (!ok) co_return false;

    speedMarker(1, id_);
    Bytes request;
    int length = 0;
    DeviceInfoDataBuild(request, length, type);
    // The same configured handshake timeout bounds the send and the receive.
    const bool sent = co_await device->sendMsg(seconds(config_.preconnectHandshakeTimeout), std::move(request));
    preConnectStepBuild(sent, "SEND_DEVICE_INFO", type);
    speedMarker(2, id_);
    if (!sent) co_return false;

    Bytes reply;
    int error = 0;
    const bool got = co_await device->recvMsg(seconds(config_.preconnectHandshakeTimeout), reply, error);
    preConnectStepBuild(got, "RECV_DEVICE_INFO", type);
    if (!got) co_return false;

    speedMarker(3, id_);
    const bool parsed = DeviceInfoDataParser(reply, type);
    if (parsed) speedMarker(4, id_);
    preConnectStepBuild(parsed, "PARSER_DEVICE_INFO", type);
    if (!parsed) co_return false;

    const auto link = device->getCommunicationChannel();
    // The link may have been shut since the handshake, for example by setIsDisconnectNow; a shut
    // link is not held.
    if (!link || link->isShut()) co_return false;
    auto held = std::make_shared<HeldLink>(link, executor);
    {
        std::lock_guard<std::mutex> lock(messageLock_);
        // Cleared before the coroutines start, so a nextFrame waiter does not see Closed left over
        // from an earlier link's end.
        heldLinkEnded_ = false;
    }
    // Both coroutines are detached and share `held`, and each keeps this object alive. The reader
    // gets the client id as it is now and later compares it to tell its link from a newer one.
    boost::asio::co_spawn(executor, recvMessageAndHeartbeatLoop(device->getClientId(), held), boost::asio::detached);
    boost::asio::co_spawn(executor, consumeMessageLoop(held), boost::asio::detached);
    co_return true;
}

// Also clears the disconnect request, the connect type and the counter, so getConnectType returns
// empty and isFirstConnection is false until a type is set again.
void DeviceWaitForPreConnect::disconnectPreConnect() {
    Log::mPrintlog("[DeviceWaitForPreConnect::disconnectPreConnect] Disconnect one device preconnect, device id: " +
                     id_ + "...");
    if (auto device = getFarawayDevice()) device->destroyClient();
    isConnected_ = false;
    isDisconnectNow_ = false;
    setConnectType("");
    resetConnectCount();
}

void DeviceWaitForPreConnect::setIsDisconnectNow(bool value) {
    isDisconnectNow_ = value;
    if (!value) return;
    // The held link's reader waits without a deadline: end the link so that it sees the request.
    auto device = getFarawayDevice();
    if (auto link = device ? device->getCommunicationChannel() : nullptr)
        boost::asio::post(loop_.executor(), [link] { link->shut(); });
}

// ---- The held link -----------------------------------------------------------------------

boost::asio::awaitable<void> DeviceWaitForPreConnect::recvMessageAndHeartbeatLoop(int clientId,
                                                                          std::shared_ptr<HeldLink> held) {
    auto self = shared_from_this();
    const auto executor = co_await boost::asio::this_coro::executor;
    // A configured cap of 0 is treated as 1.
    const std::size_t maxPending = std::max<std::size_t>(1, config_.preconnectMaxPendingRequests);
    int inTurn = 0;
    while (!isDisconnectNow_) {
        Bytes frame;
        // Any read result other than a frame ends the loop.
        if (co_await held->link->readFrame(frame, PhoneLink::kNoDeadline) != PhoneLink::Read::Frame) break;
        if (auto body = decodedBody(frame)) {
            Log::mPrintlog("[DeviceWaitForPreConnect::recvMessageAndHeartbeatLoop] "
                             "[INTERACTION][MOBILEPHONE_TO_CONNSERVER] id " +
                             id_ + " FARAWAYWLAN recv data is: " + forLog(*body));
            if (isKind(*body, rawValue(ConnectTag::MOBILECONNECTPCREQUEST))) {
                Log::mPrintlog("[DeviceWaitForPreConnect::consumeMessageLoop] pc recv mobile_ask_connect_pc request ...");
                // At the cap the oldest unanswered request gives way: with a cap of 4 and 4
                // waiting, the fifth replaces the first.
                if (held->requests.size() >= maxPending) {
                    Log::mPrintlog("[DeviceWaitForPreConnect::recvMessageAndHeartbeatLoop] id " + id_ +
                                     " too many requests waiting, the oldest is dropped");
                    held->requests.pop_front();
                }
                held->requests.push_back(std::move(*body));
                // If the consumer is busy answering, the cancel finds no wait, but the consumer
                // checks the deque again before it waits.
                held->wake.cancel();
            } else {
                // Every other readable frame goes to the message queue that nextFrame serves.
                queueMessage(std::move(frame));
            }
        } else {
            Log::mPrintlog("[DeviceWaitForPreConnect::recvMessageAndHeartbeatLoop] id " + id_ +
                             " dropped a frame without a readable body");
        }
        if (++inTurn == kFramesPerTurn) {  // a phone that floods must not hold the loop
            inTurn = 0;
            co_await boost::asio::post(executor, boost::asio::use_awaitable);
        }
    }
    // Stops and wakes the consumer, and shuts the link when the loop ended on the disconnect flag
    // rather than on a read.
    held->ended = true;
    held->wake.cancel();
    held->link->shut();

    const auto device = getFarawayDevice();
    const std::string deviceId = device ? device->getDeviceId() : std::string();
    if (!device || device->getClientId() == clientId) {  // not when a newer link is held already
        {
            std::lock_guard<std::mutex> lock(messageLock_);
            heldLinkEnded_ = true;
        }
        wakeQueueWait();
    }
    Log::mPrintlog("[DeviceWaitForPreConnect::recvMessageAndHeartbeatLoop] device " + deviceId +
                     " heartbeat is alnormal");
    Log::mPrintlog("[DeviceWaitForPreConnect::recvMessageAndHeartbeatLoop] recvMessageAndHeartbeatLoop is ready to quit");
    // linkEnded_ runs only when the record still holds this link's client; with no record the
    // queue is still marked ended, but no callback runs.
    if (device && device->getClientId() == clientId) {
        Log::mPrintlog("[DeviceWaitForPreConnect::recvMessageAndHeartbeatLoop] client id is same, notify to destory client");
        if (linkEnded_) linkEnded_(deviceId);
    } else {
        Log::mPrintlog("[DeviceWaitForPreConnect::recvMessageAndHeartbeatLoop] client id is not same, client have "
                         "changed....do nothing");
    }
}

boost::asio::awaitable<void> DeviceWaitForPreConnect::consumeMessageLoop(std::shared_ptr<HeldLink> held) {
    auto self = shared_from_this();
    for (;;) {
        // Requests are answered one at a time in arrival order; once the link has ended the drain
        // stops, and requests still waiting get no answer.
        while (!held->ended && !held->requests.empty()) {
            std::string body = std::move(held->requests.front());
            held->requests.pop_front();
            co_await mobileAskConnectPC(std::move(body));
        }
        if (held->ended) co_return;
        // Reset to the far future before each wait so the timer never completes on its own.
        // Nothing suspends between the empty check and the wait, so a request the reader pushes
        // cannot be missed.
        held->wake.expires_at(std::chrono::steady_clock::time_point::max());
        // as_tuple turns the cancel into a result instead of an exception.
        co_await held->wake.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
    }
}

boost::asio::awaitable<void> DeviceWaitForPreConnect::mobileAskConnectPC(std::string data) {
    (void)data;  // the phone's request carries nothing the PC suite needs
    if (getConnectType() != kWlan) co_return;
    const auto device = getFarawayDevice();
    if (!device) co_return;
    Log::mPrintlog("[DeviceWaitForPreConnect::mobileAskConnectPC] pc recv wlan_mobile_ask_connect_pc request ...");
    Bytes ack;
    int length = 0;
    responseDataBuild("", rawValue(ConnectTag::MOBILECONNECTPCRESPONSE), "", ack, length);
    // The acknowledgement's send result is not checked; the PC suite request follows either way.
    co_await device->sendMsg(kHandshakeSeconds, std::move(ack));

    const std::map<std::string, std::string> request{
        {"requestSource", "preconnect"}, {"eventId", "12345678"}, {"deviceId", id_}};
    Log::mPrintlog("[DeviceWaitForPreConnect::mobileAskConnectPC] [INTERACTION][CONNSERVER_TO_PCSUITE] connect device "
                     "request data = " +
                     json::compact(Json(request)) + " \n");
    // Every field of the request is fixed except deviceId.
    const std::optional<Json> reply = co_await PcsuiteRequest::startConnectPreDeviceAsync(config_, request);
    Json result = Json::object();
    // With no reply, or a reply with no outcome, the result frame carries an empty object.
    if (reply) {
        if (const auto outcome = PcsuiteRequest::connectDeviceOutcome(*reply))
            result = {{"retCode", outcome->code}, {"retMsg", outcome->reason}};
    } else {
        Log::mPrintlog("[DeviceWaitForPreConnect::mobileAskConnectPC] connect device failed \n");
    }
    Bytes outcome;
    responseDataBuild(json::compact(result), rawValue(ConnectTag::MOBILECONNECTPCRESULT), "", outcome, length);
    co_await device->sendMsg(kHandshakeSeconds, std::move(outcome));
}

// ---- The queue of the phone's frames -----------------------------------------------------

void DeviceWaitForPreConnect::queueMessage(Bytes frame) {
    const auto& config = config_;
    const auto now = std::chrono::steady_clock::now();
    std::lock_guard<std::mutex> lock(messageLock_);
    queuedBytes_ += frame.size();
    messageQueue_.push_back({std::move(frame), now});
    std::size_t dropped = 0;
    // The newest frame always stays, even when it alone exceeds a cap. Example: with a 1000-byte
    // cap, 600 bytes queued and a 500-byte frame arriving, 1100 bytes exceed the cap, so the
    // 600-byte frame is dropped.
    while (messageQueue_.size() > 1 &&
           (messageQueue_.size() > config.preconnectQueueMaxFrames || queuedBytes_ > config.preconnectQueueMaxBytes ||
            now - messageQueue_.front().at > config.preconnectQueueMaxAge)) {
        queuedBytes_ -= messageQueue_.front().frame.size();
        messageQueue_.pop_front();
        ++dropped;
    }
    if (dropped > 0)
        Log::mPrintlog("[DeviceWaitForPreConnect::queueMessage] id " + id_ + " message queue full, dropped the " +
                         std::to_string(dropped) + " oldest frame(s)");
    // Wakes nextFrame waiters so they can take the frame.
    wakeQueueWait();
}

// The caller must hold messageLock_. Frames older than the age limit are discarded first, so a
// long-queued frame is never returned; queuedBytes_ drops with each frame removed.
bool DeviceWaitForPreConnect::takeOldestLocked(Bytes& data) {
    const auto oldest = std::chrono::steady_clock::now() - config_.preconnectQueueMaxAge;
    while (!messageQueue_.empty() && messageQueue_.front().at < oldest) {
        queuedBytes_ -= messageQueue_.front().frame.size();
        messageQueue_.pop_front();
    }
    if (messageQueue_.empty()) return false;
    queuedBytes_ -= messageQueue_.front().frame.size();
    data = std::move(messageQueue_.front().frame);
    messageQueue_.pop_front();
    return true;
}

// Does not wait: false when no fresh frame is queued.
bool DeviceWaitForPreConnect::getQueueMessage(Bytes& data) {
    std::lock_guard<std::mutex> lock(messageLock_);
    return takeOldestLocked(data);
}

boost::asio::awaitable<bool> DeviceWaitForPreConnect::sendFrame(const Bytes& frame, Clock::time_point deadline,
                                                               std::string& error) {
    // error is set only when there is no device record; a failed send by the device leaves it as
    // it was.
    const auto device = getFarawayDevice();
    if (!device) {
        error = "no device record";
        co_return false;
    }
    co_return co_await device->sendFrame(frame, deadline);
}

boost::asio::awaitable<PhoneChannel::Read> DeviceWaitForPreConnect::nextFrame(Bytes& data, Clock::time_point deadline) {
    const auto self = shared_from_this();
    // Snapshot of the interrupt count; only interrupts made after this point end this wait as
    // Shut.
    const unsigned interrupts = interrupts_;
    // Whatever may end the wait (a frame queued, the link ended or let go, an interrupt)
    // wakes it through queueChanged_ to look again.
    Read read = Read::TimedOut;
    // Checked in order: a queued frame wins over a closed link, which wins over an interrupt, so
    // frames queued before the link ended are still delivered. If the deadline passes with none of
    // these, read stays TimedOut.
    std::function<bool()> settled = [&] {
        {
            std::lock_guard<std::mutex> lock(messageLock_);
            if (takeOldestLocked(data)) read = Read::Frame;
            else if (!isConnected_ || heldLinkEnded_) read = Read::Closed;
        }
        if (read == Read::TimedOut && interrupts_ != interrupts) read = Read::Shut;
        return read != Read::TimedOut;
    };
    co_await queueChanged_.waitUntil(deadline, std::move(settled));
    co_return read;
}

void DeviceWaitForPreConnect::interrupt() {
    // Every nextFrame wait already running returns Shut, unless a frame or a closed link settles
    // it first.
    ++interrupts_;
    queueChanged_.notifyAll();
}

void DeviceWaitForPreConnect::wakeQueueWait() { queueChanged_.notifyAll(); }

void DeviceWaitForPreConnect::clearQueueMessage() {
    std::lock_guard<std::mutex> lock(messageLock_);
    // queuedBytes_ is reset together with the queue, so the byte cap counts only frames still
    // queued.
    messageQueue_.clear();
    queuedBytes_ = 0;
}

std::size_t DeviceWaitForPreConnect::queuedMessages() const {
    std::lock_guard<std::mutex> lock(messageLock_);
    return messageQueue_.size();
}

}  // namespace kesu
