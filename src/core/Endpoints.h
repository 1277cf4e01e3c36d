// Where the service's peers answer: the PC suite's HTTP listener, the service's own control
// server and the connect center (whose address a host override file may change).
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace kesu {

struct Config;

class Endpoints {
public:
    // Reads the host override file of `config` and takes its connect-center URL into `config`,
    // if it names one. At start, before anything that reads the configuration runs.
    static void getConnectCenterUrl(Config& config);
    // The first "ConnectionCenterHost=..." entry (up to the next blank or line end) of the
    // host override file's text; nothing when it has none.
    static std::optional<std::string> parseSwitchHost(std::string_view content);

    // The addresses `config` gives: the PC suite's, the control server's and paths below the
    // PC suite's.
    static std::string pcsuiteHttpServerUrl(const Config& config);              // http://127.0.0.1:9199/
    static std::string kesuConnHttpServerUrl(const Config& config);             // http://127.0.0.1:9197/
    static std::string pcsuiteHttpServerSSDPQueryAllUrl(const Config& config);  // .../SSDPQueryAll
    static std::string pcsuiteHttpServerPushGattClientListUrl(const Config& config);
    static std::string pcsuiteHttpIsConnectBusyUrl(const Config& config);  // .../isConnectBusy?deviceType=
    static std::string pcsuiteHttpServerNotifySystemEventUrl(const Config& config);
};

}  // namespace kesu
