/*
 * Carries out HTTP/1.1 exchanges over TCP or TLS with Boost.Beast coroutines, and masks
 * credentials in texts written to the log. exchangeAsync is the core: it parses the URL, builds
 * the request head, resolves the host or takes an address literal, connects, optionally does a
 * verified TLS handshake, then writes the request and reads one answer, all under one deadline.
 * httpAsync wraps it for JSON calls and retries on status 429; urlSessionPostAsync wraps it for a
 * form post. maskForLog tries the text as JSON, then as framed N#json, then as name=value pairs.
 */
#include "pcsuite/RequestBase.h"

#include <openssl/ssl.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/host_name_verification.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <cstdint>
#include <exception>
#include <utility>
#include <vector>

#include "core/Config.h"
#include "core/Log.h"
#include "core/Text.h"

namespace kesu {

// Any method other than get is sent as POST.
std::string rawValue(MethodType method) { return method == MethodType::get ? "GET" : "POST"; }

std::string rawValue(ContentType type) {
    return type == ContentType::form ? "application/x-www-form-urlencoded" : "application/json";
}

namespace {

// httpAsync makes at most this many exchanges, and so at most two pauses, and only while the
// server keeps answering 429.
constexpr int kMaxAttempts = 3;

// Lowers byte by byte, so the result has the same length as the input; maskCredentialPairs relies
// on this to use positions found in the lowered text on the original.
std::string lowered(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
    return s;
}

bool sameHeaderName(const std::string& a, const std::string& b) { return lowered(a) == lowered(b); }

// The scheme ("http", "https"), the authority ("host:port") and the request target
// ("/path?query") of a URL.
struct UrlParts {
    std::string scheme;
    std::string authority;
    std::string target;
};

std::optional<UrlParts> splitUrl(const std::string& url) {
    const auto schemeEnd = url.find("://");
    if (schemeEnd == std::string::npos) return std::nullopt;
    const std::string scheme = lowered(url.substr(0, schemeEnd));
    if (scheme != "http" && scheme != "https") return std::nullopt;
    const std::string rest = url.substr(schemeEnd + 3);
    const auto authorityEnd = rest.find_first_of("/?#");
    const std::string authority = rest.substr(0, authorityEnd);
    // A '@' is refused, so user information is not accepted in a URL; a blank or line break in the
    // authority is refused too.
    if (authority.empty() || authority.find_first_of(" \t\r\n@") != std::string::npos) return std::nullopt;
    std::string target = authorityEnd == std::string::npos ? "/" : rest.substr(authorityEnd);
    if (const auto fragment = target.find('#'); fragment != std::string::npos) target.erase(fragment);
    if (target.empty() || target.front() != '/') target.insert(target.begin(), '/');
    return UrlParts{scheme, authority, target};
}

// An answer counts only when it is a non-empty object or array.
bool isEmptyAnswer(const Json& j) {
    // A scalar such as 5 or true counts as empty, and so do {} and [].
    if (j.is_object() || j.is_array()) return j.empty();
    return true;
}

// Matched as substrings of lowered names, so "accessToken" and "Set-Cookie" count as credential
// names.
constexpr std::array<const char*, 6> kCredentialWords{"token", "password", "passwd", "secret", "authorization",
                                                      "cookie"};

bool isCredentialName(const std::string& name) {
    const std::string n = lowered(name);
    return std::any_of(kCredentialWords.begin(), kCredentialWords.end(),
                       [&](const char* word) { return n.find(word) != std::string::npos; });
}

// A credential as the log shows it: its first and last three characters around "****", or
// "****" alone when it is too short to keep any of it.
std::string maskedValue(const std::string& value) {
    if (value.empty()) return value;
    const std::string shown = text::paramAddMask(value);
    // When paramAddMask leaves the value unchanged, none of it is shown.
    return shown == value ? "****" : shown;
}

// Masks, in a text that is not JSON, the value after every credential word followed by "="
// or ":" ("token=abc", "Token: abc", "'token':'abc'"); true when anything was masked.
bool maskCredentialPairs(std::string& text) {
    const std::string low = lowered(text);
    const auto isValueEnd = [](char c) {
        return std::isspace(static_cast<unsigned char>(c)) || c == '"' || c == '\'' || c == '&' || c == ',' ||
               c == ';' || c == '}' || c == '<';
    };
    std::string out;
    std::size_t copied = 0;
    bool masked = false;
    // The next place of each word, searched again only once the scan has passed it, so that a
    // long text is read about once per word.
    std::array<std::size_t, kCredentialWords.size()> next{};
    // Each word's first place in the whole lowered text.
    for (std::size_t w = 0; w < kCredentialWords.size(); ++w) next[w] = low.find(kCredentialWords[w]);
    for (std::size_t pos = 0; pos < low.size();) {
        std::size_t hit = std::string::npos;
        std::size_t wordLength = 0;
        for (std::size_t w = 0; w < kCredentialWords.size(); ++w) {
            // A place the scan has passed is searched again from pos; a word that no longer occurs
            // keeps npos, which is never below hit.
            if (next[w] != std::string::npos && next[w] < pos) next[w] = low.find(kCredentialWords[w], pos);
            if (next[w] < hit) {
                hit = next[w];
                wordLength = std::char_traits<char>::length(kCredentialWords[w]);
            }
        }
        if (hit == std::string::npos) break;
        // Skips the rest of a longer name ("token_id", "tokens") and any quotes or blanks before
        // the separator.
        std::size_t i = hit + wordLength;
        while (i < low.size() && (std::isalnum(static_cast<unsigned char>(low[i])) || low[i] == '_')) ++i;
        while (i < low.size() && (low[i] == '"' || low[i] == '\'' || low[i] == ' ')) ++i;
        // With no '=' or ':' after the name, nothing is masked and the scan moves on.
        if (i < low.size() && (low[i] == '=' || low[i] == ':')) {
            ++i;
            while (i < low.size() && (low[i] == ' ' || low[i] == '"' || low[i] == '\'')) ++i;
            std::size_t end = i;
            while (end < low.size() && !isValueEnd(text[end])) ++end;
            // Example: in "id=1&token=abc123&x=2" the value "abc123" lies between '=' and '&' and
            // is replaced by its masked form, after the text before it is copied once.
            if (end > i) {
                out.append(text, copied, i - copied);
                out += maskedValue(text.substr(i, end - i));
                copied = end;
                masked = true;
            }
            i = end;
        }
        // pos moves past the hit even when no value followed, so the loop always ends.
        pos = std::max(i, hit + 1);
    }
    // The text is rebuilt only when something was masked, with the tail after the last masked
    // value appended.
    if (masked) text = out + text.substr(copied);
    return masked;
}

// Masks credential members in place; true when anything was masked.
bool maskCredentials(Json& j) {
    bool masked = false;
    if (j.is_object()) {
        for (auto it = j.begin(); it != j.end(); ++it) {
            // A credential text is masked partly, and a credential number or boolean becomes
            // "****"; a credential object, array or null, and every other member, is searched
            // recursively.
            if (isCredentialName(it.key()) && it->is_string()) {
                *it = maskedValue(it->get<std::string>());
                masked = true;
            } else if (isCredentialName(it.key()) && !it->is_null() && !it->is_object() && !it->is_array()) {
                *it = "****";
                masked = true;
            } else {
                masked = maskCredentials(*it) || masked;
            }
        }
    } else if (j.is_array()) {
        for (auto& item : j) masked = maskCredentials(item) || masked;
    }
    return masked;
}

// A framed text "N#json": the position just after '#', or npos.
std::size_t framedJsonStart(const std::string& text) {
    const auto hash = text.find('#');
    // The prefix must be 1 to 12 digits: "12#{}" gives 3, while "#{}" and "a1#{}" give npos.
    if (hash == std::string::npos || hash == 0 || hash > 12) return std::string::npos;
    for (std::size_t i = 0; i < hash; ++i)
        if (!std::isdigit(static_cast<unsigned char>(text[i]))) return std::string::npos;
    return hash + 1;
}

}  // namespace

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using Clock = std::chrono::steady_clock;

// Defaults the client has always sent, so that peers see the same request head.
constexpr const char* kUserAgent = "KesuConnService/" KESU_VERSION;
// The largest answer head the parser accepts; the limit on the body comes from the config.
constexpr std::size_t kMaxAnswerHead = 64 * 1024;

// The pieces of an http(s) URL the exchange needs.
struct Target {
    bool tls = false;
    std::string host;  // without the brackets of an IPv6 literal
    std::uint16_t port = 0;
    std::string hostHeader;  // "host:port", the port left out when it is the scheme's default
    std::string target;      // "/path?query"
};

std::optional<Target> parseTarget(const std::string& url) {
    const auto parts = splitUrl(url);
    if (!parts) return std::nullopt;
    Target t;
    t.tls = parts->scheme == "https";
    const std::string& authority = parts->authority;
    std::string portText;
    // A bracketed host is an IPv6 literal: "[::1]:8443" gives host "::1" and port 8443, and
    // anything but ':' after ']' is refused.
    if (authority.front() == '[') {
        const auto close = authority.find(']');
        if (close == std::string::npos) return std::nullopt;
        t.host = authority.substr(1, close - 1);
        const std::string rest = authority.substr(close + 1);
        if (!rest.empty() && rest.front() != ':') return std::nullopt;
        if (!rest.empty()) portText = rest.substr(1);
    } else {
        const auto colon = authority.find(':');
        t.host = authority.substr(0, colon);
        if (colon != std::string::npos) portText = authority.substr(colon + 1);
        // A colon with no port after it ("h:") is refused.
        if (colon != std::string::npos && portText.empty()) return std::nullopt;
    }
    if (t.host.empty()) return std::nullopt;
    const std::uint16_t defaultPort = t.tls ? 443 : 80;
    t.port = defaultPort;
    if (!portText.empty()) {
        unsigned value = 0;
        const auto [end, ec] = std::from_chars(portText.data(), portText.data() + portText.size(), value);
        // from_chars into an unsigned refuses signs and trailing text, so "80x", "+80", "0" and
        // "70000" are all refused.
        if (ec != std::errc() || end != portText.data() + portText.size() || value == 0 || value > 65535)
            return std::nullopt;
        t.port = static_cast<std::uint16_t>(value);
    }
    const bool v6 = t.host.find(':') != std::string::npos;
    t.hostHeader = (v6 ? "[" + t.host + "]" : t.host) + (t.port == defaultPort ? "" : ":" + std::to_string(t.port));
    t.target = parts->target;
    return t;
}

bool hasHeader(const RequestBase::Headers& headers, const std::string& name) {
    return std::any_of(headers.begin(), headers.end(), [&](const auto& h) { return sameHeaderName(h.first, name); });
}

// The request head as the client has always written it: the caller's headers plus the
// defaults it did not give, in case-insensitive name order.
std::optional<http::request<http::string_body>> buildRequest(const Target& t, const std::string& method,
                                                             std::string body, const RequestBase::Headers& given) {
    std::vector<std::pair<std::string, std::string>> fields(given.begin(), given.end());
    const auto addDefault = [&](const std::string& name, const std::string& value) {
        // Compared with the caller's headers by case-insensitive name, so a "content-type" from
        // the caller stops the default "Content-Type".
        if (!hasHeader(given, name)) fields.emplace_back(name, value);
    };
    addDefault("Accept", "*/*");
    addDefault("Connection", "close");
    addDefault("Host", t.hostHeader);
    addDefault("User-Agent", kUserAgent);
    // Content-Length counts the body's bytes; a POST, PUT or PATCH with no body still gets
    // Content-Length 0.
    if (!body.empty()) {
        addDefault("Content-Type", "text/plain");
        addDefault("Content-Length", std::to_string(body.size()));
    } else if (method == "POST" || method == "PUT" || method == "PATCH") {
        addDefault("Content-Length", "0");
    }
    // stable_sort keeps the caller's order among headers whose names differ only in case.
    std::stable_sort(fields.begin(), fields.end(),
                     [](const auto& a, const auto& b) { return lowered(a.first) < lowered(b.first); });

    http::request<http::string_body> request;
    request.method_string(method);
    request.target(t.target);
    request.version(11);
    for (const auto& [name, value] : fields) {
        // A name or value that would end the line could add headers of its own.
        if (name.empty() || name.find_first_of(" :\r\n") != std::string::npos ||
            value.find_first_of("\r\n") != std::string::npos)
            return std::nullopt;
        request.insert(name, value);
    }
    request.body() = std::move(body);
    return request;
}

// Why nothing arrived, for the log.
std::string failure(const char* step, const beast::error_code& ec, Clock::time_point deadline) {
    // Once the deadline has passed, any error is reported as a time-out.
    if (ec == beast::error::timeout || Clock::now() >= deadline) return std::string(step) + ": no complete answer in time";
    return std::string(step) + ": " + ec.message();
}

// Sends the request on a connected stream (TCP or TLS) and reads the answer.
template <class Stream>
asio::awaitable<RequestBase::Answer> talk(Stream& stream, http::request<http::string_body>& request,
                                          Clock::time_point deadline, std::size_t maxBody) {
    RequestBase::Answer answer;
    // The time limit on this write and the read below is the expiry set on the TCP stream in
    // exchangeAsync; deadline here only shapes the error text.
    auto [writeError, written] = co_await http::async_write(stream, request, asio::as_tuple(asio::use_awaitable));
    (void)written;
    if (writeError) {
        answer.error = failure("send", writeError, deadline);
        co_return answer;
    }
    beast::flat_buffer buffer;
    http::response_parser<http::string_body> parser;
    parser.header_limit(kMaxAnswerHead);
    parser.body_limit(maxBody);
    auto [readError, read] = co_await http::async_read(stream, buffer, parser, asio::as_tuple(asio::use_awaitable));
    (void)read;
    // An answer over maxBody bytes is not kept and counts as no answer.
    if (readError == http::error::body_limit) {
        answer.error = "answer larger than " + std::to_string(maxBody) + " bytes";
    } else if (readError) {
        answer.error = failure("answer", readError, deadline);
    } else {
        // Every complete answer counts as responded, whatever its status, e.g. a 500 or a 429.
        answer.responded = true;
        answer.status = static_cast<int>(parser.get().result_int());
        answer.body = std::move(parser.get().body());
    }
    co_return answer;
}

}  // namespace

