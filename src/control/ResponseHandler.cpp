/*
 * Turns a decoded control request into its answer text: usually pretty JSON with error and
 * error_message (plus data), or the empty text for no body. respond is the entry point: the events
 * listed in awaitsOnLoop go through the awaited coroutine, and the rest are answered synchronously
 * by create via answer. When create is reached synchronously for a coroutine event,
 * answerFromOutsideTheLoop runs respond on the owning loop and blocks on a future, or drives a
 * private io_context when no loop can take it. Connection commands take a slot from the shared
 * connection arbiter and hold it for the whole attempt; when the slot is taken they answer with a
 * busy reply.
 */
#include "control/ResponseHandler.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include <future>

#include <functional>


#include "account/DataInstance.h"
#include "cloud/ConnectCenterRequest.h"
#include "cloud/KPushReceiveEventHandler.h"
#include "connect/AllowWindow.h"
#include "core/ConnectCodes.h"
#include "connect/ConnectReply.h"
#include "connect/ConnectionArbiter.h"
#include "connect/PcsuiteInterface.h"
#include "connect/Step.h"
#include "core/UdpSocketBase.h"
#include "core/Config.h"
#include "core/EventLoop.h"
#include "core/Text.h"
#include "connect/ConnectionState.h"
#include "core/Log.h"
#include "core/Text.h"
#include "pcsuite/PcsuiteClient.h"
#include "pcsuite/RequestBase.h"
#include "platform/SystemInfo.h"
#include "discovery/DeviceTable.h"
#include "events/EventPublisher.h"
#include "reports/DeviceReports.h"
#include "preconnect/ConnectFlow.h"
#include "preconnect/PreconnectRegistry.h"
#include "preconnect/PreconnectScheduler.h"

