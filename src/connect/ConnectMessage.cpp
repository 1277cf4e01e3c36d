/*
 * Builds the PC's side of the phone handshake and reads the phone's side. The PC's requests and
 * answers share the identity members from pcIdentity. Phone answers are classified by plain
 * substring search, not by parsing. A phone's request is read from parsed JSON, including an
 * "extra_info" JSON text nested inside it.
 */
#include "connect/ConnectMessage.h"

#include <array>

#include "account/DataInstance.h"
#include "connect/PhoneFrame.h"
#include "core/Text.h"
#include "core/Text.h"
#include "platform/SystemInfo.h"
#include "discovery/SsdpMessage.h"

namespace kesu {

namespace {

// The members the request and the answers share.
Json pcIdentity(SystemInfo& system, const SharedDatabaseParam& record) {
    // The record is copied out once, so the open id and the phone number come from the same
    // snapshot.
    const databaseParam account = record.get();
    return Json{{"deviceName", system.getLocalName()},
                {"channel", 0},
                {"id", kConnectMessageId},
                {"open_Id", account.openid},
                {"target_id", system.getMacAddress()},
                {"account", account.Phone}};
}

}  // namespace

Json connectRequestBody(SystemInfo& system, const SharedDatabaseParam& account) {
    Json body = pcIdentity(system, account);
    body["bytes"] = Json::array({rawValue(ConnectTag::CONNECT)});
    body["service_id"] = rawValue(serviceId::pcsuiteId);
    // The request carries "type" as an integer, while connectAnswerBody sends the string "1".
    body["type"] = 1;
    return body;
}

Json connectAnswerBody(SystemInfo& system, const SharedDatabaseParam& account, ConnectTag tag, serviceId id) {
    Json body = pcIdentity(system, account);
    body["bytes"] = Json::array({rawValue(tag)});
    body["service_id"] = rawValue(id);
    body["type"] = "1";
    return body;
}

std::optional<std::string> phoneAnswerText(const Bytes& frame) {
    std::string body = phoneFrameBody(frame);
    if (!text::isValidUtf8(body)) return std::nullopt;
    return body;
}

ConnectTag classifyPhoneAnswer(std::string_view text, AnswerOrder order) {
    using Order = std::array<ConnectTag, 3>;
    static constexpr Order agreeFirst = {ConnectTag::PHONEAGREE, ConnectTag::PHONEREJECT, ConnectTag::BUSY};
    static constexpr Order busyFirst = {ConnectTag::BUSY, ConnectTag::PHONEAGREE, ConnectTag::PHONEREJECT};
    // The test needs the compact form with a closing bracket. For example, "\"bytes\":[11]"
    // matches BUSY but not PHONEAGREE, and "\"bytes\": [1]" with a space matches nothing and
    // yields TIMEOUT.
    for (const ConnectTag tag : order == AnswerOrder::AgreeFirst ? agreeFirst : busyFirst)
        if (text::contains(text, "\"bytes\":[" + std::to_string(rawValue(tag)) + "]")) return tag;
    return ConnectTag::TIMEOUT;
}

std::optional<PhoneConnectRequest> PhoneConnectRequest::parse(std::string_view body) {
    const auto message = json::parse(body);
    if (!message || !message->is_object()) return std::nullopt;
    const Json bytes = json::array(*message, "bytes");
    // Anything other than a single integer 0 is rejected: an empty array, [0, 1], or a string "0".
    if (bytes.size() != 1 || !bytes[0].is_number_integer() || bytes[0].get<long long>() != 0) return std::nullopt;

    PhoneConnectRequest request;
    request.deviceId = SsdpMessage::deviceIdentifier(json::str(*message, "target_id"));
    request.account = text::paramAddMask(json::str(*message, "account"));
    request.serviceId = json::str(*message, "service_id");
    request.deviceName = json::str(*message, "deviceName");
    request.openId = json::str(*message, "open_Id");
    request.deviceType = "phone";

    // "extra_info" is a JSON text inside the message.
    const std::string extraText = json::str(*message, "extra_info");
    if (!extraText.empty()) {
        // If "extra_info" does not parse, it becomes a null Json, which fails is_object, so the
        // port and the device type keep their defaults.
        const Json extra = json::parse(extraText).value_or(Json());
        if (extra.is_object()) {
            const auto port = extra.find("port");
            if (port != extra.end() && port->is_string()) request.port = port->get<std::string>();
            else if (port != extra.end() && port->is_number_integer()) request.port = std::to_string(port->get<long long>());
            if (json::integer(extra, "deviceType") == 1) request.deviceType = "pad";
        }
    }
    return request;
}

ConnectTag busyAnswerFor(const std::string& connectingType, const std::string& requestType) {
    return connectingType == requestType ? ConnectTag::BUSY : ConnectTag::DIFFDEVICEBUSY;
}

std::string sameAccountFlag(const std::string& phoneOpenId, const std::string& accountOpenId) {
    // Two empty ids give "0", so a phone without an open id never counts as the same account.
    return !phoneOpenId.empty() && phoneOpenId == accountOpenId ? "1" : "0";
}

std::string describeList(const std::vector<std::string>& items) {
    std::string out = "[";
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i > 0) out += ", ";
        // Each item is JSON-escaped and quoted: for example, {"a", "b"} gives ["a", "b"].
        out += json::compact(Json(items[i]));
    }
    return out + "]";
}

}  // namespace kesu
