/*
 * Maps each request event to a handler that reads the request's parameters, calls the services
 * held in CommandContext and returns the answer text. The kCommands table tags each handler with
 * how it runs. It runs directly on the loop, as a blocking call moved to the loop's pool by
 * runOnPool, or as a coroutine awaited on the loop. CommandTable::respond finds the command for
 * the event, falls back to the unknown entry, runs it by its kind and turns any std::exception
 * into an empty answer. Connect commands share ConnectionArbiter slots: the lease from tryAcquire
 * is moved into the connect work, so the slot stays taken until that work ends.
 */
#include "control/CommandTable.h"

#include <exception>
#include <functional>
#include <iterator>
#include <tuple>
#include <optional>

#include "account/AccountService.h"
#include "account/DataInstance.h"
#include "cloud/ConnectCenterRequest.h"
#include "cloud/KPushReceiveEventHandler.h"
#include "connect/AllowWindow.h"
#include "connect/ConnectReply.h"
#include "connect/ConnectionArbiter.h"
#include "connect/PcsuiteInterface.h"
#include "control/CommandContext.h"
#include "core/Config.h"
#include "core/ConnectCodes.h"
#include "core/EventLoop.h"
#include "core/Log.h"
#include "core/Text.h"
#include "discovery/DeviceTable.h"
#include "events/EventPublisher.h"
#include "pcsuite/RequestBase.h"
#include "platform/SystemInfo.h"
#include "preconnect/ConnectFlow.h"
#include "preconnect/PreconnectRegistry.h"
#include "preconnect/PreconnectScheduler.h"
#include "reports/DeviceListReporter.h"

