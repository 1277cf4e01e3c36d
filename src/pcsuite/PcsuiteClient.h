// The requests that wait for the PC suite's answer (bury points, the busy checks) and the
// HeartBeat to the service's own control server. Each is a coroutine awaited on the event
// loop, ending by its time-out; no thread waits for the peer.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <optional>
#include <string>

namespace kesu {

struct Config;

// Every request goes to the addresses and ends by the time-outs of the `config` it is given,
// which must outlive the await.
class PcsuiteClient {
public:
    // Frames a non-empty text as "N#text" (N its count of user-perceived characters) into
    // `finalStr`; false, and nothing framed, for an empty text.
    static bool RebuildEventData(const std::string& str, std::string& finalStr);
    // Posts a list-shape bury-point text to the PC suite; true when it answered "000000".
    static boost::asio::awaitable<bool> sendBuryPointAsync(const Config& config, std::string data);
    // The PC suite's busy answer: may a device of the asked type connect? A PC suite that
    // does not answer counts as "connectable". When busy, the PC suite's connected device
    // type and connection status.
    struct Connectable {
        bool connectable = true;
        std::string respondDeviceType;
        std::string connectStatus;
    };
    static boost::asio::awaitable<Connectable> isDeviceConnectableAsync(const Config& config, std::string deviceType);
    // Asks the PC suite whether it is already connected to a phone: the number of its
    // "N#..." answer, none when it gave none.
    static boost::asio::awaitable<std::optional<int>> isConnectToPhoneAlreadyAsync(const Config& config);
    // Sends a HeartBeat to the service's own control server; true when it answered.
    static boost::asio::awaitable<bool> isHttpAliveAsync(const Config& config);
    // Sends `data` with `method` to `url`; true when an answer came back.
    static boost::asio::awaitable<bool> httpMsgSendAsync(const Config& config, std::string data, std::string url,
                                                         std::string method);
};

}  // namespace kesu
