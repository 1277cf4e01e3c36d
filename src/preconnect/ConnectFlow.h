// Connects a pre-connected device of the account over its held link: the connection request
// goes to the phone on the link the pre-connection keeps open and the phone's answer comes
// back on it. When that exchange fails the flow falls back once to a fresh link to the
// phone's port, as a PC-initiated connection makes it.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <functional>
#include <string>

#include "connect/ConnectionArbiter.h"
#include "connect/PhoneExchange.h"
#include "connect/Step.h"
#include "connect/StepsTrace.h"
#include "core/ConnectCodes.h"
#include "core/ISocketBase.h"
#include "core/Json.h"
#include "preconnect/PreconnectRegistry.h"

namespace kesu {

class ConnectFlow {
public:
    // Runs under `lease`, the connection slot, which learns the device's type as soon as the
    // device is found; a cancel of the lease ends the flow at its next step, and the wait for
    // the phone's answer at once.
    // The device is looked up in `registry`.
    ConnectFlow(ConnectionArbiter::Lease& lease, PreconnectRegistry& registry);

    // The whole flow; returns the compact reply {"error", "error_message", "data",
    // "connection_steps"}. `deviceType` gets the device's type once it is found. A coroutine
    // on the registry's event loop (which owns the held link) that ends within the send,
    // answer and fallback windows together.
    boost::asio::awaitable<std::string> start(std::string id, std::string& deviceType, std::string autoConnectType);

    static std::string buildResult(int error, const std::string& errorMsg, const std::string& connectSteps,
                                   const std::string& data = "");
    bool findPreconnectDevice(const std::string& id, StepsTrace& connectSteps);
    // The connection request frame with "extra_info" {"isAutoConnect": autoConnectType}.
    bool wlanBuildSendData(Bytes& bufSend, const std::string& autoConnectType) const;
    // Sends `data` on the held link through `exchange` before the deadline.
    boost::asio::awaitable<bool> wlanSendConnectMsg(PhoneExchange& exchange, PhoneExchange::Clock::time_point deadline,
                                                    const Bytes& data, StepsTrace& connectSteps);
    // The phone's first frame on the held link, taken the moment it arrives, before the deadline.
    boost::asio::awaitable<bool> wlanRecvConnectMsg(PhoneExchange& exchange, PhoneExchange::Clock::time_point deadline,
                                                    Bytes& data, StepsTrace& connectSteps);
    // 11 (busy), 1 (accepted), 2 (rejected), else -1.
    static int wlanDataParser(const Bytes& data);
    // One fresh connection to the device; the phone's answer by the PC-initiated rule (1, 2,
    // 11; else -1).
    boost::asio::awaitable<int> retryWlanConnect(StepsTrace& connectSteps);

private:
    boost::asio::awaitable<std::string> fallback(StepsTrace& connectSteps);
    std::string cancelled(const StepsTrace& connectSteps) const;
    // The reply to the phone's answer `code` (11, 2, 1, else none), read in `answerStep`;
    // `unreadable` is that step's result for no answer. An acceptance on the held link
    // (`heldLinkId` the device's id) needs the device's address; one on a fresh link had it.
    std::string answerReply(int code, const StepStruct& answerStep, Result unreadable, StepsTrace& connectSteps,
                            const std::string& heldLinkId);

    ConnectionArbiter::Lease& lease_;
    PreconnectRegistry& registry_;
    PreconnectRegistry::Entry pDeviceWaitForPreConnect;
};

}  // namespace kesu
