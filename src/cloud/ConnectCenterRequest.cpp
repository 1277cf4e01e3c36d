/*
 * Builds and sends the connect center's requests. Each operation takes its path from rawValue,
 * adds either an escaped id to the query or a JSON body, and goes through requestIntercept.
 * requestIntercept signs the request with the account's headers and awaits RequestBase::httpAsync.
 * It sends nothing without an open id or a PC device id, or when a header holds a line break.
 * responseIntercept then keeps only replies whose "code" is the integer 0. Helpers in the
 * anonymous namespace compare header names without case, and shorten and mask texts before they
 * reach the log.
 */
#include "cloud/ConnectCenterRequest.h"

#include <algorithm>
#include <cctype>

#include "account/DataGet.h"
#include "account/DataInstance.h"
#include "core/Config.h"
#include "core/Log.h"

namespace kesu {

std::string rawValue(CENTER_HTTP_PATH path) {
    switch (path) {
        case CENTER_HTTP_PATH::BIND_DEVICE: return "/device/bind";
        case CENTER_HTTP_PATH::UN_BIND_DEVICE: return "/device/unBind";
        case CENTER_HTTP_PATH::REPORT_DEVICE: return "/device/report";
        case CENTER_HTTP_PATH::GET_DEVICE_INFO: return "/device/info";
        case CENTER_HTTP_PATH::GET_DEVICE_LIST: return "/device/list";
        case CENTER_HTTP_PATH::CREATE_EVENT: return "/event/create";
        case CENTER_HTTP_PATH::REPORT_EVENT: return "/event/report";
        case CENTER_HTTP_PATH::GET_EVENT: return "/event/get";
    }
    // Reached only for a value outside the enumerators, since each named one returns above.
    return "";
}

namespace {

// Longest reply text quoted in a log line; the rest is cut (a reply may be megabytes).
constexpr std::size_t kMaxLoggedReply = 4096;

bool sameName(const std::string& a, const std::string& b) {
    // Sizes are compared first because three-iterator std::equal reads b for a's whole length;
    // tolower gets unsigned char values, so bytes above 127 never reach it negative.
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](unsigned char x, unsigned char y) {
               return std::tolower(x) == std::tolower(y);
           });
}

// The value of a header given under any spelling of `name`, if given.
std::optional<std::string> findHeader(const ConnectCenterRequest::Headers& headers, const std::string& name) {
    // The first matching spelling in iteration order wins, should Headers hold more than one.
    for (const auto& [key, value] : headers)
        if (sameName(key, name)) return value;
    return std::nullopt;
}

// `base` with `extra` laid over it; header names compare without case.
ConnectCenterRequest::Headers merged(ConnectCenterRequest::Headers base, const ConnectCenterRequest::Headers& extra) {
    for (const auto& header : extra) {
        const std::string& name = header.first;  // a named copy: lambdas may not capture bindings (clang 14)
        // Every spelling of the name is removed before the insert, so a base "userId" and an extra
        // "USERID" end as one header under the extra's spelling and value.
        std::erase_if(base, [&](const auto& pair) { return sameName(pair.first, name); });
        base[name] = header.second;
    }
    return base;
}

// A header that would end the header block early or smuggle in another header (a line break
// or NUL in an account value) must not go out.
bool sendable(const ConnectCenterRequest::Headers& headers) {
    // The three-argument string constructor keeps the NUL in the set; a plain literal would end at
    // it, and only CR and LF would be looked for.
    const auto bad = [](const std::string& s) { return s.find_first_of(std::string("\r\n\0", 3)) != std::string::npos; };
    // An empty name is refused too, as no header line can be formed from it.
    return std::none_of(headers.begin(), headers.end(),
                        [&](const auto& pair) { return pair.first.empty() || bad(pair.first) || bad(pair.second); });
}

// An id as a query value: everything but the unreserved characters percent-encoded.
std::string queryValue(const std::string& value) {
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string out;
    for (const unsigned char c : value) {
        // Only RFC 3986 unreserved characters pass unchanged; for example "a b/c" becomes
        // "a%20b%2Fc".
        if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
            out += static_cast<char>(c);
        } else {
            out += '%';
            // The high nibble comes first, then the low one, in upper-case hex.
            out += hex[c >> 4];
            out += hex[c & 0x0F];
        }
    }
    return out;
}

