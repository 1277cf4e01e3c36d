/*
 * Sends the service's requests to the PC suite and to the service's own control server, each as
 * one form-typed exchange through RequestBase::exchangeAsync, bounded by a time-out from the
 * config. Event requests are built as ordered JSON, so members keep the order they are set in, and
 * are framed as N#json before sending. Answers are read as text, parsed as JSON where needed, and
 * judged by their code member against the success text. Each method turns a missing or unusable
 * answer into its own fallback value rather than an error.
 */
#include "pcsuite/PcsuiteClient.h"

#include <cctype>
#include <charconv>
#include <cstdint>
#include <vector>

#include "core/Config.h"
#include "core/Json.h"
#include "core/Text.h"
#include "core/Endpoints.h"
#include "core/Log.h"
#include "pcsuite/PcsuiteRequest.h"
#include "pcsuite/RequestBase.h"

namespace kesu {

namespace {

using Ordered = nlohmann::ordered_json;

// One POST (or `method`) that awaits the answer at most `timeout`. The body goes as the
// client's default form type, as the PC suite has always received it.
boost::asio::awaitable<RequestBase::Answer> waitForAnswer(const Config& config, std::string url, std::string body,
                                                          std::chrono::milliseconds timeout,
                                                          std::string method = rawValue(MethodType::post)) {
    // The caller gives Content-Type here, so buildRequest adds no text/plain of its own.
    RequestBase::Headers headers{{"Content-Type", rawValue(ContentType::form)}};
    co_return co_await RequestBase::exchangeAsync(config, std::move(url), std::move(method), std::move(body),
                                                  std::move(headers), timeout);
}

std::string answerText(const RequestBase::Answer& answer) {
    // The body's bytes are copied into a byte vector and turned back into text by
    // text::asciiToString.
    return text::asciiToString(std::vector<std::uint8_t>(answer.body.begin(), answer.body.end()));
}

// An event request framed "N#json" ("" when it cannot be framed).
std::string framedEvent(const Ordered& event) {
    std::string framed;
    PcsuiteClient::RebuildEventData(event.dump(-1, ' ', false, Ordered::error_handler_t::replace), framed);
    return framed;
}

// Query-parameter encoding: unreserved characters stay, everything else becomes %XX.
std::string queryEncoded(const std::string& value) {
    static const char* digits = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : value) {
        // c is unsigned, so every byte above 0x7F is encoded too: a space gives %20 and the byte
        // 0xC3 gives %C3.
        if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
            out.push_back(static_cast<char>(c));
        } else {
            out.push_back('%');
            // High nibble first, then low nibble; both lie in 0..15 because c is an unsigned char.
            out.push_back(digits[c >> 4]);
            out.push_back(digits[c & 0x0F]);
        }
    }
    return out;
}

// A whole text as a decimal integer ("+" or "-" allowed, blanks around it ignored).
std::optional<int> strictInteger(const std::string& raw) {
    std::string s = text::trim(raw);
    // std::from_chars takes no leading '+', so it is stripped here; a bare "+" or a second sign
    // ("+-5") is refused.
    if (!s.empty() && s.front() == '+') {
        s.erase(0, 1);
        if (s.empty() || !std::isdigit(static_cast<unsigned char>(s.front()))) return std::nullopt;
    }
    int value = 0;
    const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
    // Trailing text or a value out of int range fails here: " +42 " gives 42, but "12x" and "4 2"
    // give none.
    if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
    return value;
}

bool isSuccessCode(const Json& answer) { return json::str(answer, "code") == rawValue(PcsuiteResCode::Success); }

}  // namespace

bool PcsuiteClient::RebuildEventData(const std::string& str, std::string& finalStr) {
    if (str.empty()) return false;
    finalStr = text::lengthPrefixed(str);
    return true;
}

boost::asio::awaitable<bool> PcsuiteClient::sendBuryPointAsync(const Config& config, std::string data) {
    std::string url = Endpoints::pcsuiteHttpServerUrl(config) + "buryPoint";
    const RequestBase::Answer answer =
        co_await waitForAnswer(config, std::move(url), std::move(data), config.httpWaitTimeout);
    // No answer at all (no connection, time-out, invalid URL) gives false.
    if (!answer.responded) {
        Log::mPrintlog("[sendBuryPoint] http client respond data is empty! \n");
        co_return false;
    }
    Log::mPrintlog("[sendBuryPoint] http client have respond data! \n");
    const std::string text = answerText(answer);
    if (text.empty()) co_return false;
    // A body that is not JSON becomes a null Json and is judged like any other reply.
    const Json reply = json::parse(text).value_or(Json());
    if (isSuccessCode(reply)) co_return true;
    // Logs the reply's data member, or a null when the reply is not an object.
    Log::mPrintlog("[sendBuryPoint] bury point error message: " + json::text(reply.is_object() ? reply.value("data", Json())
                                                                                          : Json()) +
              " \n");
    co_return false;
}

