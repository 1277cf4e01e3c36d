#include "cloud/PcReport.h"

#include "account/DataInstance.h"
#include "core/Log.h"
#include "platform/SystemInfo.h"

namespace kesu {

namespace {

// A DeviceType of the connect center: this service always reports a PC.
constexpr int kPcDeviceType = 3;

std::string valueOf(const std::map<std::string, std::string>& entry, const std::string& key) {
    const auto it = entry.find(key);
    return it == entry.end() ? std::string() : it->second;
}

}  // namespace

Json PcReport::build(const PcReportFacts& facts) {
    // The address sets use the keys phones use for theirs, so each side reads the other's the
    // same way; the mask travels under "netmark".
    Json inets = Json::array();
    for (const auto& network : facts.networks) {
        inets.push_back({{"inet", valueOf(network, "ip")},
                         {"localInet", valueOf(network, "ip")},
                         {"netmark", valueOf(network, "netmask")},
                         {"ssid", valueOf(network, "ssid")}});
    }
    return Json{{"userId", facts.userId},
                {"deviceId", facts.deviceId},
                {"type", kPcDeviceType},
                {"name", facts.name},
                {"bluetooth", facts.macAddress},
                {"inets", std::move(inets)},
                {"bizInfo", {{"office_suite", {{"businessId", facts.macAddress}}}}},
                {"company", valueOf(facts.systemInfo, "vendor")},
                {"model", valueOf(facts.systemInfo, "model")},
                {"btSwitch", 0},
                {"wifiSwitch", facts.wifiOn ? 1 : 0},
                {"pushInfo", {{"clientId", facts.clientId}}},
                {"ext", {{"pc_pcsuite_version", facts.version}}}};
}

PcReportFacts PcReport::gather(SystemInfo& system, const SharedDatabaseParam& record, std::string deviceId) {
    PcReportFacts facts;
    // Read after the id was asked for: asking the PC suite may have refreshed the version too.
    const databaseParam account = record.get();
    facts.deviceId = std::move(deviceId);
    facts.version = account.version;
    if (facts.version.empty()) facts.version = Log::versionCode;
    facts.userId = account.openid;
    facts.clientId = account.clientId;
    facts.name = system.getFullLocalName();
    facts.macAddress = system.getMacAddress();
    facts.networks = system.GetNetworkInfoList();
    facts.systemInfo = system.GetPcSystemInfo();
    facts.wifiOn = system.SsidWifiCondition();
    return facts;
}

}  // namespace kesu
