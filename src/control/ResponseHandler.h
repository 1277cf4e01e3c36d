// The dispatcher behind the control server: turns a decoded request into its action and
// the JSON answer (or the empty text).
#pragma once

#include <boost/asio/awaitable.hpp>

#include <string>
#include <string_view>

#include "control/RequestEvent.h"

namespace kesu {

class ResponseHandler {
public:
    // The dispatcher's entry, a coroutine on the event loop: the answer to one request (the
    // empty text means an empty HTTP body). What blocks (a program launch) runs on the
    // loop's pool meanwhile.
    static boost::asio::awaitable<std::string> respond(requestObj request);
    // Whether the command for `event` is a coroutine that awaits on the loop.
    static bool awaitsOnLoop(RequestEvent event);
    // The answer to one request, run on the calling thread (never the loop's): a command that
    // awaits on the loop runs there meanwhile. A failure answers the empty text.
    static std::string answer(const requestObj& request);
    static std::string create(const requestObj& request);
    // Body bytes to text: 0xFF bytes are left out; invalid UTF-8 gives the empty text.
    static std::string switchUint8ArrToString(std::string_view body);
    // {"error": error, "error_message": message} pretty-printed.
    static std::string response(int error, const std::string& message);
    static Json responseObject(int error, const std::string& message);
    // The network adapter report and the system report (firewall and related PC facts).
    static std::string structureQueryAdapterRes();
    static std::string querySystemStatus();
};

}  // namespace kesu
