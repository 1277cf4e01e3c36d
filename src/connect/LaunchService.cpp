/*
 * Answers one phone connection request on the event loop. For the PC suite it asks the PC suite
 * whether another device holds it, sends a usage record, shows the allow window and awaits the
 * user's answer through AllowWindowAnswers. It then answers the phone through the caller's SendTcp
 * and hands the phone's details to the PC suite by HTTP, starting the PC suite program when that
 * fails. For the sharing application it agrees at once and shows the sharing window. Program
 * launches go to the loop's worker pool through runBlocking, and stopWaits and resume, under
 * waitMutex_, turn allow-window waits into refusals and back.
 */
#include "connect/LaunchService.h"

#include "account/DataInstance.h"
#include "connect/AllowWindow.h"
#include "core/Config.h"
#include "core/EventLoop.h"
#include "core/Json.h"
#include "core/Log.h"
#include "core/Process.h"
#include "pcsuite/PcsuiteClient.h"
#include "pcsuite/BuryPoint.h"
#include "pcsuite/RequestBase.h"

namespace kesu {

namespace {

const std::string kConnectionMode = "WLAN";

// "http://ip:port" for an address literal (IPv6 in brackets).
std::string httpUrl(const std::string& host, int port) {
    const std::string literal = host.find(':') != std::string::npos ? "[" + host + "]" : host;
    return "http://" + literal + ":" + std::to_string(port);
}

}  // namespace

std::vector<std::string> LaunchService::allowWindowArguments(AppSource appSource, const std::string& deviceName,
                                                             const std::string& deviceId, const std::string& account,
                                                             const std::string& sameAccount,
                                                             const std::string& deviceType) {
    // A positional list that startAllowedWindow launches unchanged: the raw number of appSource,
    // then name, id, account, same-account flag and device type.
    return {std::to_string(rawValue(appSource)), deviceName, deviceId, account, sameAccount, deviceType};
}

std::vector<std::string> LaunchService::pcSuiteArguments(const std::string& ip, const std::string& deviceName,
                                                         long long seqNo, const std::string& connectionMode,
                                                         const std::string& deviceId, bool autoConnect,
                                                         const std::string& account, const std::string& deviceType,
                                                         const std::string& sameAccount) {
    // The device name is wrapped in literal double quotes, so My Phone becomes --n="My Phone"; the
    // boolean becomes the text true or false.
    return {"--h=" + ip,
            "--n=\"" + deviceName + "\"",
            "--seq=" + std::to_string(seqNo),
            "--m=" + connectionMode,
            "--i=" + deviceId,
            std::string("--a=") + (autoConnect ? "true" : "false"),
            "--account=" + account,
            "--dt=" + deviceType,
            "--as=" + sameAccount};
}

boost::asio::awaitable<void> LaunchService::launchService(std::string ip, std::string localIp, AppSource appSource,
                                                   PhoneConnectRequest request, SendTcp sendTcp) {
    Log::mPrintlog("[launchService] mac receive LAN connection \n");
    const bool forPcsuite = appSource == AppSource::pcsuite;
    if (forPcsuite) {
        // The answer of this request's allow window starts unknown. (A sharing request has no
        // window and leaves a running PC suite request's answer alone.)
        answers_.resetAnswer();

        std::string deviceType = request.deviceType;
        // A copy is moved into the call so that request.deviceType stays intact for the comparison
        // with the busy answer below.
        const PcsuiteClient::Connectable busy = co_await PcsuiteClient::isDeviceConnectableAsync(config_,
                                                                                                std::move(deviceType));
        if (!busy.connectable) {
            // A busy PC suite serving a device of the same type as this request gets BUSY, and any
            // other type gets DIFFDEVICEBUSY; either way the request ends here, with no usage
            // record and no allow window.
            if (busy.respondDeviceType == request.deviceType) {
                Log::mPrintlog("[launchService] PC has connected other device, same deviceType busy!\n");
                co_await sendTcp(ConnectTag::BUSY, serviceId::pcsuiteId);
            } else {
                Log::mPrintlog("[launchService] PC has connected other device, different deviceType busy!\n");
                co_await sendTcp(ConnectTag::DIFFDEVICEBUSY, serviceId::pcsuiteId);
                Log::mPrintlog("[launchService] Final finished\n");
            }
            co_return;
        }
    }

    const BuryPoint::Record record = BuryPoint::listRecord("W688|10159", Json::object(), Json{{"finish", 1}});
    std::string buryPointStr = BuryPoint::listText(record, true);
    Log::mPrintlog("[launchService] sendBuryPoint buryPointStr is: " + buryPointStr);
    // The usage record is sent on both paths and its result only changes the log; a failed send
    // does not stop the hand-over.
    const bool buryPointSent = co_await PcsuiteClient::sendBuryPointAsync(config_, std::move(buryPointStr));
    if (buryPointSent) Log::mPrintlog("[launchService] sendBuryPoint success \n");

    // The sharing application has no window: nothing to wait for.
    const int exitCode = !forPcsuite ? 0
                                     : co_await startAllowedWindow(appSource, request.deviceName, request.deviceId,
                                                                   request.account, request.openId,
                                                                   request.deviceType);
    Log::mPrintlog("[launchService] startAllowedWindow exitCode is " + std::to_string(exitCode));
    if (exitCode != 0) Log::mPrintlog("[launchService] reject for exitCode " + std::to_string(exitCode));

    // A sequence number is used up only by a hand-over that happens, so the receiver sees
    // 0, 1, 2, ... with no gap for a refused request.
    if (forPcsuite) {
        Log::mPrintlog("[launchService] launch service is pcsuite \n");
        // exitCode is already -1 for a refusal, a time-out, a stop or a failed launch; agreed() is
        // read again so that REJECT goes to the phone unless the stored answer is agreement, and
        // no sequence number is taken.
        if (exitCode != 0 || !answers_.agreed()) {
            Log::mPrintlog("[launchService] send tcp reject data to phone \n");
            co_await sendTcp(ConnectTag::REJECT, serviceId::pcsuiteId);
            co_return;
        }
        Log::mPrintlog("[launchService] send tcp agree data to phone \n");
        co_await sendTcp(ConnectTag::AGREE, serviceId::pcsuiteId);

        // Taken only after AGREE has gone out, and the same number goes into both the HTTP message
        // and the fallback program arguments, so the PC suite sees it either way.
        const long long seqNo = takeSeqNo();
        const bool autoConnect = answers_.autoConnect();
        const bool handedOver =
            co_await sendPhoneInfoToPcsuite(localIp, ip, request.deviceName, kConnectionMode, request.deviceId, seqNo,
                                            autoConnect, request.account, request.deviceType, request.openId);
        if (handedOver) {
            Log::mPrintlog(
                "[launchService] success to send phone info to pcsuite, by http request(9199), phone ip is: " + ip);
        } else {
            Log::mPrintlog(
                "[launchService] failed to send phone info to pcsuite by http request(9199), start pcsuite.exe \n");
            // ip and request are captured by reference; they live in this coroutine's frame, which
            // stays suspended at the co_await below until the launch returns.
            auto startSuite = [this, &ip, &request, seqNo, autoConnect] {
                startPcSuite(ip, request.deviceName, seqNo, kConnectionMode, request.deviceId, autoConnect,
                             request.account, request.openId, request.deviceType);
            };
            co_await loop_.runBlocking(std::move(startSuite));
        }
    } else {
        Log::mPrintlog("[launchService] launch service is kesushare \n");
        Log::mPrintlog("[launchService] send tcp agree data to phone \n");
        // The sharing path agrees before any window is shown: the phone gets AGREE without a user
        // answer.
        co_await sendTcp(ConnectTag::AGREE, serviceId::shareId);
        Log::mPrintlog("[launchService] start to launch kesu share allowed window \n");
        const long long seqNo = takeSeqNo();
        auto showShareWindow = [this, &ip, &request, seqNo] {
            startKesuShareAllowedWindow(request.deviceName, request.deviceId, ip, request.openId, seqNo, request.port);
        };
        // Runs on the worker pool like the PC suite launch; the sharing window's own answer is not
        // awaited here.
        co_await loop_.runBlocking(std::move(showShareWindow));
    }
    Log::mPrintlog(
        "[launchService] waiting for pcsuite/kesushare connecting websocket result by [reportNFCConnectResult] \n");
}

boost::asio::awaitable<int> LaunchService::startAllowedWindow(AppSource appSource, std::string deviceName,
                                                      std::string deviceId, std::string account, std::string openId,
                                                      std::string deviceType) {
    // launchService never calls this for the sharing application; a direct caller still gets
    // agreement without a window.
    if (appSource == AppSource::kesuShare) co_return 0;
    const Config& config = config_;
    const std::string path = rootedPath(config.connectStatusExecutable);
    const auto arguments = allowWindowArguments(appSource, deviceName, deviceId, account,
                                                sameAccountFlag(openId, accountOpenId()), deviceType);
    const auto timeout = config.allowWindowTimeout;

    // Answers left over from an earlier window do not count for this one.
    answers_.drain();
    {
        // Checked after the drain and under waitMutex_, so a stopWaits that came first keeps the
        // window from being launched at all.
        std::lock_guard<std::mutex> lock(waitMutex_);
        if (stopped_) co_return -1;
    }
    Log::mPrintlog("[startAllowedWindow] launchPath is: " + path + ", arguments is: " + describeList(arguments) +
                     " \n");
    struct Launch {
        bool started = false;
        int exitCode = 0;
    };
    auto launch = [&path, &arguments] {
        Launch result;
        result.started = process::startProcess(path, arguments, result.exitCode);
        return result;
    };
    const Launch launched = co_await loop_.runBlocking(std::move(launch));
    Log::mPrintlog("[startAllowedWindow] exitCode is: " + std::to_string(launched.exitCode) + "\n");
    // Only a failed start decides the result here; the exit code startProcess reports is only
    // logged.
    if (!launched.started) co_return -1;
    Log::mPrintlog("[startAllowedWindow] Enter the allow window event waiting! \n");
    // On the loop: the answer (or stopWaits) wakes this coroutine; no thread waits for it.
    const bool answered = co_await answers_.wait(timeout);
    // stopped_ is read again after the wait because stopWaits may have run while it was pending;
    // then even a stored agreement counts as a refusal.
    bool stopped = false;
    {
        std::lock_guard<std::mutex> lock(waitMutex_);
        stopped = stopped_;
    }
    Log::mPrintlog(answered ? "[startAllowedWindow]allow window event success \n"
                              : "[startAllowedWindow]allow window event timedOut \n");
    Log::mPrintlog("[startAllowedWindow] Leave the allow window event waiting! \n");

    // The result rests on the stored answer, not on whether the wait timed out: answered only
    // picks the log line, and 0 needs an agreement with no stop.
    if (!stopped && answers_.agreed()) {
        Log::mPrintlog("[startAllowedWindow] you have agree the allowed window! \n");
        co_return 0;
    }
    Log::mPrintlog("[startAllowedWindow] you have refuse the allowed window! \n");
    co_return -1;
}

boost::asio::awaitable<bool> LaunchService::sendPhoneInfoToPcsuite(std::string localIp, std::string ip,
                                                                   std::string deviceName, std::string connectionMode,
                                                                   std::string deviceId, long long seqNo,
                                                                   bool autoConnect, std::string account,
                                                                   std::string deviceType, std::string openId) {
    // Nine texts; unlike the program arguments, the mode and device id come before the sequence
    // number, and the boolean travels as the text true or false.
    const Json args = Json::array({ip, deviceName, connectionMode, deviceId, std::to_string(seqNo),
                                   autoConnect ? "true" : "false", account, deviceType,
                                   sameAccountFlag(openId, accountOpenId())});
    const Json jsonPostHttp = {{"event", "nfcConection"}, {"args", args}};
    // The PC suite has always been sent the byte count of the pretty-printed text in front of
    // the compact text.
    std::string PosStr = std::to_string(json::pretty(jsonPostHttp).size()) + "#" + json::compact(jsonPostHttp);
    Log::mPrintlog("[SocketServer::sendPhoneInfoToPcsuite] PosStr to pcsuite is: " + PosStr);
    // The message is built and logged even when localIp is empty, but then no request is made and
    // false sends launchService to the program launch.
    if (localIp.empty()) co_return false;
    std::string url = httpUrl(localIp, config_.pcsuitePort);
    // True only when urlSessionPostAsync reports that the PC suite answered; false makes
    // launchService start the PC suite program instead.
    co_return co_await RequestBase::urlSessionPostAsync(config_, std::move(PosStr), std::move(url));
}

bool LaunchService::startPcSuite(const std::string& ip, const std::string& deviceName, long long seqNo,
                                 const std::string& connectionMode, const std::string& deviceId, bool autoConnect,
                                 const std::string& account, const std::string& openId,
                                 const std::string& deviceType) {
    const std::string path = rootedPath(config_.pcsuiteExecutable);
    const auto arguments = pcSuiteArguments(ip, deviceName, seqNo, connectionMode, deviceId, autoConnect, account,
                                            deviceType, sameAccountFlag(openId, accountOpenId()));
    Log::mPrintlog("[startPcSuite] launchPath is: " + path + ", arguments is: " + describeList(arguments) + " \n");
    int exitCode = 0;
    // Success means only that the process started; the exit code is logged just when the start
    // fails.
    if (!process::startProcess(path, arguments, exitCode)) {
        Log::mPrintlog("[startPcSuite] exitCode is: " + std::to_string(exitCode) + "\n");
        Log::mPrintlog("[startPcSuite] start pcsuite failed \n");
        return false;
    }
    return true;
}

std::string LaunchService::accountOpenId() const { return account_.get(&databaseParam::openid); }

std::pair<std::string, std::string> LaunchService::receiveFolders() {
    const std::string accountFolder = account_.get(&databaseParam::storageDir);
    std::lock_guard<std::mutex> lock(folderMutex_);
    // Tracks folder changes: the first call sets both to the account folder, a change moves
    // current into previous, and an unchanged folder leaves both. Calls seeing A, then B, then B
    // give (A,A), (B,A), (B,A).
    if (!folderKnown_) {
        folderKnown_ = true;
        currentFolder_ = previousFolder_ = accountFolder;
    } else if (accountFolder != currentFolder_) {
        previousFolder_ = currentFolder_;
        currentFolder_ = accountFolder;
    }
    const std::string fallback = rootedPath(config_.shareReceiveFolder);
    // Each empty entry falls back to the configured receive folder: after the calls above, an
    // account folder of "" gives current = fallback and previous = B.
    return {currentFolder_.empty() ? fallback : currentFolder_, previousFolder_.empty() ? fallback : previousFolder_};
}

bool LaunchService::startKesuShareAllowedWindow(const std::string& deviceName, const std::string& deviceId,
                                                const std::string& ip, const std::string& openId, long long seqNo,
                                                const std::string& port) {
    const std::string address = port.empty() ? ip : ip + ":" + port;
    const auto [current, previous] = receiveFolders();
    const std::string path = rootedPath(config_.connectStatusExecutable);
    // Eight positional arguments launched as given: the address in fourth place, the current
    // receive folder sixth, the sequence number seventh and the previous folder last.
    const std::vector<std::string> arguments = {"2",     deviceName, deviceId, address, sameAccountFlag(openId, accountOpenId()),
                                                current, std::to_string(seqNo), previous};
    Log::mPrintlog("[startKesuShareAllowedWindow] launchPath is: " + path +
                     ", arguments is: " + describeList(arguments) + " \n");
    int exitCode = 0;
    const bool started = process::startProcess(path, arguments, exitCode);
    Log::mPrintlog("[startKesuShareAllowedWindow] exitCode is: " + std::to_string(exitCode) + "\n");
    Log::mPrintlog(started ? "[startKesuShareAllowedWindow] kesushare allowedWindow open success! \n"
                             : "[startKesuShareAllowedWindow] kesushare allowedWindow open failed! \n");
    return started;
}

// Setting stopped_ and closing answers_ under one lock means a startAllowedWindow that checks
// stopped_ afterwards sees the stop, while closing answers_ ends a wait already pending.
void LaunchService::stopWaits() {
    std::lock_guard<std::mutex> lock(waitMutex_);
    stopped_ = true;
    answers_.close();
}

// Reverses stopWaits under the same lock, so allow-window waits begun after this are honoured
// again.
void LaunchService::resume() {
    std::lock_guard<std::mutex> lock(waitMutex_);
    stopped_ = false;
    answers_.reopen();
}

}  // namespace kesu
