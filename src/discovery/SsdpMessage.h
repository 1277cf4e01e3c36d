// The discovery datagrams on the multicast group: building the PC's announcement and the
// search message, classifying a received datagram (old and current announcement formats),
// parsing it into an SsdpDevice and storing it in the discovered-device table.
#pragma once

#include <string>
#include <string_view>

#include "core/Json.h"
#include "discovery/SsdpDevice.h"

namespace kesu {

struct Config;
class DeviceTable;
class SharedDatabaseParam;

class SsdpMessage {
public:
    // ---- Outgoing --------------------------------------------------------------------------
    // The PC's eight-member announcement object ("port": `config`'s phone port).
    static Json pcAnnouncement(const std::string& deviceName, const std::string& deviceId,
                               const std::string& account, const std::string& openId,
                               const std::string& serviceId, const Config& config);
    // "RESPONSE * HTTP/1.1\r\nDATE:<now>\r\ncompatGsonStr:<base64 of the compact object>\r\n"
    static std::string responseMessage(const std::string& deviceName, const std::string& deviceId,
                                       const std::string& account, const std::string& openId,
                                       const std::string& serviceId, const Config& config);
    // The M-SEARCH text (LF-separated lines, the last one ending in CR LF) for `config`'s group.
    static std::string searchMessage(const std::string& deviceId, const std::string& openId,
                                     const std::string& serviceId, const Config& config);
    // The service record the PC announces: pcsuite service id + "--" + share service id.
    static std::string pcServiceRecord();

    // ---- Incoming --------------------------------------------------------------------------
    enum class Handling {
        dropped,        // empty, no sender, not UTF-8, bad payload
        ignored,        // not a device announcement of interest (search, the PC's own, ...)
        oldFormat,      // handed to insertResponseDevice as old format
        currentFormat,  // handed to insertResponseDevice as current format
    };

    // The whole receive path for one datagram from `host`: classification, the own echo
    // (an announcement naming `localName`, this PC's masked name) noted in `table`, parse and
    // store into it, each device marked as of the account `account` holds or not.
    static Handling handleDatagram(std::string_view data, const std::string& host, DeviceTable& table,
                                   const std::string& localName, const SharedDatabaseParam& account);

    // The decoded JSON text of a current-format datagram: what follows the first
    // "compatGsonStr:", CR LF pairs removed, strictly base64-decoded. Empty when absent or
    // undecodable (UTF-8 is not checked here).
    static std::string decodeCompatPayload(std::string_view text);

    // Fill `device` from a current-format JSON text / an old-format datagram text. False for
    // an empty text, and for an old-format text whose markers are missing or out of order.
    static bool parserResponseData(const std::string& ssdpData, SsdpDevice& device);
    static bool parserOldResponseData(const std::string& ssdpData, SsdpDevice& device);

    // Parses (current format when newDataFlag) and stores the record under its device id;
    // `openId` is the PC's own, for isOpenIdSame.
    static void insertResponseDevice(const std::string& recvData, const std::string& ip, const std::string& openId,
                                     bool newDataFlag, DeviceTable& table);

    // ---- Rules -----------------------------------------------------------------------------
    // Values of 7 or more user-perceived characters become first 3 + "****" + last 3 and
    // `full` is false; shorter ones stay as they are with `full` true.
    static std::string maskValue(const std::string& value, bool& full);
    // Lowercase hex of the UTF-8 bytes of the first 4 user-perceived characters of the id.
    static std::string deviceIdentifier(const std::string& announcedId);
};

}  // namespace kesu
