/*
 * Wraps Beast's request parser with the control server's header and body limits, and maps a failed
 * read to the status sent before closing. parseRequest feeds a byte buffer through the same parser
 * the server uses, so a caller without a socket gets the same verdict.
 */
#include "control/RequestParse.h"

#include <boost/asio/buffer.hpp>

namespace kesu::control {

namespace http = boost::beast::http;

void applyLimits(RequestParser& parser, std::size_t maxBody) {
    parser.header_limit(static_cast<std::uint32_t>(kHeaderLimit));
    parser.body_limit(maxBody);
}

unsigned statusForReadError(const boost::system::error_code& error) {
    if (error == http::error::body_limit) return 413;
    if (error == http::error::header_limit) return 431;
    // An end of stream (before or inside a message) closes unanswered, like a time-out.
    if (error == http::error::end_of_stream || error == http::error::partial_message) return 0;
    // Other Beast HTTP errors share this category with bad_method (bad field, version, chunk and
    // so on), so any malformed request gets 400.
    if (error.category() == http::make_error_code(http::error::bad_method).category()) return 400;
    return 0;
}

unsigned parseRequest(std::string_view bytes, std::size_t maxBody, std::string& body) {
    RequestParser parser;
    applyLimits(parser, maxBody);
    // Eager parsing lets a single put() go on into the body, so a complete request is consumed in
    // few turns.
    parser.eager(true);
    boost::system::error_code error;
    while (!parser.is_done()) {
        const std::size_t used = parser.put(boost::asio::buffer(bytes.data(), bytes.size()), error);
        bytes.remove_prefix(used);
        if (error == http::error::need_more) return 0;
        if (error) return statusForReadError(error);
        // No bytes taken and no error means nothing more can be fed, so the request counts as
        // incomplete.
        if (used == 0) return 0;
    }
    body = parser.release().body();
    return 200;
}

}  // namespace kesu::control
