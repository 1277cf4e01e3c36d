// Fuzzes what the control server does with the bytes of a connection before any command
// runs: Beast's request parser with the server's limits, then the body's decoding into the
// request the command table is handed (the prefix and the JSON envelope). The table itself is
// left out: its commands run real actions.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "FuzzCheck.h"
#include "control/RequestHandle.h"
#include "control/RequestParse.h"

constexpr std::size_t kMaxBody = 4096;  // small, so that bodies over the limit are reached

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    std::string body;
    const unsigned status = kesu::control::parseRequest(bytes, kMaxBody, body);
    check(status == 0 || status == 200 || status == 400 || status == 413 || status == 431);
    if (status != 200) {
        check(body.empty());
        return 0;
    }
    check(body.size() <= kMaxBody);
    const auto request = kesu::RequestHandle::decode(body);
    if (request) check(request->params.is_object() || request->params.is_array() || request->params.is_string());
    return 0;
}
