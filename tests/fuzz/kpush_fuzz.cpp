// Fuzzes the "kpush" control request's parameters up to the action they ask for: the body
// decoded as the dispatcher decodes it (and, to reach deeper at once, the bytes as the
// parameters' JSON themselves), the masked log line of the parameters, the reading of the push
// message and of a phone-connect notice. Storing the client id, publishing and connecting are
// left out.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "FuzzCheck.h"
#include "cloud/ConnectCenterRequest.h"
#include "cloud/KPushReceiveEventHandler.h"
#include "control/RequestHandle.h"
#include "core/Json.h"
#include "pcsuite/RequestBase.h"
#include "preconnect/FarawayDevice.h"

namespace kesu {
namespace {

const Json* member(const Json& parent, const char* key) {
    if (!parent.is_object()) return nullptr;
    const auto it = parent.find(key);
    return it == parent.end() ? nullptr : &*it;
}

bool isText(const Json* value, const std::string& text) { return value && value->is_string() && *value == text; }

void readParams(const Json& params) {
    (void)RequestBase::maskForLog(json::compact(params));
    using Kind = KPushReceiveEventHandler::Message::Kind;
    const auto message = KPushReceiveEventHandler::parseMessage(params);
    check((message.kind == Kind::NotObject) == !params.is_object());

    const Json* data = member(params, "data");
    const Json* cmd = data ? member(*data, "cmd") : nullptr;
    const Json* exdata = data ? member(*data, "exdata") : nullptr;
    if (message.kind == Kind::ClientId) {
        check(isText(cmd, "QUERY_CLIENT_ID") || isText(cmd, "MQTT_CONNECT_SERVER_SUCCESS"));
        const Json* id = member(*exdata, "clientId");
        check(message.clientId == (id && id->is_string() ? id->get<std::string>() : std::string()));
    }
    if (message.kind != Kind::Notice) return;
    check(isText(cmd, "MQTT_SUBSCRIBE_MSG_ARRIVED") && exdata && *exdata == message.exdata);
    check(json::exactInteger(message.exdata, "type") == message.type);
    if (message.type != static_cast<int>(ConnectCenterEventType::PhoneConnect)) return;

    const auto notice = KPushReceiveEventHandler::parsePhoneConnect(message.exdata);
    check(notice.key == deviceKeyOf(notice.businessId));
    check(notice.key.empty() == notice.businessId.empty());
    const Json* ext = member(message.exdata, "ext");
    const bool extObject = ext && ext->is_object();
    check(notice.businessId.empty() || (extObject && isText(member(*ext, "businessId"), notice.businessId)));
    check(notice.preConnect == (extObject && isText(member(*ext, "connectType"), "PreConnect")));
}

}  // namespace
}  // namespace kesu

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace kesu;
    const std::string_view body(reinterpret_cast<const char*>(data), size);

    // As the dispatcher gets them: the decoded request's parameters.
    const std::string text = RequestHandle::bodyText(body);
    if (!text.empty()) readParams(RequestHandle().format(text).params);

    // The bytes as the parameters themselves.
    if (const auto params = json::parse(body)) readParams(*params);
    return 0;
}
