// The local control server on the service's event loop: 127.0.0.1 (port 9197 by default),
// every method and path, HTTP/1.1 with keep-alive. Each request body is decoded from its
// length-prefixed envelope, dispatched, and answered "N#json" or with an empty body.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "control/RequestEvent.h"
#include "control/ResponseHandler.h"

namespace kesu {

class EventLoop;

class HttpService {
public:
    // The commands reach `services` of the running service.
    explicit HttpService(EventLoop& loop, CommandServices services = {});
    ~HttpService();  // stop(), then waits for the commands still running
    HttpService(const HttpService&) = delete;
    HttpService& operator=(const HttpService&) = delete;

    // Listens if not listening yet. False when it could not listen. Any thread but the loop's
    // workers; the loop must be running.
    bool startHttpService();
    // Closes the listener and every connection (a command under way finishes, its answer is
    // dropped).
    void stop();
    // The port actually listened on (useful when Config asks for port 0), 0 when stopped.
    int port() const;

    // A request body decoded: 0xFF bytes dropped, the "N#" prefix and the envelope read.
    // Nothing when the body cannot be decoded at all.
    static std::optional<requestObj> decode(const std::string& body);
    // The full answer body for a request body, the command run on the calling thread:
    // "N#json" or "".
    static std::string handleBody(const std::string& body, const CommandServices& services = {});

private:
    struct Server;

    EventLoop& loop_;
    const CommandServices services_;
    mutable std::mutex mutex_;
    std::shared_ptr<Server> server_;  // loop only
    int port_ = 0;
};

}  // namespace kesu