namespace kesu {

namespace {

using Task = boost::asio::awaitable<std::string>;
using Kind = ConnectionArbiter::Kind;

// ---- Answers and parameters ----

Json answerObject(int error, const std::string& message) { return Json{{"error", error}, {"error_message", message}}; }

// {"error": error, "error_message": message} pretty-printed.
std::string answer(int error, const std::string& message) { return json::pretty(answerObject(error, message)); }

// Converts the code with rawValue and then builds the same object as the int form.
std::string answer(ErrorCode error, const std::string& message) { return answer(rawValue(error), message); }

// Builds the same object as answer with a "data" member added, for example withData(0, "",
// "Alive") gives error 0, an empty error_message and data "Alive".
std::string withData(int error, const std::string& message, Json data) {
    Json object = answerObject(error, message);
    object["data"] = std::move(data);
    return json::pretty(object);
}

// Positional parameters: the array shape of `params`, or none.
const Json& positional(const ControlRequest& request) {
    // A static empty array lets callers get a reference that outlives the call when params is an
    // object or null; a local temporary would dangle.
    static const Json none = Json::array();
    return request.params.is_array() ? request.params : none;
}

// The i-th parameter as text (any JSON value), or "".
std::string paramText(const Json& params, std::size_t i) {
    // An index past the end yields "", so callers can read optional trailing parameters without
    // checking the size first.
    return i < params.size() ? json::text(params[i]) : std::string();
}

// The i-th parameter when it is a JSON string, else "".
std::string paramString(const Json& params, std::size_t i) {
    // Unlike paramText, a number or object at position i gives "" here, not its text.
    return i < params.size() && params[i].is_string() ? params[i].get<std::string>() : std::string();
}

// ---- Answered on the spot ----

std::string noAnswer(const CommandContext&, const ControlRequest&) { return {}; }

std::string heartBeat(const CommandContext&, const ControlRequest&) {
    Log::mPrintlog("http HeartBeat \n");
    return withData(0, "", "Alive");
}

std::string launchSuccess(const CommandContext&, const ControlRequest&) {
    Log::mPrintlog("http LaunchSuccess: launch connectstatus windows success! \n");
    return {};
}

std::string alreadyStart(const CommandContext&, const ControlRequest&) {
    Log::mPrintlog("http AlreadyStart: connectstatus windows has already exist! \n");
    return {};
}

std::string ssdpQueryAll(const CommandContext& c, const ControlRequest&) {
    Log::mPrintlog("SSDPQueryAll");
    return c.lanDevices.queryAll();
}

std::string startSsdpScan(const CommandContext& c, const ControlRequest&) {
    Log::mPrintlog("startSSDPScan ");
    // Only wakes the LAN report; the answer goes back at once with empty data and does not wait
    // for any scan result.
    c.lanReport.notify();
    return withData(0, "", "");
}

std::string cancelSsdpConnect(const CommandContext& c, const ControlRequest&) {
    // Cancels the PcInitiated slot, the one connectSsdp takes.
    c.arbiter.cancel(Kind::PcInitiated);
    Log::mPrintlog("cancelSSDPConnect end ...");
    return answer(0, "");
}

std::string enterConnectCenter(const CommandContext& c, const ControlRequest&) {
    Log::mPrintlog("preconnect_enterConnectCenter Request ...");
    c.bus.notifySubscribers(ServiceEvent::Pcsuite);
    return answer(0, "Preconnect_enterConnectCenter success");
}

std::string preconnectDisconnect(const CommandContext& c, const ControlRequest& request) {
    Log::mPrintlog("preconnect_disconnect Request ...");
    const Json& params = positional(request);
    // With no parameters, or an id that is unknown or not connected, nothing is flagged, yet the
    // answer is still success.
    if (!params.empty()) {
        PreconnectRegistry::Entry device;
        if (c.preconnects.lookupDevices(paramString(params, 0), device) && device->getIsConnected())
            device->setIsDisconnectNow(true);
    }
    return answer(0, "Preconnect_disconnect success");
}

std::string preconnectCancel(const CommandContext& c, const ControlRequest&) {
    Log::mPrintlog("preconnect_cancel Request ...");
    // Cancels the HeldLink slot, the one taken by the preconnect connect commands.
    c.arbiter.cancel(Kind::HeldLink);
    return answer(0, "Preconnect_cancel success");
}

std::string accountChange(const CommandContext& c, const ControlRequest& request) {
    Log::mPrintlog("account change ... \n");
    // The parameters hold the access token: it is logged masked.
    Json shown = request.params;
    // Masks a copy of the second parameter, so only the log sees the masked token while the
    // request keeps the real one.
    if (shown.is_array() && shown.size() > 1) shown[1] = text::paramAddMask(json::text(shown[1]));
    Log::mPrintlog("user info: " + json::compact(shown) + " \n");
    const Json& params = positional(request);
    // Four or more parameters pass the first four in order; one to three only log an error; none
    // does nothing silently; every case answers success.
    if (params.size() >= 4) {
        c.account.changeAccount(paramText(params, 0), paramText(params, 1), paramText(params, 2),
                                paramText(params, 3));
    } else if (!params.empty()) {
        Log::mPrintlog("account change param error, nothing changed \n");
    }
    return answer(0, "accountChange request success");
}

std::string historyPhoneChange(const CommandContext& c, const ControlRequest& request) {
    Log::mPrintlog("historyPhoneChange ... \n");
    Log::mPrintlog("history device info: " + json::compact(request.params) + " \n");
    const Json& params = positional(request);
    // Only an empty list answers UNKNOWN; with exactly two parameters they are passed swapped, the
    // second first; any other count logs and still answers success.
    if (params.empty()) return answer(ErrorCode::UNKNOWN, "UNKNOWN");
    if (params.size() == 2) c.account.changeHistoryDevice(paramText(params, 1), paramText(params, 0));
    else Log::mPrintlog("historyPhoneChange param error! \n");
    return answer(0, "historyPhoneChange request success");
}

// ---- Run on the loop's pool: they launch a program or read the adapters ----

std::string queryAdapter(const CommandContext& c, const ControlRequest&) {
    Log::mPrintlog("Query adapter info ...");
    // These handlers are tagged OnPool, so their system calls run off the loop when respond is
    // called on the running loop.
    return withData(0, "", c.system.adapterReport());
}

std::string getSystemStatus(const CommandContext& c, const ControlRequest&) {
    Log::mPrintlog("getSystemStatus Request ... \n");
    return withData(0, "", c.system.systemStatus());
}

std::string openSettings(const CommandContext& c, const ControlRequest&) {
    Log::mPrintlog("Open wifi setting ... \n");
    return c.system.openWlanSetting();
}

std::string enableWifi(const CommandContext& c, const ControlRequest&) {
    Log::mPrintlog("enable request, open wifi switch ... \n");
    // The error is 0 whether or not Wi-Fi was switched on; only the message tells the two apart.
    return answer(0, c.system.openWifi() ? "enable wifi success" : "enable wifi failed");
}

// ---- Awaited on the loop ----

Task connectSsdp(const CommandContext& c, const ControlRequest& request) {
    Log::mPrintlog("Start the SSDP connect ...");
    const Json& params = positional(request);
    // Returns before taking the slot, so a request with no parameters leaves the PcInitiated slot
    // free.
    if (params.empty()) co_return std::string();
    // Taking the slot is one atomic step: two simultaneous requests cannot both pass.
    auto lease = c.arbiter.tryAcquire(Kind::PcInitiated);
    // The lease is moved into ActiveConnect, so the slot stays held until that call ends with it.
    if (!lease) co_return freshLinkBusyReply(JsonLayout::Pretty);
    const std::string id = paramText(params, 0);
    Log::mPrintlog("SSDP connect to " + id + " ...");
    const std::string result = co_await PcsuiteInterface::ActiveConnect(id, std::move(lease), c.lanDevices, c.system,
                                                                          c.account.record(), c.config);
    Log::mPrintlog("SSDP connect to " + id + " end ...");
    co_return result;
}

Task allowWindowAnswer(const CommandContext& c, const ControlRequest& request, bool agree) {
    Log::mPrintlog(agree ? "QtWindow Agree Connect \n" : "QtWindow Refuse Connect \n");
    const Json& params = positional(request);
    std::optional<bool> autoConnect;
    // Set only when agreeing with a first parameter, true only for the exact text "true"; a
    // refusal leaves it empty.
    if (agree && !params.empty()) autoConnect = paramText(params, 0) == "true";
    co_await c.allowWindow.answer(agree, autoConnect);
    co_return answer(0, agree ? "Close" : "Refuse");
}

Task qtAgree(const CommandContext& c, const ControlRequest& request) { return allowWindowAnswer(c, request, true); }

Task qtRefuse(const CommandContext& c, const ControlRequest& request) { return allowWindowAnswer(c, request, false); }

// The busy answer names the device type recorded for whoever holds the HeldLink slot.
std::string heldLinkBusy(const CommandContext& c) { return heldLinkBusyReply(c.arbiter.deviceType(Kind::HeldLink)); }

// The connection over a pre-connection, with the held-link slot held for its whole length.
// The third parameter says whether the PC suite connects on its own ("isAutoConnect" to the
// phone); the type of the device being connected is known to a busy answer as soon as the
// flow has found the device.
Task connectPreconnected(const CommandContext& c, const Json& params, const std::string& id,
                         ConnectionArbiter::Lease lease) {
    // With fewer than three parameters the auto-connect type is empty.
    const std::string autoConnectType = params.size() >= 3 ? paramText(params, 2) : std::string();
    std::string deviceType = c.arbiter.deviceType(Kind::HeldLink);
    // The lease is this coroutine's parameter, so it lives in its frame, and the slot stays held
    // until the flow's result is returned.
    ConnectFlow flow(lease, c.preconnects);
    const std::string result = co_await flow.start(id, deviceType, autoConnectType);
    // The pre-connection report is notified after every flow, whatever its result.
    c.preconnectReport.notify();
    co_return result;
}

Task preconnectConnect(const CommandContext& c, const ControlRequest& request) {
    Log::mPrintlog("[INTERACTION][PCSUITE_TO CONNSERVER] preconnect_connect Request ...");
    const Json& params = positional(request);
    // Busy is checked before the parameters, so a held slot answers busy even to an empty request;
    // tryAcquire below still decides atomically when two requests race.
    if (c.arbiter.busy(Kind::HeldLink)) co_return heldLinkBusy(c);
    if (params.empty()) co_return std::string();
    auto lease = c.arbiter.tryAcquire(Kind::HeldLink);
    if (!lease) co_return heldLinkBusy(c);
    const std::string id = paramText(params, 0);
    Log::mPrintlog("preconnect_connect device id " + id);
    const std::string result = co_await connectPreconnected(c, params, id, std::move(lease));
    Log::mPrintlog("[RequestEvent::preconnect_connect] [INTERACTION][CONNSERVER_TO_PCSUITE] Connect " + id +
                   " end, strData is:  " + result);
    co_return result;
}

// The pre-connection (its wait up to 60 s), then the connection like preconnect_connect.
Task preconnectPreconnectConnect(const CommandContext& c, const ControlRequest& request) {
    Log::mPrintlog("preconnect_preconnect-connect Request ...");
    const Json& params = positional(request);
    if (params.empty()) co_return std::string();
    const std::string id = paramText(params, 0);
    // The slot is taken only after the pre-connection wait returns, so it stays free during that
    // wait; the wait's result is not looked at before connecting.
    co_await c.scheduler.preconnectDeviceByDeviceId(id);
    auto lease = c.arbiter.tryAcquire(Kind::HeldLink);
    if (!lease) co_return heldLinkBusy(c);
    const std::string result = co_await connectPreconnected(c, params, id, std::move(lease));
    Log::mPrintlog("[RequestEvent::preconnect_connect] Connect " + id + " end, strData is:  " + result);
    co_return result;
}

Task preconnectStartScan(const CommandContext& c, const ControlRequest&) {
    Log::mPrintlog("preconnect_startScan Request ...");
    c.bus.notifySubscribers(ServiceEvent::DeviceListUpdate);
    co_await c.preconnects.waitForDevices(c.config.preconnectScanWait);  // ends as soon as one is there
    Json list = Json::array();
    // Only devices marked as faraway-discovered are listed; an empty list still answers success.
    for (const auto& device : c.preconnects.getAllDevices())
        if (device->getIsFarawayDiscovered()) list.push_back(device->getPcsuiteDeviceInfo());
    co_return withData(0, "preconnect_startScan success", std::move(list));
}

Task preconnectPreconnect(const CommandContext& c, const ControlRequest& request) {
    Log::mPrintlog("preconnect_preconnect Request ...");
    const Json& params = positional(request);
    if (params.empty()) co_return std::string();
    // Unlike the other commands the id must be a JSON string; any other value becomes "" before
    // the lookup.
    const std::string id = paramString(params, 0);
    PreconnectRegistry::Entry device;
    if (!c.preconnects.lookupDevices(id, device))
        co_return answer(ErrorCode::NOT_FOUND, "Preconnect_preconnect device not found");
    // An already connected device answers success without calling the scheduler.
    if (device->getIsConnected()) {
        Log::mPrintlog(
            "[StrategyDevicePreconnect::preconnectDeviceByDeviceId] This device is already preconnect success");
        co_return answer(0, "This device is already preconnect");
    }
    const bool preconnected = co_await c.scheduler.preconnectDeviceByDeviceId(id);
    co_return preconnected ? answer(0, "Preconnect_preconnect success")
                           : answer(ErrorCode::UNKNOWN, "Preconnect_preconnect failed");
}

Task connectCenterEvent(const CommandContext& c, const ControlRequest& request, bool create) {
    Log::mPrintlog(create ? "connectCenterEventCreate Request ..." : "connectCenterEventReport Request ...");
    // The parameters must be a JSON object; an array or a missing value answers "Parameter error".
    if (!request.params.is_object()) co_return answer(ErrorCode::UNKNOWN, "Parameter error");
    Json data = request.params;
    // Any userId the caller sent is replaced by the signed-in account's openid.
    data["userId"] = c.account.record().get(&databaseParam::openid);
    int status = 0;
    std::string msg;
    // A report answers success whatever status and msg come back; a create succeeds only when
    // createEvent yields a value.
    if (!create) {
        co_await c.connectCenter.reportEvent(std::move(data), status, msg);
        co_return answer(0, "connectCenterEventReport success");
    }
    const std::optional<Json> created = co_await c.connectCenter.createEvent(std::move(data), status, msg);
    co_return created ? answer(0, "ConnectCenterEventCreate success") : answer(ErrorCode::UNKNOWN, "Created failed");
}

Task connectCenterEventReport(const CommandContext& c, const ControlRequest& request) {
    return connectCenterEvent(c, request, false);
}

Task connectCenterEventCreate(const CommandContext& c, const ControlRequest& request) {
    return connectCenterEvent(c, request, true);
}

// A push message relayed by the PC suite.
Task kpush(const CommandContext& c, const ControlRequest& request) {
    Log::mPrintlog("kpush Request ...");
    Log::mPrintlog("kpush data is " + RequestBase::maskForLog(json::compact(request.params)));
    // The push handler's text is returned as the answer unchanged.
    co_return co_await c.push.kpushInfoHandler(request.params);
}

// ---- The table ----

struct Command {
    // The kind decides which function pointer respond calls; the helpers below leave the other one
    // null.
    enum class Runs {
        Here,     // `now`, on the loop
        OnPool,   // `now`, on the loop's pool
        Awaited,  // `awaited`, a coroutine on the loop
    };
    RequestEvent event;
    Runs runs;
    std::string (*now)(const CommandContext&, const ControlRequest&);
    Task (*awaited)(const CommandContext&, const ControlRequest&);
};

// Each helper fixes the kind to the pointer it fills, so a Runs value never points respond at a
// null function.
constexpr Command here(RequestEvent e, std::string (*f)(const CommandContext&, const ControlRequest&)) {
    return {e, Command::Runs::Here, f, nullptr};
}
constexpr Command onPool(RequestEvent e, std::string (*f)(const CommandContext&, const ControlRequest&)) {
    return {e, Command::Runs::OnPool, f, nullptr};
}
constexpr Command awaited(RequestEvent e, Task (*f)(const CommandContext&, const ControlRequest&)) {
    return {e, Command::Runs::Awaited, nullptr, f};
}

using E = RequestEvent;
// Order does not matter because commandFor searches linearly, but each event should appear once.
constexpr Command kCommands[] = {
    here(E::queryAll, noAnswer),
    here(E::stopSSDPScan, noAnswer),
    here(E::openWifi, noAnswer),
    here(E::unknown, noAnswer),
    here(E::HeartBeat, heartBeat),
    here(E::LaunchSuccess, launchSuccess),
    here(E::AlreadyStart, alreadyStart),
    here(E::SSDPQueryAll, ssdpQueryAll),
    here(E::startSSDPScan, startSsdpScan),
    here(E::cancelSSDPConnect, cancelSsdpConnect),
    here(E::preconnect_enterConnectCenter, enterConnectCenter),
    here(E::preconnect_disconnect, preconnectDisconnect),
    here(E::preconnect_cancel, preconnectCancel),
    here(E::accountChange, accountChange),
    here(E::historyPhoneChange, historyPhoneChange),
    onPool(E::queryAdapter, queryAdapter),
    onPool(E::getSystemStatus, getSystemStatus),
    onPool(E::open, openSettings),
    onPool(E::enable, enableWifi),
    awaited(E::connectSSDP, connectSsdp),
    awaited(E::QtAgree, qtAgree),
    awaited(E::QtRefuse, qtRefuse),
    awaited(E::preconnect_connect, preconnectConnect),
    awaited(E::preconnect_preconnect_connect, preconnectPreconnectConnect),
    awaited(E::preconnect_startScan, preconnectStartScan),
    awaited(E::preconnect_preconnect, preconnectPreconnect),
    awaited(E::connectCenterEventReport, connectCenterEventReport),
    awaited(E::connectCenterEventCreate, connectCenterEventCreate),
    awaited(E::kpush, kpush),
};
// Compares the entry count with the number of events from allValues(); a missing event fails it
// only if no other event is listed twice.
static_assert(std::size(kCommands) == std::tuple_size_v<std::decay_t<decltype(allValues())>>,
              "every request event has its command");

// Linear search over the table; an event that is not found falls back to the unknown entry, which
// answers nothing, and that entry is in the table, so the recursion ends.
const Command& commandFor(RequestEvent event) {
    for (const Command& command : kCommands)
        if (command.event == event) return command;
    return commandFor(RequestEvent::unknown);
}

// A command that blocks: on the loop's pool while the loop goes on; here when the caller
// is not on a running loop.
Task runOnPool(EventLoop& loop, std::function<std::string()> work) {
    // When the loop is not running, or the caller is not on it, the work runs inline on the
    // caller.
    if (!loop.running() || !loop.inLoop()) co_return work();
    co_return co_await loop.runBlocking(std::move(work));
}

}  // namespace

// The request is taken by value so it lives in this coroutine's frame while the awaited command
// still refers to it.
boost::asio::awaitable<std::string> CommandTable::respond(ControlRequest request) const {
    const Command& command = commandFor(request.event);
    const CommandContext& context = context_;
    try {
        switch (command.runs) {
            case Command::Runs::Here:
                co_return command.now(context, request);
            case Command::Runs::OnPool:
                // The lambda captures context and request by reference, which holds because this
                // frame waits for the pool work to finish.
                co_return co_await runOnPool(context.loop,
                                             [&context, &request, now = command.now] { return now(context, request); });
            case Command::Runs::Awaited:
                co_return co_await command.awaited(context, request);
        }
    } catch (const std::exception& e) {
        Log::mPrintlog(std::string("[httpService] request failed: ") + e.what());
    }
    // Reached after a caught exception, or when the kind matches no case of the switch.
    co_return std::string();
}

}  // namespace kesu
