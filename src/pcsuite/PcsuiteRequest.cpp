/*
 * Sends the PC suite's JSON requests through RequestBase::httpAsync and keeps an answer only when
 * its code member is the success text. Each async method builds a body and a path from the enum,
 * then requestIntercept posts it to the server URL plus that path, and responseIntercept filters
 * the reply.
 */
#include "pcsuite/PcsuiteRequest.h"

#include "core/Endpoints.h"
#include "core/Log.h"

namespace kesu {

std::string rawValue(PCSUITE_HTTP_PATH path) {
    switch (path) {
        case PCSUITE_HTTP_PATH::GET_PC_DEVICE_INFO: return "pcDeviceInfo";
        case PCSUITE_HTTP_PATH::START_CONNECT_PRE_DEVICE: return "connectDevice";
    }
    // A value outside the two enumerators gives an empty path.
    return {};
}

// There is only one enumerator, so the argument is not looked at.
std::string rawValue(PcsuiteResCode) { return "000000"; }

boost::asio::awaitable<std::optional<Json>> PcsuiteRequest::requestIntercept(const Config& config, std::string path,
                                                                             std::optional<Json> body,
                                                                             MethodType method,
                                                                             RequestBase::Headers header) {
    std::optional<std::string> bodyText;
    // With no body, bodyText stays empty and httpAsync sends an empty body.
    if (body) bodyText = json::compact(*body);
    int status = 0;
    std::string msg;
    std::string base = Endpoints::pcsuiteHttpServerUrl(config);
    const Json answer = co_await RequestBase::httpAsync(config, std::move(base), path, std::move(bodyText), method,
                                                        std::move(header), status, msg);
    // On any failure httpAsync returns {"error":"timeout"}, which has no code member and so gives
    // none here.
    co_return responseIntercept(answer, path);
}

std::optional<Json> PcsuiteRequest::responseIntercept(const Json& answer, const std::string& path) {
    const std::string answerText = RequestBase::maskForLog(json::compact(answer));
    // Only the six-character text counts: a numeric 0 is some other server's idea of success.
    if (answer.is_object() && !answer.empty() && answer.contains("code") && answer["code"].is_string() &&
        answer["code"].get<std::string>() == rawValue(PcsuiteResCode::Success)) {
        Log::mPrintlog("[PcsuiteRequest][responseIntercept] [INTERACTION][PCSUITE_TO_CONNSERVER] path: " + path +
                         ", response: " + answerText + " \n");
        return answer;
    }
    Log::mPrintlog("[PcsuiteRequest][responseIntercept] path: " + path + " request err: " + answerText + " \n");
    return std::nullopt;
}

boost::asio::awaitable<std::optional<Json>> PcsuiteRequest::getPcDeviceInfoAsync(const Config& config) {
    std::string path = rawValue(PCSUITE_HTTP_PATH::GET_PC_DEVICE_INFO);
    std::optional<Json> none;
    RequestBase::Headers headers;
    co_return co_await requestIntercept(config, std::move(path), std::move(none), MethodType::post, std::move(headers));
}

boost::asio::awaitable<std::optional<Json>> PcsuiteRequest::startConnectPreDeviceAsync(
    const Config& config, std::map<std::string, std::string> data) {
    Json body = Json::object();
    // The map yields its keys in sorted order, and each value is set as a JSON string.
    for (const auto& [key, value] : data) body[key] = value;
    std::string path = rawValue(PCSUITE_HTTP_PATH::START_CONNECT_PRE_DEVICE);
    std::optional<Json> given = std::move(body);
    RequestBase::Headers headers;
    co_return co_await requestIntercept(config, std::move(path), std::move(given), MethodType::post,
                                        std::move(headers));
}

std::optional<ConnectDeviceOutcome> PcsuiteRequest::connectDeviceOutcome(const Json& answer) {
    const Json data = json::object(answer, "data");
    const auto code = json::exactInteger(data, "code");
    const auto reason = data.find("reason");
    // Example: data {"code":0,"reason":"ok"} gives {0, "ok"}; a missing or non-text reason, or a
    // code that is not an integer, gives none.
    if (!code || reason == data.end() || !reason->is_string()) return std::nullopt;
    return ConnectDeviceOutcome{*code, reason->get<std::string>()};
}

}  // namespace kesu
