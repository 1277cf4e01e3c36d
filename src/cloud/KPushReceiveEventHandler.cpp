/*
 * Handles messages of the push channel. kpushInfoHandler sorts a message by its "cmd" through
 * parseMessage and stores a reported client id in the account record. It turns list-update and
 * info-report notices into bus events and hands phone-connect notices to passivePreConnect.
 * passivePreConnect either pre-connects the phone through the scheduler or asks the PC suite to
 * connect it, then sends the connect center an event report that starts as failed. Members are
 * read leniently by helpers that log each missing or mistyped one, and every message is answered
 * with a JSON text of "error" and "error_message".
 */
#include "cloud/KPushReceiveEventHandler.h"

#include <map>
#include <optional>

#include "account/DataInstance.h"
#include "cloud/ConnectCenterRequest.h"
#include "core/ConnectCodes.h"
#include "core/Log.h"
#include "events/EventPublisher.h"
#include "pcsuite/PcsuiteRequest.h"
#include "pcsuite/RequestBase.h"
#include "preconnect/FarawayDevice.h"
#include "preconnect/PreconnectScheduler.h"

namespace kesu {

namespace {

const std::string kHandlerTag = "[KPushReceiveEventHandler][kpushInfoHandler] ";
const std::string kNoticeTag = "[KPushReceiveEventHandler][passivePreConnect] ";

// The result code of a connect-center event report that failed for want of an outcome.
constexpr int kReportFailureCode = 20000;

// The members of a push message are read leniently: one that is missing or of another type
// is taken as absent, with a line in the log naming it.
void logAbsent(const std::string& tag, const Json& parent, const std::string& key, const char* kind) {
    // present separates "is missing" from "is not <kind>"; a parent that is not an object counts
    // as missing.
    const bool present = parent.is_object() && parent.contains(key);
    Log::mPrintlog(tag + "\"" + key + "\" " + (present ? std::string("is not ") + kind : std::string("is missing")) +
                   " \n");
}

std::optional<Json> objectMember(const std::string& tag, const Json& parent, const std::string& key) {
    if (parent.is_object()) {
        const auto it = parent.find(key);
        // The member is returned only when it is itself an object; any other type is logged like a
        // missing one.
        if (it != parent.end() && it->is_object()) return *it;
    }
    logAbsent(tag, parent, key, "an object");
    return std::nullopt;
}

std::optional<std::string> stringMember(const std::string& tag, const Json& parent, const std::string& key) {
    if (parent.is_object()) {
        const auto it = parent.find(key);
        if (it != parent.end() && it->is_string()) return it->get<std::string>();
    }
    logAbsent(tag, parent, key, "a string");
    return std::nullopt;
}

std::optional<long long> integerMember(const std::string& tag, const Json& parent, const std::string& key) {
    // Whether the value counts as an integer is json::exactInteger's decision; this helper only
    // logs its absence.
    const auto value = json::exactInteger(parent, key);
    if (!value) logAbsent(tag, parent, key, "an integer");
    return value;
}

std::string reply(int error, const std::string& message) {
    // Pretty-printed, e.g. {"error": 0, "error_message": "kpush success"}.
    return json::pretty(Json{{"error", error}, {"error_message", message}});
}

// The connect center's event report for `eventId`, failed until an outcome says otherwise.
Json eventReport(const std::string& openId, const std::string& eventId, int retCode, const std::string& retMsg) {
    // eventId appears at the top level and under "ext"; status starts as Failure, so a report sent
    // without an outcome records a failure.
    return Json{{"userId", openId},
                {"ext", {{"eventId", eventId}}},
                {"eventId", eventId},
                {"status", static_cast<int>(ConnectCenterEventStatus::Failure)},
                {"retCode", retCode},
                {"retMsg", retMsg}};
}

boost::asio::awaitable<bool> sendReport(ConnectCenterRequest& center, Json report) {
    int status = 0;
    std::string msg;
    const std::optional<Json> accepted = co_await center.reportEvent(std::move(report), status, msg);
    // Only acceptance matters to callers; the status and message of the exchange are dropped.
    co_return accepted.has_value();
}

}  // namespace

KPushReceiveEventHandler::Message KPushReceiveEventHandler::parseMessage(const Json& params) {
    Message message;
    if (!params.is_object()) {
        Log::mPrintlog(kHandlerTag + "push message is not a JSON object \n");
        message.kind = Message::Kind::NotObject;
        return message;
    }
    // A missing "data" becomes an empty object, so the reads below log and give absent values
    // instead of stopping.
    const Json data = objectMember(kHandlerTag, params, "data").value_or(Json::object());
    const std::string cmd = stringMember(kHandlerTag, data, "cmd").value_or("");
    const std::optional<Json> exdata = objectMember(kHandlerTag, data, "exdata");
    // Without an object "exdata", the message keeps its default-constructed kind.
    if (!exdata) return message;

    // Both commands carry the client id; a missing one becomes an empty string, which is still
    // stored below.
    if (cmd == "MQTT_CONNECT_SERVER_SUCCESS" || cmd == "QUERY_CLIENT_ID") {
        message.kind = Message::Kind::ClientId;
        message.clientId = stringMember(kHandlerTag, *exdata, "clientId").value_or("");
    } else if (cmd == "MQTT_SUBSCRIBE_MSG_ARRIVED") {
        // A notice whose type is not an integer keeps its default kind and so gets no action.
        if (const auto type = integerMember(kHandlerTag, *exdata, "type")) {
            message.kind = Message::Kind::Notice;
            message.type = *type;
            message.exdata = *exdata;
        }
    }
    return message;
}

boost::asio::awaitable<std::string> KPushReceiveEventHandler::kpushInfoHandler(Json params) {
    Message message = parseMessage(params);
    switch (message.kind) {
        case Message::Kind::NotObject:
            // Only a push that is not an object answers with an error; every other message, even
            // an ignored one, answers "kpush success".
            co_return reply(rawValue(ErrorCode::UNKNOWN), "kpush data nil");
        case Message::Kind::ClientId:
            center_.account().set(&databaseParam::clientId, message.clientId);
            Log::mPrintlog(kHandlerTag + "clientId: " + message.clientId);
            break;
        case Message::Kind::Notice:
            switch (message.type) {
                case static_cast<int>(ConnectCenterEventType::PhoneConnect):
                    // Awaited, so the answer to the push is sent only after the pre-connect and
                    // its event report have ended.
                    co_await passivePreConnect(std::move(message.exdata));
                    break;
                case static_cast<int>(ConnectCenterEventType::DeviceListUpdate):
                    // The list fetch itself runs in the bus's subscribers; this handler only
                    // publishes the event.
                    bus_.notifySubscribers(ServiceEvent::DeviceListUpdate);
                    break;
                case static_cast<int>(ConnectCenterEventType::InfoReport):
                    bus_.notifySubscribers(ServiceEvent::DeviceInfoReport);
                    break;
                default:
                    // Other notice types are only logged.
                    Log::mPrintlog(kHandlerTag + "MQTT_SUBSCRIBE_MSG_ARRIVED eventType: " + std::to_string(message.type));
            }
            break;
        case Message::Kind::Ignored:
            break;
    }
    co_return reply(0, "kpush success");
}

KPushReceiveEventHandler::PhoneConnectNotice KPushReceiveEventHandler::parsePhoneConnect(const Json& exdata) {
    // exdata is logged through maskForLog before any member is read.
    Log::mPrintlog(kNoticeTag + "exdata: " + RequestBase::maskForLog(json::compact(exdata)) + " \n");
    PhoneConnectNotice notice;
    const Json ext = objectMember(kNoticeTag, exdata, "ext").value_or(Json::object());
    notice.businessId = stringMember(kNoticeTag, ext, "businessId").value_or("");
    // The key, not businessId, is what the scheduler and the PC suite are given.
    notice.key = deviceKeyOf(notice.businessId);
    notice.eventId = stringMember(kNoticeTag, exdata, "eventId").value_or("");
    Log::mPrintlog(kNoticeTag + "deviceId: " + notice.key + ", eventId: " + notice.eventId + " \n");
    // Comparing the optional with "PreConnect" is false when connectType is absent, so such a
    // notice takes the PC suite path.
    notice.preConnect = stringMember(kNoticeTag, ext, "connectType") == "PreConnect";
    return notice;
}

boost::asio::awaitable<void> KPushReceiveEventHandler::passivePreConnect(Json exdata) {
    const PhoneConnectNotice notice = parsePhoneConnect(exdata);
    const std::string& businessId = notice.businessId;
    const std::string& key = notice.key;
    const std::string& eventId = notice.eventId;

    if (notice.preConnect) {
        // The report starts with retCode 0, an empty retMsg and status Failure; only the outcome
        // below changes it.
        Json report = eventReport(center_.account().get(&databaseParam::openid), eventId, 0, "");
        Log::mPrintlog("[KPushReceiveEventHandler::passivePreConnect] Start preConnect by kpush message");
        Log::mPrintlog(
            "[KPushReceiveEventHandler::passivePreConnect] Preconnect device by user choose, device external id: " +
            businessId + ", internal id: " + key);
        // A notice that names no phone names no entry of the registry: nothing to wait for.
        bool ok = false;
        // With an empty key the scheduler is not called, and the report keeps the failure set just
        // below.
        if (!key.empty()) ok = co_await preconnect_.preconnectDeviceByDeviceId(key);
        if (ok) {
            report["status"] = static_cast<int>(ConnectCenterEventStatus::Success);
        } else {
            // A failed pre-connect keeps status Failure and gains code 20000 with a reason.
            report["retCode"] = kReportFailureCode;
            report["retMsg"] = "Preconnect failed";
        }
        const bool reported = co_await sendReport(center_, std::move(report));
        if (!reported) Log::mPrintlog(kNoticeTag + "Connect center event report failed \n");
        co_return;
    }

    // Any other connection type is the user's: the PC suite connects the phone.
    Json report = eventReport(center_.account().get(&databaseParam::openid), eventId, kReportFailureCode, "UNKNOWN");
    if (key.empty()) {
        Log::mPrintlog(kNoticeTag + "no device to connect \n");
    } else {
        // The PC suite is told that the request comes from the push channel and which event it
        // answers.
        std::map<std::string, std::string> request{{"requestSource", "kpush"}, {"eventId", eventId}, {"deviceId", key}};
        const std::optional<Json> answer =
            co_await PcsuiteRequest::startConnectPreDeviceAsync(center_.config(), std::move(request));
        if (answer) {
            if (const auto outcome = PcsuiteRequest::connectDeviceOutcome(*answer)) {
                // The PC suite's own code and reason go to the center, and only code 0 marks
                // success: code 3, for example, is reported as Failure with its reason.
                report["retCode"] = outcome->code;
                report["retMsg"] = outcome->reason;
                report["status"] = static_cast<int>(outcome->code == 0 ? ConnectCenterEventStatus::Success
                                                                         : ConnectCenterEventStatus::Failure);
            } else {
                Log::mPrintlog(kNoticeTag + "connect device answer carries no outcome \n");
            }
        } else {
            Log::mPrintlog(kNoticeTag + "connect device failed \n");
        }
    }
    // The report is sent on every path, including when no device was named or the PC suite failed.
    const bool reported = co_await sendReport(center_, std::move(report));
    if (!reported) Log::mPrintlog("[ReceiveEventHandler][passivePreConnect] report event failed \n");
}

}  // namespace kesu
