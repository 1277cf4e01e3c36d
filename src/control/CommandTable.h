// The dispatcher behind the control server: a table from each request event to its
// adapter, which checks the request's parameters and makes one call into the owning
// service (CommandContext). Every command is a coroutine on the event loop that returns the
// answer text; what blocks (a program launch, reading the adapters) runs on the loop's pool
// meanwhile.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <string>

#include "control/RequestEvent.h"

namespace kesu {

struct CommandContext;

class CommandTable {
public:
    // `context` outlives the table.
    explicit CommandTable(const CommandContext& context) : context_(context) {}

    // The answer to one request (the empty text means an empty HTTP body). A command that
    // fails answers the empty text.
    boost::asio::awaitable<std::string> respond(ControlRequest request) const;

private:
    const CommandContext& context_;
};

}  // namespace kesu
