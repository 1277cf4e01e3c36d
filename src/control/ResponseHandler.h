// The dispatcher behind the control server: turns a decoded request into its action and
// the JSON answer (or the empty text).
#pragma once

#include <boost/asio/awaitable.hpp>

#include <string>
#include <string_view>

#include "control/RequestEvent.h"

namespace kesu {

class DeviceTable;
class EventLoop;
class PreconnectRegistry;
class PreconnectScheduler;
class PreconnectListReporter;
class LanListReporter;

// The parts of the running service the commands reach (the composition root hands them to
// the control server); a part left null answers as if it were empty.
struct CommandServices {
    DeviceTable* devices = nullptr;
    LanListReporter* lanReport = nullptr;
    PreconnectRegistry* registry = nullptr;
    PreconnectScheduler* scheduler = nullptr;
    PreconnectListReporter* preconnectReport = nullptr;
    EventLoop* loop = nullptr;  // where the commands that await run, and the launches' pool
};

class ResponseHandler {
public:
    // The dispatcher's entry, a coroutine on the event loop: the answer to one request (the
    // empty text means an empty HTTP body). What blocks (a program launch) runs on the
    // loop's pool meanwhile.
    static boost::asio::awaitable<std::string> respond(requestObj request, CommandServices services = {});
    // Whether the command for `event` is a coroutine that awaits on the loop.
    static bool awaitsOnLoop(RequestEvent event);
    // The answer to one request, run on the calling thread (never the loop's): a command that
    // awaits on the loop runs there meanwhile. A failure answers the empty text.
    static std::string answer(const requestObj& request, const CommandServices& services = {});
    static std::string create(const requestObj& request, const CommandServices& services = {});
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