asio::awaitable<RequestBase::Answer> RequestBase::exchangeAsync(const Config& config, std::string url,
                                                               std::string method, std::string body, Headers headers,
                                                               std::chrono::milliseconds timeout) {
    // One deadline for the whole exchange: lookup, connect, handshake, send and answer all share
    // timeout.
    const auto deadline = Clock::now() + timeout;
    Answer answer;
    const auto target = parseTarget(url);
    if (!target) {
        answer.error = "invalid URL";
        co_return answer;
    }
    auto request = buildRequest(*target, method, std::move(body), headers);
    if (!request) {
        answer.error = "invalid header";
        co_return answer;
    }
    const std::size_t maxBody = config.httpMaxAnswerBody;
    const auto executor = co_await asio::this_coro::executor;

    // An address literal needs no lookup (and so no resolver thread); a name is looked up.
    // A lookup cannot be cut short: the system resolver's own time-out bounds it.
    std::vector<asio::ip::tcp::endpoint> endpoints;
    beast::error_code notLiteral;
    // notLiteral stays set for a host name and is used again below to decide on server name
    // indication.
    const auto literal = asio::ip::make_address(target->host, notLiteral);
    if (!notLiteral) {
        endpoints.emplace_back(literal, target->port);
    } else {
        asio::ip::tcp::resolver resolver(executor);
        const std::string service = std::to_string(target->port);
        auto [resolveError, results] = co_await resolver.async_resolve(target->host, service,
                                                                       asio::as_tuple(asio::use_awaitable));
        // A lookup that succeeded but ended past the deadline still counts as a time-out.
        if (!resolveError && Clock::now() >= deadline) resolveError = beast::error::timeout;
        if (resolveError) {
            answer.error = failure("resolve", resolveError, deadline);
            co_return answer;
        }
        for (const auto& entry : results) endpoints.push_back(entry.endpoint());
    }

    beast::tcp_stream tcp(executor);
    // Setting the expiry once makes every later operation on the stream fail at the same deadline,
    // rather than each step getting its own time.
    tcp.expires_at(deadline);
    // Tries the endpoints in order until one connects.
    auto [connectError, connected] = co_await tcp.async_connect(endpoints, asio::as_tuple(asio::use_awaitable));
    (void)connected;
    if (connectError) {
        answer.error = failure("connect", connectError, deadline);
        co_return answer;
    }
    if (!target->tls) co_return co_await talk(tcp, *request, deadline, maxBody);

    asio::ssl::context tlsContext(asio::ssl::context::tls_client);
    beast::error_code ec;
    // With caCertPath set, only that file's authorities verify the peer; otherwise the system's
    // default store does.
    if (!config.caCertPath.empty()) {
        tlsContext.load_verify_file(config.caCertPath, ec);
    } else {
        tlsContext.set_default_verify_paths(ec);
    }
    if (ec) {
        answer.error = "trust store: " + ec.message();
        co_return answer;
    }
    beast::ssl_stream<beast::tcp_stream> tls(std::move(tcp), tlsContext);
    // The handshake fails unless the certificate chains to the store above and names target->host.
    tls.set_verify_mode(asio::ssl::verify_peer);
    tls.set_verify_callback(asio::ssl::host_name_verification(target->host));
    // Server name indication is for names only, never for address literals.
    if (notLiteral && !SSL_set_tlsext_host_name(tls.native_handle(), target->host.c_str())) {
        answer.error = "TLS: server name not accepted";
        co_return answer;
    }
    auto [handshakeError] = co_await tls.async_handshake(asio::ssl::stream_base::client, asio::as_tuple(asio::use_awaitable));
    if (handshakeError) {
        answer.error = failure("TLS handshake", handshakeError, deadline);
        co_return answer;
    }
    co_return co_await talk(tls, *request, deadline, maxBody);
}