// The configured base URL and a path beginning with "/", without a doubled slash between.
std::string centerBase(const std::string& url, const std::string& path) {
    std::string base = url;
    if (!path.empty() && path.front() == '/')
        while (!base.empty() && base.back() == '/') base.pop_back();
    return base;
}

// A text for the log: credentials masked, at most kMaxLoggedReply bytes (cut on a character
// boundary).
std::string forLog(const std::string& text) {
    std::string shown = RequestBase::maskForLog(text);
    if (shown.size() <= kMaxLoggedReply) return shown;
    std::size_t cut = kMaxLoggedReply;
    while (cut > 0 && (static_cast<unsigned char>(shown[cut]) & 0xC0) == 0x80) --cut;
    shown.resize(cut);
    // The suffix names the size of the unmasked text, e.g. "...(10000 bytes)".
    return shown + "...(" + std::to_string(text.size()) + " bytes)";
}

std::string headersForLog(const ConnectCenterRequest::Headers& headers) {
    Json shown = Json::object();
    // Headers are logged as a JSON object through forLog, so the token passes through maskForLog
    // and the length cap.
    for (const auto& [name, value] : headers) shown[name] = value;
    return forLog(json::compact(shown));
}

std::string describe(const databaseParam& p) {
    // The account record is logged through forLog, so its tokens are masked as maskForLog does and
    // the text is capped.
    const Json record{{"openid", p.openid},         {"Phone", p.Phone},
                      {"token", p.token},           {"lastToken", p.lastToken},
                      {"lastOpenId", p.lastOpenId}, {"clientId", p.clientId},
                      {"pcDeviceId", p.pcDeviceId}, {"version", p.version}};
    return forLog(json::compact(record));
}

}  // namespace

ConnectCenterRequest::Reply ConnectCenterRequest::requestIntercept(std::string path, std::optional<Json> params,
                                                                   MethodType method, Headers requestHeader,
                                                                   int& status, std::string& msg) {
    const std::string logPrefix = "[ConnectCenterRequest][responseIntercept] path: " + path;
    // A copy of the account record, so account changes during the awaits below do not alter this
    // request's headers.
    const databaseParam account = account_.get();

    // Not signed in: nothing goes out (and the PC suite is not asked for the PC's id either).
    const std::string userId = findHeader(requestHeader, "userId").value_or(account.openid);
    if (userId.empty()) {
        Log::mPrintlog(logPrefix + ", openid is empty \n");
        co_return std::nullopt;
    }

    std::string deviceId = findHeader(requestHeader, "deviceId").value_or(account.pcDeviceId);
    // The PC suite is asked only when neither the caller's header nor the account record gives an
    // id.
    if (deviceId.empty()) deviceId = co_await getPcsuiteDeviceInfoAsync(config_, account_);
    if (deviceId.empty()) {
        // The center cannot place a request without the PC's id.
        Log::mPrintlog(logPrefix + ", pcDeviceId is empty \n");
        co_return std::nullopt;
    }

    // The account's values come first and the caller's headers replace them by name; version falls
    // back to Log::versionCode when the account has none.
    const Headers headers = merged({{"userId", account.openid},
                                    {"token", account.token},
                                    {"source", "2"},
                                    {"version", account.version.empty() ? Log::versionCode : account.version},
                                    {"deviceId", deviceId}},
                                   requestHeader);
    // Logged before the sendable check, so a refused header block still shows in the log.
    Log::mPrintlog(logPrefix + ", header: " + headersForLog(headers) + "\n");
    if (!sendable(headers)) {
        Log::mPrintlog(logPrefix + ", header holds a line break, not sent \n");
        co_return std::nullopt;
    }

    std::optional<std::string> body;
    if (params) body = json::compact(*params);
    // The base URL is trimmed against the path so the two join with a single slash.
    std::string base = centerBase(config_.connectCenterUrl, path);
    Headers sent = headers;
    const Json reply = co_await RequestBase::httpAsync(config_, std::move(base), path, std::move(body), method,
                                                       std::move(sent), status, msg);
    co_return responseIntercept(reply, path);
}

std::optional<Json> ConnectCenterRequest::responseIntercept(const std::optional<Json>& json, const std::string& path) {
    // Only a non-empty object is checked: a missing, non-integer or non-zero code, such as 120002
    // or the string "0", falls through to the log and gives none.
    if (json && json->is_object() && !json->empty()) {
        const auto code = json->find("code");
        if (code != json->end() && code->is_number_integer() && *code == 0) return json;
    }
    Log::mPrintlog("[ConnectCenterRequest][responseIntercept] path: " + path +
                   ", request err: " + (json ? forLog(json::compact(*json)) : std::string()) + " \n");
    return std::nullopt;
}