boost::asio::awaitable<PcsuiteClient::Connectable> PcsuiteClient::isDeviceConnectableAsync(const Config& config,
                                                                                          std::string deviceType) {
    Ordered event = Ordered::object();
    event["event"] = "DeviceConnectable";
    event["deviceType"] = Ordered::array({deviceType});
    // The device type goes both into the query string, percent-encoded, and into the framed body's
    // deviceType array.
    std::string url = Endpoints::pcsuiteHttpIsConnectBusyUrl(config) + queryEncoded(deviceType);
    std::string body = framedEvent(event);
    const RequestBase::Answer answer =
        co_await waitForAnswer(config, std::move(url), std::move(body), config.httpWaitTimeout);
    Connectable result;
    if (!answer.responded) {
        // A PC suite that is not there does not hold a connection back.
        Log::mPrintlog("[isDeviceConnectable] http client respond data is empty! \n");
        co_return result;
    }
    Log::mPrintlog("[isDeviceConnectable] http client have respond data! \n");
    const std::string text = answerText(answer);
    // An answer with an empty body keeps the default result, connectable.
    if (text.empty()) co_return result;
    const Json reply = json::parse(text).value_or(Json());
    if (isSuccessCode(reply)) {
        const Json data = json::object(reply, "data");
        // On success with isConnectBusy false, connectable stays true and the status reads
        // "unconnect"; a busy answer copies the PC suite's status and device type.
        if (!json::boolean(data, "isConnectBusy")) {
            result.connectStatus = "unconnect";
            co_return result;
        }
        Log::mPrintlog("[isDeviceConnectable] current pc is connect busy! \n");
        result.connectable = false;
        result.connectStatus = json::str(data, "connectStatus");
        result.respondDeviceType = json::str(data, "deviceType");
        co_return result;
    }
    Log::mPrintlog("[isDeviceConnectable] pc have reject to connect as " +
              json::text(reply.is_object() ? reply.value("data", Json()) : Json()) + " \n");
    // Any reply whose code is not the success text refuses the connection, leaving status and type
    // empty.
    result.connectable = false;
    co_return result;
}

boost::asio::awaitable<std::optional<int>> PcsuiteClient::isConnectToPhoneAlreadyAsync(const Config& config) {
    Ordered event = Ordered::object();
    event["event"] = "checkCurrentPhone";
    event["args"] = Ordered::array({0});
    // checkCurrentPhone goes to the server URL itself, with no path added.
    std::string url = Endpoints::pcsuiteHttpServerUrl(config);
    std::string body = framedEvent(event);
    const RequestBase::Answer answer =
        co_await waitForAnswer(config, std::move(url), std::move(body), config.httpWaitTimeout);
    if (!answer.responded) {
        Log::mPrintlog("[isConnectToPhoneAlready] http client respond data is empty! \n");
        co_return std::nullopt;
    }
    Log::mPrintlog("[isConnectToPhoneAlready] http client have respond data! \n");
    const std::string text = answerText(answer);
    // Only the text after the first '#' is read: "12#3" gives 3, while "12#3x" and "12" give none.
    const auto hash = text.find('#');
    if (text.empty() || hash == std::string::npos) co_return std::nullopt;
    co_return strictInteger(text.substr(hash + 1));
}

boost::asio::awaitable<bool> PcsuiteClient::isHttpAliveAsync(const Config& config) {
    Ordered event = Ordered::object();
    event["event"] = "HeartBeat";
    event["args"] = Ordered::array({0});
    // HeartBeat goes to the service's own control server and waits httpAliveTimeout, not
    // httpWaitTimeout.
    std::string url = Endpoints::kesuConnHttpServerUrl(config);
    std::string body = framedEvent(event);
    const RequestBase::Answer answer =
        co_await waitForAnswer(config, std::move(url), std::move(body), config.httpAliveTimeout);
    // Any answer, whatever its status or body, counts as alive.
    if (answer.responded) {
        Log::mPrintlog("[isHttpAlive] http client have respond data, http service is alive! \n");
        co_return true;
    }
    Log::mPrintlog("[isHttpAlive] http client respond data is empty, http control service is stopped! \n");
    co_return false;
}

boost::asio::awaitable<bool> PcsuiteClient::httpMsgSendAsync(const Config& config, std::string data, std::string url,
                                                             std::string method) {
    // Credential values in the body are masked in the log line; the request itself carries the
    // body unchanged.
    Log::mPrintlog("[Utils::httpMsgSend] Send http request url: " + url + ", body: " + RequestBase::maskForLog(data) +
              "\n");
    const RequestBase::Answer answer =
        co_await waitForAnswer(config, std::move(url), std::move(data), config.httpWaitTimeout, std::move(method));
    // Any answer counts, whatever its status.
    if (answer.responded) co_return true;
    Log::mPrintlog("[Utils::httpMsgSend] httpMsgSend but no response return\n");
    co_return false;
}

}  // namespace kesu
