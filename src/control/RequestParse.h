// How the control server reads a request: Beast's parser with the server's limits, and what
// a failed read means for the answer. Shared by the server and its fuzz target, which feeds
// bytes without a socket.
#pragma once

#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>

#include <cstddef>
#include <string>
#include <string_view>

namespace kesu::control {

using RequestParser = boost::beast::http::request_parser<boost::beast::http::string_body>;

// Largest request line plus header fields.
inline constexpr std::size_t kHeaderLimit = 8 * 1024;

// The parser's limits: the body (Content-Length or chunks) at most `maxBody` bytes.
void applyLimits(RequestParser& parser, std::size_t maxBody);

// What a read that failed with `error` is answered with before the connection closes: 413
// for a body over the limit, 431 for a header over it, 400 for bytes that are not HTTP; 0 for
// the end of the connection, a time-out or a cancellation (closed unanswered).
unsigned statusForReadError(const boost::system::error_code& error);

// The request in `bytes` read as the server reads one: 200 and its body in `body` when a
// whole request was there, 0 when more bytes are needed, else statusForReadError's answer.
unsigned parseRequest(std::string_view bytes, std::size_t maxBody, std::string& body);

}  // namespace kesu::control