namespace kesu {

// Filters like RequestHandle::bodyText: 0xFF bytes are removed, then the whole text becomes empty
// if the rest is not valid UTF-8. For example, 'a',0xFF,'b' gives "ab", while a lone 0xC3 gives
// "".
std::string ResponseHandler::switchUint8ArrToString(std::string_view body) {
    std::string text;
    text.reserve(body.size());
    for (char c : body)
        if (static_cast<unsigned char>(c) != 0xFF) text.push_back(c);
    if (!text::isValidUtf8(text)) return {};
    return text;
}

// The common answer shape: error 0 means success, and other codes come from ErrorCode raw values.
Json ResponseHandler::responseObject(int error, const std::string& message) {
    return Json{{"error", error}, {"error_message", message}};
}

std::string ResponseHandler::response(int error, const std::string& message) {
    return json::pretty(responseObject(error, message));
}

namespace {

std::string pretty(const Json& j) { return json::pretty(j); }

// Positional parameters: the array shape of `params`, or none.
const Json& positional(const requestObj& request) {
    // Object or string params read as no positional parameters; the static empty array lets the
    // returned reference outlive the call.
    static const Json none = Json::array();
    return request.params.is_array() ? request.params : none;
}

std::string paramText(const Json& params, std::size_t i) {
    // An index past the end gives "" rather than throwing. json::text renders any element as text,
    // while paramString below accepts strings only.
    return i < params.size() ? json::text(params[i]) : std::string();
}

std::string paramString(const Json& params, std::size_t i) {
    return i < params.size() && params[i].is_string() ? params[i].get<std::string>() : std::string();
}

boost::asio::awaitable<std::string> connectSSDP(const requestObj& request, const CommandServices& services) {
    Log::mPrintlog("Start the SSDP connect ...");
    const Json& params = positional(request);
    // A request without an id is answered with an empty body before any slot is taken.
    if (params.empty()) co_return std::string();
    // Taking the slot is one atomic step: two simultaneous requests cannot both pass.
    auto lease = connectionArbiter().tryAcquire(ConnectionArbiter::Kind::PcInitiated);
    // Another PC-initiated connect holds the slot: answer busy at once instead of waiting.
    if (!lease) co_return stateBusyReply(JsonLayout::Pretty);
    const std::string id = paramText(params, 0);
    Log::mPrintlog("SSDP connect to " + id + " ...");
    // The lease is handed to ActiveConnect, and this coroutine keeps no hold on it; the id is the
    // first parameter rendered as text.
    const std::string result = co_await PcsuiteInterface::ActiveConnect(id, std::move(lease), services.devices);
    Log::mPrintlog("SSDP connect to " + id + " end ...");
    co_return result;
}

// Records the user's answer to the allow window and wakes the waiter on allowWindowAnswers. Only
// then does it report the click, so the waiter is not held up by the report.
boost::asio::awaitable<std::string> allowWindowAnswer(const requestObj& request, bool agree) {
    Log::mPrintlog(agree ? "QtWindow Agree Connect \n" : "QtWindow Refuse Connect \n");
    const Json& params = positional(request);
    // Only an agree that carries a first parameter touches auto-connect: exactly "true" turns it
    // on, and any other text (e.g. "1") turns it off.
    if (agree && !params.empty()) ConnectionState::setThisPhoneAutoConnect(paramText(params, 0) == "true");
    ConnectionState::setIsAllowWindow(agree);
    allowWindowAnswers().signal();
    const Json record = {{"type", 1}, {"eventId", "W688|10160"}, {"params", {{"click", 1}}}};
    std::string buryPointStr = "[" + pretty(record) + "]";
    Log::mPrintlog("[launchService] sendBuryPoint buryPointStr is: " + buryPointStr + " \n");
    const bool sent = co_await PcsuiteClient::sendBuryPointAsync(std::move(buryPointStr));
    if (sent) Log::mPrintlog("[launchService] sendBuryPoint success \n");
    // The answer does not depend on the report: a failed send only skips the success log.
    co_return ResponseHandler::response(0, agree ? "Close" : "Refuse");
}

std::string heldLinkBusyReply() {
    // The busy answer names the device type recorded for whoever holds the held-link slot.
    return primaryBusyReply(connectionArbiter().deviceType(ConnectionArbiter::Kind::HeldLink));
}

// The connection over a pre-connection, with the connection slot held for its whole length.
// The third parameter says whether the PC suite connects on its own ("isAutoConnect" to the
// phone); the type of the device being connected is known to a busy answer as soon as the
// flow has found the device.
boost::asio::awaitable<std::string> connectPreconnected(const Json& params, const std::string& id,
                                                       ConnectionArbiter::Lease lease, const CommandServices& services) {
    // With fewer than three parameters the auto-connect type stays empty.
    const std::string autoConnectType = params.size() >= 3 ? paramText(params, 2) : std::string();
    std::string deviceType = connectionArbiter().deviceType(ConnectionArbiter::Kind::HeldLink);
    ConnectFlow flow(lease, services.registry);
    const std::string result = co_await flow.start(id, deviceType, autoConnectType);
    // The report is notified after the flow ends, whatever the result text is.
    if (services.preconnectReport) services.preconnectReport->notify();
    co_return result;
}

boost::asio::awaitable<std::string> preconnectConnect(const requestObj& request, const CommandServices& services) {
    Log::mPrintlog("[INTERACTION][PCSUITE_TO CONNSERVER] preconnect_connect Request ...");
    const Json& params = positional(request);
    // A held slot answers busy even for an empty request. tryAcquire below still decides, because
    // the slot can be taken between the two checks.
    if (connectionArbiter().busy(ConnectionArbiter::Kind::HeldLink)) co_return heldLinkBusyReply();
    if (params.empty()) co_return std::string();
    auto lease = connectionArbiter().tryAcquire(ConnectionArbiter::Kind::HeldLink);
    if (!lease) co_return heldLinkBusyReply();
    const std::string id = paramText(params, 0);
    Log::mPrintlog("preconnect_connect device id " + id);
    const std::string result = co_await connectPreconnected(params, id, std::move(lease), services);
    Log::mPrintlog("[RequestEvent::preconnect_connect] [INTERACTION][CONNSERVER_TO_PCSUITE] Connect " + id +
                     " end, strData is:  " + result);
    co_return result;
}

// The pre-connection (its wait up to 60 s), then the connection like preconnect_connect.
boost::asio::awaitable<std::string> preconnectPreconnectConnect(const requestObj& request,
                                                                const CommandServices& services) {
    Log::mPrintlog("preconnect_preconnect-connect Request ...");
    const Json& params = positional(request);
    if (params.empty()) co_return std::string();
    const std::string id = paramText(params, 0);
    // The pre-connection is awaited before the slot is taken, and the connect flow runs whatever
    // it returned; without a scheduler it goes straight to the slot.
    if (services.scheduler) co_await services.scheduler->preconnectDeviceByDeviceId(id);
    auto lease = connectionArbiter().tryAcquire(ConnectionArbiter::Kind::HeldLink);
    if (!lease) co_return heldLinkBusyReply();
    const std::string result = co_await connectPreconnected(params, id, std::move(lease), services);
    Log::mPrintlog("[RequestEvent::preconnect_connect] Connect " + id + " end, strData is:  " + result);
    co_return result;
}

boost::asio::awaitable<std::string> preconnectStartScan(const requestObj&, const CommandServices& services) {
    Log::mPrintlog("preconnect_startScan Request ...");
    // Subscribers are told to refresh the device list before the wait begins.
    EventPublisher::instance().notifySubscribers(ServiceEvent::DeviceListUpdate);
    Json list = Json::array();
    if (PreconnectRegistry* registry = services.registry) {
        co_await registry->waitForDevices(Config::current().preconnectScanWait);  // ends as soon as one is there
        // Only devices discovered far away are listed, and the list may be empty when the wait ran
        // out.
        for (const auto& device : registry->getAllDevices())
            if (device->getIsFarawayDiscovered()) list.push_back(device->getPcsuiteDeviceInfo());
    } else {  // no registry lists nothing: the scan waits its time as for an empty one
        boost::asio::steady_timer scan(co_await boost::asio::this_coro::executor, Config::current().preconnectScanWait);
        // as_tuple keeps a cancelled timer from throwing, so the scan answers success either way.
        co_await scan.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
    }
    Json answer = ResponseHandler::responseObject(0, "preconnect_startScan success");
    answer["data"] = list;
    co_return pretty(answer);
}

boost::asio::awaitable<std::string> preconnectPreconnect(const requestObj& request, const CommandServices& services) {
    Log::mPrintlog("preconnect_preconnect Request ...");
    const Json& params = positional(request);
    if (params.empty()) co_return std::string();
    // A non-string first parameter becomes the empty id.
    const std::string id = paramString(params, 0);
    PreconnectRegistry::Entry device;
    // A missing registry answers NOT_FOUND, just like an unknown id.
    if (!services.registry || !services.registry->lookupDevices(id, device))
        co_return ResponseHandler::response(rawValue(ErrorCode::NOT_FOUND), "Preconnect_preconnect device not found");
    if (device->getIsConnected()) {
        Log::mPrintlog(
            "[StrategyDevicePreconnect::preconnectDeviceByDeviceId] This device is already preconnect success");
        co_return ResponseHandler::response(0, "This device is already preconnect");
    }
    bool preconnected = false;
    // Without a scheduler, preconnected stays false and the request answers UNKNOWN/failed.
    if (services.scheduler) preconnected = co_await services.scheduler->preconnectDeviceByDeviceId(id);
    co_return preconnected ? ResponseHandler::response(0, "Preconnect_preconnect success")
                           : ResponseHandler::response(rawValue(ErrorCode::UNKNOWN), "Preconnect_preconnect failed");
}

std::string preconnectDisconnect(const requestObj& request, const CommandServices& services) {
    Log::mPrintlog("preconnect_disconnect Request ...");
    const Json& params = positional(request);
    // Only a connected device found by a string id is marked for disconnection; empty params,
    // unknown ids and unconnected devices still answer success.
    if (!params.empty()) {
        PreconnectRegistry::Entry device;
        if (services.registry && services.registry->lookupDevices(paramString(params, 0), device) &&
            device->getIsConnected())
            device->setIsDisconnectNow(true);
    }
    return ResponseHandler::response(0, "Preconnect_disconnect success");
}

boost::asio::awaitable<std::string> connectCenterEvent(const requestObj& request, bool create) {
    Log::mPrintlog(create ? "connectCenterEventCreate Request ..." : "connectCenterEventReport Request ...");
    // The parameters must be an object because userId is added to them as a member.
    if (!request.params.is_object())
        co_return ResponseHandler::response(rawValue(ErrorCode::UNKNOWN), "Parameter error");
    Json data = request.params;
    // The signed-in account's openid is attached to every event sent.
    data["userId"] = dataInstance().get(&databaseParam::openid);
    int status = 0;
    std::string msg;
    if (!create) {
        // status and msg are filled in but not read: the report answers success whatever the
        // server returned.
        co_await ConnectCenterRequest::reportEvent(std::move(data), status, msg);
        co_return ResponseHandler::response(0, "connectCenterEventReport success");
    }
    // Creation counts as done only when a created object comes back.
    const std::optional<Json> created = co_await ConnectCenterRequest::createEvent(std::move(data), status, msg);
    co_return created ? ResponseHandler::response(0, "ConnectCenterEventCreate success")
                      : ResponseHandler::response(rawValue(ErrorCode::UNKNOWN), "Created failed");
}

// A push message relayed by the PC suite; a pre-connection it asks for runs on the pool of
// the registry's loop.
boost::asio::awaitable<std::string> kpush(const requestObj& request, const CommandServices& services) {
    Log::mPrintlog("kpush Request ...");
    Log::mPrintlog("kpush data is " + RequestBase::maskForLog(json::compact(request.params)));
    // services.scheduler may be null here, just as the other handlers allow.
    co_return co_await KPushReceiveEventHandler::instance().kpushInfoHandler(request.params, services.scheduler);
}

void sendClientIdQuery(const std::string& openid) {
    // Asks the local push client, over UDP on its configured port, for the client id of this
    // openid.
    UdpSocketBase::sendToLocalPort(Config::current().pushClientUdpPort,
                                   pretty(Json{{"cmd", "QUERY_CLIENT_ID"}, {"openId", openid}}));
}

std::string accountChange(const requestObj& request) {
    Log::mPrintlog("account change ... \n");
    // The parameters hold the access token: it is logged masked.
    Json shown = request.params;
    // Only a copy is masked for the log; the token stored below stays unmasked.
    if (shown.is_array() && shown.size() > 1) shown[1] = text::paramAddMask(json::text(shown[1]));
    Log::mPrintlog("user info: " + json::compact(shown) + " \n");
    const Json& params = positional(request);
    // Needs at least four positional parameters: openid, token, phone (stored masked) and storage
    // dir. One to three parameters change nothing and log an error, and none at all changes
    // nothing silently; every case answers success.
    if (params.size() >= 4) {
        const std::string openid = paramText(params, 0);
        dataInstance().update([&](databaseParam& p) {
            p.openid = openid;
            p.token = paramText(params, 1);
            p.Phone = text::paramAddMask(paramText(params, 2));
            p.storageDir = paramText(params, 3);
            noteSignedIn(p);
        });
        // A non-empty openid is a sign-in, so the push client id is queried and the PC-suite and
        // device reports are refreshed; an empty openid is published as an account change.
        if (!openid.empty()) {
            sendClientIdQuery(openid);
            EventPublisher::instance().notifySubscribers(ServiceEvent::Pcsuite);
            EventPublisher::instance().notifySubscribers(ServiceEvent::DeviceInfoReport);
        } else {
            EventPublisher::instance().notifySubscribers(ServiceEvent::AccountChange);
        }
    } else if (!params.empty()) {
        Log::mPrintlog("account change param error, nothing changed \n");
    }
    return ResponseHandler::response(0, "accountChange request success");
}

std::string historyPhoneChange(const requestObj& request) {
    Log::mPrintlog("historyPhoneChange ... \n");
    Log::mPrintlog("history device info: " + json::compact(request.params) + " \n");
    const Json& params = positional(request);
    if (params.empty()) return ResponseHandler::response(rawValue(ErrorCode::UNKNOWN), "UNKNOWN");
    // Exactly two parameters are expected, the id then the kind. A kind other than phone or pad is
    // ignored, and other counts are logged; both still answer success.
    if (params.size() == 2) {
        const std::string kind = paramText(params, 1);
        if (kind == "phone") dataInstance().set(&databaseParam::historyPhoneId, paramText(params, 0));
        else if (kind == "pad") dataInstance().set(&databaseParam::historyPadId, paramText(params, 0));
    } else {
        Log::mPrintlog("historyPhoneChange param error! \n");
    }
    return ResponseHandler::response(0, "historyPhoneChange request success");
}

std::string withData(int error, const std::string& message, Json data) {
    Json answer = ResponseHandler::responseObject(error, message);
    // data may be any JSON: startSSDPScan passes "", and HeartBeat passes "Alive".
    answer["data"] = std::move(data);
    return pretty(answer);
}

}  // namespace

std::string ResponseHandler::structureQueryAdapterRes() {
    const auto addresses = SystemInfo::getNetworkCorrespondAddress();
    Json ips = Json::array();
    // pc_ip holds every non-empty address found.
    for (const auto& [name, ip] : addresses)
        if (!ip.empty()) ips.push_back(ip);
    // wiredNet_enable needs an interface named Ethernet that has an address; the fixed empty or -1
    // fields are sent as they stand.
    const Json data = {
        {"ble", false},
        {"ble_enable", false},
        {"mac", SystemInfo::getMacAddress()},
        {"ssid", SystemInfo::SsidWifiName()},
        {"wiredNet", SystemInfo::MacEthernetNetworkAvailability()},
        {"wiredNet_enable", addresses.count("Ethernet") > 0 && !addresses.at("Ethernet").empty()},
        {"wlan", SystemInfo::MacWifiNetworkAvailability()},
        {"wlan_enable", SystemInfo::SsidWifiCondition()},
        {"vpn", SystemInfo::isVpnOn()},
        {"pc_ip", ips},
        {"ble_model", ""},
        {"ble_version", ""},
        {"wlan_model", ""},
        {"if_same_wlan", -1},
    };
    Log::mPrintlog(json::compact(data));
    return withData(0, "", data);
}

std::string ResponseHandler::querySystemStatus() {
    const Json data = {
        {"firewall", SystemInfo::getFirewallState().value_or(false)},
        {"hotspot_fre", ""},
        {"hotspot_share", ""},
        {"projection_com", ""},
        {"if_support_5g", -1},
        {"wifi_info", Json::object()},
    };
    Log::mPrintlog(json::compact(data));
    return withData(0, "", data);
}

// Each event listed here has its own case in awaited; every other event is answered synchronously
// by create.
bool ResponseHandler::awaitsOnLoop(RequestEvent event) {
    switch (event) {
        case RequestEvent::connectSSDP:
        case RequestEvent::preconnect_connect:
        case RequestEvent::preconnect_preconnect_connect:
        case RequestEvent::preconnect_startScan:
        case RequestEvent::preconnect_preconnect:
        case RequestEvent::open:
        case RequestEvent::enable:
        case RequestEvent::queryAdapter:
        case RequestEvent::getSystemStatus:
        case RequestEvent::kpush:
        case RequestEvent::QtAgree:
        case RequestEvent::QtRefuse:
        case RequestEvent::connectCenterEventReport:
        case RequestEvent::connectCenterEventCreate:
            return true;
        default:
            return false;
    }
}

namespace {

// A command that launches a program: the launch runs on the loop's pool while the loop goes
// on. Off the loop (no loop runs) it runs here.
boost::asio::awaitable<std::string> launched(const requestObj& request, const CommandServices& services) {
    EventLoop* const loop = services.loop;
    // request and services are captured by copy, so the launch stays valid on another thread after
    // this frame suspends.
    std::function<std::string()> launch = [request, services] { return ResponseHandler::answer(request, services); };
    // With no loop, a stopped loop, or a caller not on the loop's thread, the launch runs inline
    // here.
    if (loop == nullptr || !loop->running() || !loop->inLoop()) co_return launch();
    co_return co_await loop->runBlocking(std::move(launch));
}

boost::asio::awaitable<std::string> awaited(const requestObj& request, const CommandServices& services) {
    std::string text;
    // An exception from any command becomes an empty body plus a log line instead of leaving this
    // coroutine.
    try {
        switch (request.event) {
            case RequestEvent::connectSSDP:
                text = co_await connectSSDP(request, services);
                break;
            case RequestEvent::preconnect_connect:
                text = co_await preconnectConnect(request, services);
                break;
            case RequestEvent::preconnect_preconnect_connect:
                text = co_await preconnectPreconnectConnect(request, services);
                break;
            case RequestEvent::preconnect_startScan:
                text = co_await preconnectStartScan(request, services);
                break;
            case RequestEvent::preconnect_preconnect:
                text = co_await preconnectPreconnect(request, services);
                break;
            case RequestEvent::open:
            case RequestEvent::enable:
            case RequestEvent::queryAdapter:
            case RequestEvent::getSystemStatus:
                text = co_await launched(request, services);
                break;
            case RequestEvent::QtAgree:
                text = co_await allowWindowAnswer(request, true);
                break;
            case RequestEvent::QtRefuse:
                text = co_await allowWindowAnswer(request, false);
                break;
            case RequestEvent::connectCenterEventReport:
                text = co_await connectCenterEvent(request, false);
                break;
            case RequestEvent::connectCenterEventCreate:
                text = co_await connectCenterEvent(request, true);
                break;
            case RequestEvent::kpush:
                text = co_await kpush(request, services);
                break;
            default:
                // Events without their own case here are answered synchronously.
                text = ResponseHandler::create(request, services);
        }
    } catch (const std::exception& e) {
        Log::mPrintlog(std::string("[httpService] request failed: ") + e.what());
        text.clear();
    }
    co_return text;
}

// A command that awaits on the loop, asked from another thread (the control API's text
// entry): it runs on the loop that owns its links and this thread waits for its answer.
// Without a running loop it runs here, where it finds no link to use.
std::string answerFromOutsideTheLoop(const requestObj& request, const CommandServices& services) {
    // connectSSDP belongs to the PC-suite interface's loop; every other event uses the service
    // loop.
    EventLoop* const loop = request.event == RequestEvent::connectSSDP
                                ? PcsuiteInterface::loop()
                                : services.loop;
    boost::asio::io_context here;
    // On another thread with a running loop, spawn respond there and block on its future. Blocking
    // on the loop's own thread would wait on itself, so that case falls through to a private
    // context.
    if (loop != nullptr && loop->running() && !loop->inLoop())
        return boost::asio::co_spawn(loop->executor(), ResponseHandler::respond(request, services),
                                     boost::asio::use_future)
            .get();
    // The guard keeps here.run() from returning until the completion handler has stored the answer
    // and reset it.
    auto busy = boost::asio::make_work_guard(here);
    std::string text;
    boost::asio::co_spawn(here, ResponseHandler::respond(request, services),
                          [&](std::exception_ptr, std::string answer) {
                              text = std::move(answer);
                              busy.reset();
                          });
    here.run();
    return text;
}

}  // namespace

// Takes request and services by value, so the coroutine frame owns copies across every suspension.
boost::asio::awaitable<std::string> ResponseHandler::respond(requestObj request, CommandServices services) {
    if (awaitsOnLoop(request.event)) co_return co_await awaited(request, services);
    co_return answer(request, services);
}

// Wraps create so an exception becomes an empty body plus a log line.
std::string ResponseHandler::answer(const requestObj& request, const CommandServices& services) {
    try {
        return create(request, services);
    } catch (const std::exception& e) {
        Log::mPrintlog(std::string("[httpService] request failed: ") + e.what());
        return {};
    }
}

std::string ResponseHandler::create(const requestObj& request, const CommandServices& services) {
    switch (request.event) {
        // These events, unknown ones included, are answered with an empty body.
        case RequestEvent::queryAll:
        case RequestEvent::stopSSDPScan:
        case RequestEvent::openWifi:
        case RequestEvent::unknown:
            return {};
        case RequestEvent::queryAdapter:
            Log::mPrintlog("Query adapter info ...");
            return structureQueryAdapterRes();
        case RequestEvent::SSDPQueryAll: {
            Log::mPrintlog("SSDPQueryAll");
            // Without a device table the answer is an empty device list with error 0.
            return services.devices ? services.devices->queryAll()
                                    : pretty(Json{{"error", 0}, {"error_message", ""}, {"data", Json::array()}});
        }
        case RequestEvent::startSSDPScan:
            Log::mPrintlog("startSSDPScan ");
            if (services.lanReport) services.lanReport->notify();
            return withData(0, "", "");
        case RequestEvent::cancelSSDPConnect:
            // Answers success whether or not a PC-initiated connect was running.
            connectionArbiter().cancel(ConnectionArbiter::Kind::PcInitiated);
            Log::mPrintlog("cancelSSDPConnect end ...");
            return response(0, "");
        case RequestEvent::connectSSDP:
        case RequestEvent::preconnect_connect:
        case RequestEvent::preconnect_preconnect_connect:
        case RequestEvent::preconnect_startScan:
        case RequestEvent::preconnect_preconnect:
            // Coroutine commands that reach this synchronous path are run through
            // answerFromOutsideTheLoop.
            return answerFromOutsideTheLoop(request, services);
        case RequestEvent::QtAgree:
        case RequestEvent::QtRefuse:
            return answerFromOutsideTheLoop(request, services);
        case RequestEvent::HeartBeat:
            Log::mPrintlog("http HeartBeat \n");
            return withData(0, "", "Alive");
        case RequestEvent::LaunchSuccess:
            Log::mPrintlog("http LaunchSuccess: launch connectstatus windows success! \n");
            return {};
        case RequestEvent::AlreadyStart:
            Log::mPrintlog("http AlreadyStart: connectstatus windows has already exist! \n");
            return {};
        case RequestEvent::open:
            Log::mPrintlog("Open wifi setting ... \n");
            // The text openWlanSetting returns is the answer as it stands.
            return SystemInfo::openWlanSetting();
        case RequestEvent::preconnect_enterConnectCenter:
            Log::mPrintlog("preconnect_enterConnectCenter Request ...");
            EventPublisher::instance().notifySubscribers(ServiceEvent::Pcsuite);
            return response(0, "Preconnect_enterConnectCenter success");
        case RequestEvent::preconnect_disconnect:
            return preconnectDisconnect(request, services);
        case RequestEvent::preconnect_cancel:
            Log::mPrintlog("preconnect_cancel Request ...");
            connectionArbiter().cancel(ConnectionArbiter::Kind::HeldLink);
            return response(0, "Preconnect_cancel success");
        case RequestEvent::connectCenterEventReport:
        case RequestEvent::connectCenterEventCreate:
        case RequestEvent::kpush:
            return answerFromOutsideTheLoop(request, services);
        case RequestEvent::enable:
            Log::mPrintlog("enable request, open wifi switch ... \n");
            // Error is 0 either way; only the message tells whether turning on Wi-Fi worked.
            return response(0, SystemInfo::openWifi() ? "enable wifi success" : "enable wifi failed");
        case RequestEvent::accountChange:
            return accountChange(request);
        case RequestEvent::getSystemStatus:
            Log::mPrintlog("getSystemStatus Request ... \n");
            return querySystemStatus();
        case RequestEvent::historyPhoneChange:
            return historyPhoneChange(request);
    }
    // Every enumerator returns above; this line covers only a value cast outside the enum.
    return {};
}

}  // namespace kesu
