// Decoding of a control request body: the optional "N#" prefix and the JSON envelope
// {"event", "args"} or {"cmd", "param"}.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "control/RequestEvent.h"

namespace kesu {

class RequestHandle {
public:
    ControlRequest format(const std::string& requestStr) const;
    // The parsed value: nothing for the empty text; a null value for text that is not JSON.
    std::optional<Json> parseJson(const std::string& jsonString) const;
    static bool isEmpty(const std::string& s) { return s.empty(); }

    // Body bytes to text: 0xFF bytes are left out; invalid UTF-8 gives the empty text.
    static std::string bodyText(std::string_view body);
    // A request body decoded: 0xFF bytes dropped, the "N#" prefix and the envelope read.
    // Nothing when the body cannot be decoded at all (logged).
    static std::optional<ControlRequest> decode(const std::string& body);
};

}  // namespace kesu
