// The service's outbound HTTP(S) client: one exchange with a time-out, and the request
// operation that retries on HTTP 429 and hands back the answer as JSON. Both are coroutines
// that run on the executor of whoever awaits them (the event loop); no thread waits for a
// peer.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <map>
#include <optional>
#include <string>

#include "core/Json.h"

namespace kesu {

struct Config;

enum class MethodType { post, get };
std::string rawValue(MethodType method);  // "POST", "GET"

enum class ContentType { json, form };
std::string rawValue(ContentType type);  // "application/json", "application/x-www-form-urlencoded"

enum class StatusCode : int { Success = 200, TOOMANYREQUESTS = 429 };

class RequestBase {
public:
    using Headers = std::map<std::string, std::string>;

    // What one exchange brought back. `responded` is false when no HTTP response arrived
    // (refused, unreachable, time-out, certificate rejected, answer too large).
    struct Answer {
        bool responded = false;
        int status = 0;
        std::string body;
        std::string error;  // the transport error when nothing arrived
    };

    // Sends `method` to `url` ("http://host:port/path?query" or https) and awaits the whole
    // answer; resolving, connecting, sending and the whole answer end by one deadline
    // `timeout` after the start. https verifies the server's certificate and that it names
    // the host asked for (system trust store, or the CA file of `config` when it names one). An
    // answer body above `config`'s answer limit is refused. `config` must outlive the await.
    static boost::asio::awaitable<Answer> exchangeAsync(const Config& config, std::string url, std::string method,
                                                        std::string body, Headers headers,
                                                        std::chrono::milliseconds timeout);

    // One request to baseUrl + path with "Content-Type: application/json" unless the caller
    // gives its own. Up to 3 attempts while the answer is HTTP 429. The result is the answer
    // JSON with `status` = its "code" and `msg` = its "msg"; {"error": "timeout"} when the
    // answer is empty or not JSON (`status` = the HTTP status, `msg` = the answer text) or
    // when no response arrived (`status` and `msg` keep the caller's values).
    // Each attempt ends by `config`'s request time-out; the pause between attempts (`config`'s
    // 429 pause) is a timer. `config`, `status` and `msg` must outlive the await.
    static boost::asio::awaitable<Json> httpAsync(const Config& config, std::string baseUrl, std::string path,
                                                  std::optional<std::string> body, MethodType method,
                                                  Headers requestHeader, int& status, std::string& msg);

    // POSTs `jPara` (form type) to the URL `jIphttp`; true when an answer came back within
    // `config`'s wait.
    static boost::asio::awaitable<bool> urlSessionPostAsync(const Config& config, std::string jPara,
                                                            std::string jIphttp);

    // A text fit for the log: in a JSON text (optionally "N#"-framed) every string member
    // whose name mentions a token, a password or a secret is masked; other texts unchanged.
    static std::string maskForLog(const std::string& text);
};

}  // namespace kesu