asio::awaitable<Json> RequestBase::httpAsync(const Config& config, std::string baseUrl, std::string path,
                                            std::optional<std::string> body, MethodType method, Headers requestHeader,
                                            int& status, std::string& msg) {
    Log::mPrintlog("[RequestBase][http] path: " + path);
    const std::string url = baseUrl + path;

    // Content-Type defaults to JSON; a caller header with the same name in any case replaces it,
    // so "content-type: text/plain" removes "Content-Type" and is set under its own spelling.
    Headers headers{{"Content-Type", rawValue(ContentType::json)}};
    for (const auto& header : requestHeader) {
        std::erase_if(headers, [&](const auto& pair) { return sameHeaderName(pair.first, header.first); });
        headers[header.first] = header.second;
    }

    const std::chrono::milliseconds timeout = config.httpRequestTimeout;
    const std::chrono::milliseconds pause = config.http429Pause;
    const std::string methodText = rawValue(method);
    const std::string bodyText = body.value_or(std::string());
    asio::steady_timer pauseTimer(co_await asio::this_coro::executor);

    Answer answer;
    std::string answerText;  // the answer as UTF-8 text, empty when it is not UTF-8
    for (int attempt = 1; attempt <= kMaxAttempts; ++attempt) {
        // Each attempt gets the full timeout afresh.
        answer = co_await exchangeAsync(config, url, methodText, bodyText, headers, timeout);
        // A failed exchange is not retried; only a 429 answer is.
        if (!answer.responded) {
            Log::mPrintlog("[RequestBase][http] Invalid response, path: " + path + " error is: " + answer.error);
            break;
        }
        // A body that is not valid UTF-8 is treated as empty, so it is neither logged nor parsed.
        answerText = text::isValidUtf8(answer.body) ? answer.body : std::string();
        Log::mPrintlog("[RequestBase][http] http client have respond data! " + path +
                         " data: " + maskForLog(answerText) + "\n");
        if (answer.status != static_cast<int>(StatusCode::TOOMANYREQUESTS)) break;
        Log::mPrintlog("[RequestBase][http] http request status code is 429, request again, request num: " +
                         std::to_string(attempt) + "\n");
        // After the last 429 there is no pause, and that answer is handled below like any other.
        if (attempt == kMaxAttempts) break;
        pauseTimer.expires_after(pause);
        co_await pauseTimer.async_wait(asio::as_tuple(asio::use_awaitable));
    }

    if (answer.responded) {
        status = answer.status;
        // A non-empty JSON object or array is returned, with status taken from its code member and
        // msg from its msg member in place of the HTTP status.
        if (const auto parsed = json::parse(answerText); parsed && !isEmptyAnswer(*parsed)) {
            status = static_cast<int>(json::integer(*parsed, "code"));
            msg = json::str(*parsed, "msg");
            co_return *parsed;
        }
        // A non-JSON or empty answer keeps the HTTP status and puts its text into msg, then falls
        // through to the error result.
        if (!answerText.empty()) msg = answerText;
    }
    Log::mPrintlog("[RequestBase][http] " + url + " timeout 20s \n");
    // Every failure returns this object; when no answer came at all, status and msg are left as
    // the caller set them.
    co_return Json{{"error", "timeout"}};
}

