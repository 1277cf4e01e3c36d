// Fuzzes the connect center's replies from the bytes of an answer body on: the reading of the
// body as RequestBase::httpAsync does it (UTF-8 check, JSON with the depth limit, "code" and "msg"),
// the acceptance check of each operation whose reply the service reads (device report, device
// list, event create, event report), and for the device list the bounding of "data" and the
// merge into a pre-connect registry, twice, as a repeated list does. The HTTP exchange is left
// out.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "FuzzCheck.h"
#include "account/DataInstance.h"
#include "cloud/ConnectCenterRequest.h"
#include "cloud/HttpEventSubscriber.h"
#include "core/Config.h"
#include "core/EventLoop.h"
#include "core/Json.h"
#include "core/Text.h"
#include "pcsuite/RequestBase.h"
#include "platform/SystemInfo.h"
#include "platform/fake/FakePlatform.h"
#include "preconnect/PreconnectRegistry.h"

namespace kesu {
namespace {

// The reply as RequestBase::httpAsync hands it on: the parsed body when it is a non-empty object or
// array, else its "timeout" stand-in. `status` and `msg` as it leaves them for a 200 answer.
Json readAnswer(const std::string& body, int& status, std::string& msg) {
    const std::string answerText = text::isValidUtf8(body) ? body : std::string();
    (void)RequestBase::maskForLog(answerText);
    status = 200;
    if (const auto parsed = json::parse(answerText);
        parsed && (parsed->is_object() || parsed->is_array()) && !parsed->empty()) {
        status = static_cast<int>(json::integer(*parsed, "code"));
        msg = json::str(*parsed, "msg");
        return *parsed;
    }
    if (!answerText.empty()) msg = answerText;
    return Json{{"error", "timeout"}};
}

// The registry's keys.
std::set<std::string> keys(const PreconnectRegistry& registry) {
    std::set<std::string> out;
    for (const auto& entry : registry.getAllDevices()) out.insert(entry->getDeviceId());
    return out;
}

}  // namespace
}  // namespace kesu

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace kesu;
    // Entries are made on this loop; it never runs, so nothing is connected.
    static EventLoop loop(1);
    // The entries name the PC through a fake machine.
    static FakePlatform* machine = new FakePlatform();
    static const kesu::Config* config = new kesu::Config();
    static SystemInfo* system = new SystemInfo(*machine, *config);
    static kesu::SharedDatabaseParam* account = new kesu::SharedDatabaseParam();

    const std::string body(reinterpret_cast<const char*>(data), size);
    int status = 0;
    std::string msg;
    const Json reply = readAnswer(body, status, msg);
    check(text::isValidUtf8(msg) && msg.size() <= size);

    for (const auto path : {CENTER_HTTP_PATH::REPORT_DEVICE, CENTER_HTTP_PATH::CREATE_EVENT,
                            CENTER_HTTP_PATH::REPORT_EVENT}) {
        const auto accepted = ConnectCenterRequest::responseIntercept(reply, rawValue(path));
        check(accepted.has_value() == (reply.is_object() && reply.contains("code") &&
                                       reply["code"].is_number_integer() && reply["code"] == 0));
    }

    const auto accepted = ConnectCenterRequest::responseIntercept(reply, rawValue(CENTER_HTTP_PATH::GET_DEVICE_LIST));
    if (!accepted) return 0;
    check(status == 0);
    const auto list = HttpEventSubscriber::listToMerge(*accepted);
    if (!list) {
        check(accepted->contains("data") && !(*accepted)["data"].is_null() && !(*accepted)["data"].is_array());
        return 0;
    }
    const Json records = json::array(*list, "data");
    check(records.size() <= HttpEventSubscriber::maxListedDevices);

    // A merge makes at most one entry per record, each under a device key; merging the same
    // list again keeps the same entries.
    PreconnectRegistry registry(loop, *system, *account, *config);
    registry.addFarawayDevices(*list);
    const auto first = keys(registry);
    check(first.size() <= records.size());
    for (const auto& key : first)
        check(!key.empty() && key.size() % 2 == 0 && key.find_first_not_of("0123456789abcdef") == std::string::npos);
    for (const auto& entry : registry.getAllDevices()) (void)json::compact(entry->getPcsuiteDeviceInfo());
    (void)registry.getSortWaitForPreFarDevices();

    registry.addFarawayDevices(*list);
    check(keys(registry) == first);
    // The merges' changes were queued on the loop: run them here, so that nothing piles up.
    loop.context().restart();
    loop.context().poll();
    return 0;
}
