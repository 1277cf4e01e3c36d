// The answers every connection path gives the PC suite when it cannot start a connection
// because another one runs. The PC suite parses these texts, and each path has always sent
// its own layout, so the layout is the caller's choice.
#pragma once

#include <string>

namespace kesu {

enum class JsonLayout { Pretty, Compact };

// {"error": -10001 (STATE_BUSY), "error_message": "STATE_BUSY", "connection_steps": "_WI:-1"}:
// the PC-initiated connection refused while another connection runs.
std::string freshLinkBusyReply(JsonLayout layout);

// {"error": -10015 (PC_CONN_PAD_BUSY) when `connectingType` is "pad", else -10014
// (PC_CONN_PHONE_BUSY), "error_message": "PC_STATE_BUSY"}, pretty: the connection over a
// held link refused while another connection runs.
std::string heldLinkBusyReply(const std::string& connectingType);

}  // namespace kesu