asio::awaitable<bool> RequestBase::urlSessionPostAsync(const Config& config, std::string jPara, std::string jIphttp) {
    Headers headers{{"Content-Type", rawValue(ContentType::form)}};
    std::string method = rawValue(MethodType::post);
    // Any answer counts as success, whatever its status.
    const Answer answer = co_await exchangeAsync(config, std::move(jIphttp), std::move(method), std::move(jPara),
                                                 std::move(headers), config.httpWaitTimeout);
    if (answer.responded) {
        Log::mPrintlog("[Notify Pcsuite] Notify Server to accept mirroscreen data success\n");
        co_return true;
    }
    Log::mPrintlog("[Notify Pcsuite] Notify Server to accept mirroscreen data but no response return\n");
    co_return false;
}

std::string RequestBase::maskForLog(const std::string& text) {
    // Texts without credentials are logged exactly as they are.
    const std::string low = lowered(text);
    const bool mentionsCredential = std::any_of(kCredentialWords.begin(), kCredentialWords.end(),
                                                [&](const char* word) { return text::contains(low, word); });
    // The quick check on the lowered text spares parsing a text that mentions no credential word.
    if (!mentionsCredential) return text;
    if (auto parsed = json::parse(text)) {
        // A JSON text whose credential words appear only in values, not in names, comes back
        // unchanged.
        return maskCredentials(*parsed) ? json::compact(*parsed) : text;
    }
    if (const auto start = framedJsonStart(text); start != std::string::npos) {
        if (auto parsed = json::parse(std::string_view(text).substr(start))) {
            // The N# prefix is kept, and only the JSON after it is written again in compact form.
            return maskCredentials(*parsed) ? text.substr(0, start) + json::compact(*parsed) : text;
        }
    }
    // Not JSON (an error page, a form body): "name=value" and "name: value" pairs.
    std::string shown = text;
    maskCredentialPairs(shown);
    return shown;
}

}  // namespace kesu
