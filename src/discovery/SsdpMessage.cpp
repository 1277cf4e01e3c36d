/*
 * Builds the PC's outgoing discovery texts and turns incoming datagrams into device records in the
 * DeviceTable. handleDatagram is the entry point: it drops empty or non-UTF-8 input and sends old
 * plain-text phone and pad announcements straight to insertResponseDevice. For the newer format it
 * decodes the base64 payload after the compat marker, and marks the own echo when the decoded text
 * contains the local name. insertResponseDevice chooses the JSON or plain-text parser, compares
 * the announced openId with the account's, and stores the record. The masking and identifier rules
 * at the end shape the names, accounts and ids that both parsers produce.
 */
#include "discovery/SsdpMessage.h"

#include <memory>

#include "account/DataInstance.h"
#include "core/ConnectCodes.h"
#include "core/Config.h"
#include "core/Text.h"
#include "core/Log.h"
#include "core/Text.h"
#include "core/WallClock.h"
#include "discovery/Base64.h"
#include "discovery/DeviceTable.h"

namespace kesu {

namespace {

constexpr std::string_view kCompatMarker = "compatGsonStr:";

bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

// The value between the first `open` and the first `close` of the whole text. False when
// either is missing or `close` starts before the value does.
bool between(std::string_view text, std::string_view open, std::string_view close, std::string& value) {
    // Both markers are searched independently from the start of the text. For
    // "deviceName:Tom\r\naccount:x" with open "deviceName:" and close "\r\naccount": start is 0,
    // from is 11, end is 14, and the value is "Tom".
    const auto start = text.find(open);
    const auto end = text.find(close);
    if (start == std::string_view::npos || end == std::string_view::npos) return false;
    const auto from = start + open.size();
    if (end < from) return false;
    value.assign(text.substr(from, end - from));
    return true;
}

// The pcsuite service id every device announcement of interest carries.
const std::string& pcsuiteServiceId() {
    // The static local is computed once, on first use, and reused for every datagram.
    static const std::string id = rawValue(serviceId::pcsuiteId);
    return id;
}

}  // namespace

// ---- Outgoing ------------------------------------------------------------------------------

Json SsdpMessage::pcAnnouncement(const std::string& deviceName, const std::string& deviceId,
                                 const std::string& account, const std::string& openId,
                                 const std::string& serviceId, const Config& config) {
    // "extra" is the string "null", not a JSON null. "port" is the PC's TCP port taken from the
    // config.
    return Json{
        {"deviceName", deviceName},
        {"deviceId", deviceId},
        {"openId", openId},
        {"serviceRecord", serviceId},
        {"port", config.phoneTcpPort},
        {"account", account},
        {"deviceType", "pc"},
        {"extra", "null"},
    };
}

std::string SsdpMessage::responseMessage(const std::string& deviceName, const std::string& deviceId,
                                         const std::string& account, const std::string& openId,
                                         const std::string& serviceId, const Config& config) {
    const std::string body = json::compact(pcAnnouncement(deviceName, deviceId, account, openId, serviceId, config));
    // The compact JSON is base64-encoded after the same compatGsonStr marker that
    // decodeCompatPayload looks for on receipt.
    return "RESPONSE * HTTP/1.1\r\nDATE:" + WallClock::system().getNowTime() +
           "\r\ncompatGsonStr:" + base64::encode(body) + "\r\n";
}

std::string SsdpMessage::searchMessage(const std::string& deviceId, const std::string& openId,
                                       const std::string& serviceId, const Config& config) {
    // Lines are separated by a bare "\n", and only the last line ends with "\r\n".
    return "M-SEARCH * HTTP/1.1\nHost:" + config.ssdpGroup + ":" + std::to_string(config.ssdpPort) +
           "\nMan:\"ssdp:discover\"\nMX:5\nST:kesu_connect\ndeviceId:" + deviceId + "\nopenId:" + openId +
           "\nService:" + serviceId + "\r\n";
}

std::string SsdpMessage::pcServiceRecord() {
    // The pcsuite and share service ids are joined by "--".
    return rawValue(serviceId::pcsuiteId) + "--" + rawValue(serviceId::shareId);
}

// ---- Incoming ------------------------------------------------------------------------------

SsdpMessage::Handling SsdpMessage::handleDatagram(std::string_view data, const std::string& host,
                                                  DeviceTable& table, const std::string& localName,
                                                  const SharedDatabaseParam& account) {
    if (data.empty()) {
        Log::mPrintlog("[ssdpSocket::udpSocket] data is nil ...\n");
        return Handling::dropped;
    }
    if (host.empty()) {
        Log::mPrintlog("[ssdpSocket::udpSocket] host is nil ...\n");
        return Handling::dropped;
    }
    // Anyone on the LAN can send anything: a text that is not UTF-8 is dropped silently.
    if (!text::isValidUtf8(data)) return Handling::dropped;

    // The old plain-text check runs on the raw text first. A datagram that carries both
    // "deviceType:mobile" and the pcsuite id takes this path even if it also has the compat
    // marker.
    if ((contains(data, "deviceType:mobile") || contains(data, "deviceType:pad")) &&
        contains(data, pcsuiteServiceId())) {
        insertResponseDevice(std::string(data), host, account.get(&databaseParam::openid), false, table);
        return Handling::oldFormat;
    }

    // A datagram without the marker, or with a blank line ("\r\n\r\n"), is ignored rather than
    // dropped.
    if (!contains(data, kCompatMarker) || contains(data, "\r\n\r\n")) return Handling::ignored;

    // An empty result covers three cases: a missing marker, an empty payload, and base64 that
    // fails strict decoding.
    const std::string decoded = decodeCompatPayload(data);
    if (decoded.empty()) return Handling::dropped;
    if (!text::isValidUtf8(decoded)) {
        Log::mPrintlog("[ssdpSocket::udpSocket] recvDecodeNSString is nil ...\n");
        return Handling::dropped;
    }
    // An announcement that names this PC (normally its own, looped back) shows that the
    // sockets still hear the group. An empty name would match everything: it matches nothing.
    if (!localName.empty() && contains(decoded, localName)) {
        table.markOwnEcho();
    }
    // The decoded JSON is only substring-checked here. Parsing happens in parserResponseData
    // through insertResponseDevice.
    if ((contains(decoded, "\"deviceType\":\"mobile\"") || contains(decoded, "\"deviceType\":\"pad\"")) &&
        contains(decoded, pcsuiteServiceId())) {
        insertResponseDevice(decoded, host, account.get(&databaseParam::openid), true, table);
        return Handling::currentFormat;
    }
    return Handling::ignored;
}

std::string SsdpMessage::decodeCompatPayload(std::string_view text) {
    const auto at = text.find(kCompatMarker);
    if (at == std::string_view::npos) return {};
    std::string payload;
    std::string_view rest = text.substr(at + kCompatMarker.size());
    payload.reserve(rest.size());
    // Everything after the marker up to the end of the text is joined with each "\r\n" removed, so
    // "AAAA\r\nBBBB\r\n" becomes "AAAABBBB". Any later header lines become part of the payload,
    // and strict decoding then rejects them.
    for (std::size_t crlf; (crlf = rest.find("\r\n")) != std::string_view::npos;) {
        payload.append(rest.substr(0, crlf));
        rest.remove_prefix(crlf + 2);
    }
    payload.append(rest);
    if (payload.empty()) return {};
    auto decoded = base64::decodeStrict(payload);
    return decoded ? std::move(*decoded) : std::string();
}

bool SsdpMessage::parserResponseData(const std::string& ssdpData, SsdpDevice& device) {
    if (ssdpData.empty()) return false;
    // Text that is not JSON reads as an object without members: every value "".
    const Json root = json::parse(ssdpData).value_or(Json::object());

    device.openId = json::str(root, "openId");
    device.guide = json::str(root, "pcCustomizedData");

    std::string name = json::str(root, "deviceName");
    // The longer prefix is tried first, so "kesu Tab" and "kesuTab" both become "Tab".
    if (name.starts_with("kesu ")) {
        name.erase(0, 5);
    } else if (name.starts_with("kesu")) {
        name.erase(0, 4);
    }
    device.deviceName = maskValue(name, device.isDeviceNameFull);
    device.deviceId = deviceIdentifier(json::str(root, "deviceId"));
    device.account = maskValue(json::str(root, "account"), device.isAccountFull);

    const std::string type = json::str(root, "deviceType");
    // Any other deviceType leaves the record's deviceType as it was.
    if (type == "mobile") {
        device.deviceType = "phone";
    } else if (type == "pad") {
        device.deviceType = "pad";
    }
    // Returns true for any non-empty input, even when every field is "". insertResponseDevice then
    // discards records with an empty deviceId.
    return true;
}

bool SsdpMessage::parserOldResponseData(const std::string& ssdpData, SsdpDevice& device) {
    if (ssdpData.empty()) return false;
    std::string name, account, openId, id;
    // All four fields must be present, each followed by the next label in this fixed layout.
    // Otherwise the whole parse fails.
    if (!between(ssdpData, "deviceName:", "\r\naccount", name) ||
        !between(ssdpData, "account:", "\r\ndeviceType", account) ||
        !between(ssdpData, "openId:", "\r\nserviceRecord", openId) ||
        !between(ssdpData, "deviceId:", "\r\nopenId", id)) {
        return false;
    }
    constexpr std::string_view kGuideMarker = "pcCustomizedData:";
    const auto guideAt = ssdpData.find(kGuideMarker);
    if (guideAt == std::string::npos) return false;
    // The guide is only the first grapheme after the marker. A marker at the very end of the text
    // fails the parse.
    const auto guideChars = text::graphemes(std::string_view(ssdpData).substr(guideAt + kGuideMarker.size()));
    if (guideChars.empty()) return false;

    device.deviceName = maskValue(name, device.isDeviceNameFull);
    device.account = maskValue(account, device.isAccountFull);
    device.openId = openId;
    device.guide = std::string(guideChars.front());
    device.deviceId = deviceIdentifier(id);
    // The type comes from a substring search over the whole text, and "mobile" wins when both
    // words appear.
    if (contains(ssdpData, "mobile")) {
        device.deviceType = "phone";
    } else if (contains(ssdpData, "pad")) {
        device.deviceType = "pad";
    }
    return true;
}

void SsdpMessage::insertResponseDevice(const std::string& recvData, const std::string& ip, const std::string& openId,
                                       bool newDataFlag, DeviceTable& table) {
    if (recvData.empty() || ip.empty()) return;

    auto device = std::make_shared<SsdpDevice>();
    const bool parsed = newDataFlag ? parserResponseData(recvData, *device) : parserOldResponseData(recvData, *device);
    // A parse failure is only logged and the record goes on. A record left without a deviceId is
    // stopped by the check below.
    if (!parsed) {
        Log::mPrintlog("[ssdpSocket::insertResponseDevice] receive data is empty or parser fail ...\n");
    }
    // A match needs both ids to be non-empty, so two empty openIds never count as the same
    // account.
    device->isOpenIdSame = !device->openId.empty() && !openId.empty() && device->openId == openId;
    device->ip.push_back(ip);
    if (device->ip.empty() || device->deviceId.empty()) return;

    device->lastUpdate = table.wallClock().currentTimeStamp();
    // Only a newly added device is logged. A refresh of an existing entry returns silently here.
    if (table.store(device).added.empty()) return;
    Log::mPrintlog("[ssdpSocket::insertResponseDevice] Insert ssdp device, deviceId: " + device->deviceId +
                     "  account: " + device->account + "  openId: " + device->openId +
                     "  deviceName: " + device->deviceName + "  guide: " + device->guide +
                     "  isOpenIdSame: " + (device->isOpenIdSame ? "true" : "false") + "\n");
}

// ---- Rules ---------------------------------------------------------------------------------

std::string SsdpMessage::maskValue(const std::string& value, bool& full) {
    // Values of fewer than 7 graphemes are kept in full and the flag is set true. For example,
    // "Pixel" (5) stays as is, while "Galaxy S9" (9) is passed to paramAddMask with the flag set
    // false.
    full = text::graphemeCount(value) < 7;
    return full ? value : text::paramAddMask(value);
}

std::string SsdpMessage::deviceIdentifier(const std::string& announcedId) {
    const auto chars = text::graphemes(announcedId);
    std::string head;
    // Graphemes are taken rather than bytes, so a multi-byte character counts as one. "AB12xyz"
    // gives the head "AB12", and a shorter id uses all it has.
    for (std::size_t i = 0; i < chars.size() && i < 4; ++i) head.append(chars[i]);
    return text::uintToHexString(head);
}

}  // namespace kesu
