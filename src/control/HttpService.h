// The local control server on the service's event loop: 127.0.0.1 (port 9197 by default),
// every method and path, HTTP/1.1 with keep-alive. Each request body is decoded from its
// length-prefixed envelope, dispatched, and answered "N#json" or with an empty body.
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "control/CommandTable.h"

namespace kesu {

struct CommandContext;
struct Config;
class EventLoop;

class HttpService {
public:
    // Serves on `loop` at the address and with the limits of `commands.config`; the commands
    // reach their services through `commands`, which outlives the server.
    HttpService(EventLoop& loop, const CommandContext& commands);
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

private:
    struct Server;

    EventLoop& loop_;
    const Config& config_;
    const CommandTable commands_;
    mutable std::mutex mutex_;
    std::shared_ptr<Server> server_;  // loop only
    int port_ = 0;
};

}  // namespace kesu