ConnectCenterRequest::Reply ConnectCenterRequest::unBindDevice(std::vector<std::string> data, int& status,
                                                               std::string& msg) {
    const databaseParam account = account_.get();
    // All four are needed: the current account must be signed in, and the previous account's id
    // and token sign the request.
    if (account.openid.empty() || account.token.empty() || account.lastToken.empty() || account.lastOpenId.empty()) {
        Log::mPrintlog("[ConnectCenterRequest][unBindDevice] Unable to unbind device. dataInstance: " +
                       describe(account) + " \n");
        co_return std::nullopt;
    }
    // The PC is unbound from the account signed in before, with that account's credentials.
    std::string path = rawValue(CENTER_HTTP_PATH::UN_BIND_DEVICE);
    // The ids go as a JSON array of strings, e.g. ["pc-1"].
    std::optional<Json> params = Json(data);
    // These replace requestIntercept's "userId" and "token", so the center sees the previous
    // account.
    Headers headers{{"userId", account.lastOpenId}, {"token", account.lastToken}};
    co_return co_await requestIntercept(std::move(path), std::move(params), MethodType::post, std::move(headers),
                                        status, msg);
}

ConnectCenterRequest::Reply ConnectCenterRequest::reportDevice(Json data, int& status, std::string& msg) {
    std::string path = rawValue(CENTER_HTTP_PATH::REPORT_DEVICE);
    // Logged through forLog, so a large report shows at most kMaxLoggedReply bytes.
    Log::mPrintlog("[ConnectCenterRequest][reportDevice] " + path + " data: " + forLog(json::compact(data)));
    std::optional<Json> params = std::move(data);
    Headers none;
    co_return co_await requestIntercept(std::move(path), std::move(params), MethodType::post, std::move(none), status,
                                        msg);
}

ConnectCenterRequest::Reply ConnectCenterRequest::getDeviceInfo(std::string deviceId, int& status, std::string& msg) {
    // The id is percent-encoded so characters such as "&" or "=" cannot add query parameters.
    std::string path = rawValue(CENTER_HTTP_PATH::GET_DEVICE_INFO) + "?deviceId=" + queryValue(deviceId);
    std::optional<Json> params;
    Headers none;
    co_return co_await requestIntercept(std::move(path), std::move(params), MethodType::get, std::move(none), status,
                                        msg);
}

ConnectCenterRequest::Reply ConnectCenterRequest::getDeviceList(int& status, std::string& msg) {
    std::string path = rawValue(CENTER_HTTP_PATH::GET_DEVICE_LIST);
    // A GET carries no body, so no params are passed.
    std::optional<Json> params;
    Headers none;
    co_return co_await requestIntercept(std::move(path), std::move(params), MethodType::get, std::move(none), status,
                                        msg);
}

ConnectCenterRequest::Reply ConnectCenterRequest::createEvent(Json data, int& status, std::string& msg) {
    std::string path = rawValue(CENTER_HTTP_PATH::CREATE_EVENT);
    std::optional<Json> params = std::move(data);
    Headers none;
    co_return co_await requestIntercept(std::move(path), std::move(params), MethodType::post, std::move(none), status,
                                        msg);
}

ConnectCenterRequest::Reply ConnectCenterRequest::reportEvent(Json data, int& status, std::string& msg) {
    std::string path = rawValue(CENTER_HTTP_PATH::REPORT_EVENT);
    std::optional<Json> params = std::move(data);
    Headers none;
    co_return co_await requestIntercept(std::move(path), std::move(params), MethodType::post, std::move(none), status,
                                        msg);
}

ConnectCenterRequest::Reply ConnectCenterRequest::getEvent(std::string eventId, int& status, std::string& msg) {
    // The event id is escaped the same way as the device id in getDeviceInfo.
    std::string path = rawValue(CENTER_HTTP_PATH::GET_EVENT) + "?eventId=" + queryValue(eventId);
    std::optional<Json> params;
    Headers none;
    co_return co_await requestIntercept(std::move(path), std::move(params), MethodType::get, std::move(none), status,
                                        msg);
}

}  // namespace kesu
