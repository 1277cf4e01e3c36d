/*
 * Connects to a phone's port, writes one frame and reads one answer frame over a PhoneLink,
 * keeping the answer's text under a mutex so other threads can read it.
 * ClientWorkAct::ClientReqServer runs connect, send of the connection request and read of the
 * answer in that order, checking for a stop after each step and turning the results into an
 * Outcome. ClientDisConnServer clears the stored text, then shuts the link, which also ends any
 * wait still in progress.
 */
#include "connect/SocketClient.h"

#include "connect/ConnectMessage.h"
#include "connect/PhoneFrame.h"
#include "core/Json.h"
#include "core/Log.h"

namespace kesu {

boost::asio::awaitable<bool> SocketClient::connect(std::uint16_t ConnectServerPort, std::string host,
                                            Clock::time_point deadline) {
    std::string error;
    if (!co_await link_.connect(std::move(host), ConnectServerPort, deadline, error)) {
        Log::mPrintlog("[TCP Positive Conn]Error occur during connect as: " + error);
        co_return false;
    }
    Log::mPrintlog("[TCP Positive Conn] success, host: " + link_.localAddress() +
                     ", port: " + std::to_string(link_.localPort()));
    co_return true;
}

void SocketClient::disConnectServer() {
    // Read before shut(), because shut() can change isConnected(); the log line then appears only
    // when a live link was ended.
    const bool wasConnected = link_.isConnected();
    link_.shut();
    if (wasConnected) Log::mPrintlog("[TCP Positive Conn] An unknown error, Execute down! disconenct now \n");
}

boost::asio::awaitable<bool> SocketClient::C2SsendMessage(const Bytes& message, Clock::time_point deadline) {
    std::string error;
    if (!co_await link_.writeAll(message, deadline, error)) {
        Log::mPrintlog("[TCP Positive Conn] An error, Execute down! error code: " + error + ", disconenct now \n");
        co_return false;
    }
    Log::mPrintlog("[TCP Positive Conn] Client write tag 0 done \n");
    co_return true;
}

boost::asio::awaitable<bool> SocketClient::CFrSpullMessage(Clock::time_point deadline) {
    Bytes frame;
    // Of the four read results only Frame goes on; Closed is logged, while TimedOut and Shut
    // return false without a log line.
    switch (co_await link_.readFrame(frame, deadline)) {
    case PhoneLink::Read::Frame:
        break;
    case PhoneLink::Read::Closed:
        Log::mPrintlog("[TCP Positive Conn] An error, Execute down! error code: closed by the phone, disconenct now \n");
        co_return false;
    case PhoneLink::Read::TimedOut:
    case PhoneLink::Read::Shut:
        co_return false;
    }
    Log::mPrintlog("[TCP Positive Conn] Client read tag 0 done \n");
    const auto text = phoneAnswerText(frame);
    // The lock covers both branches, so a reader sees either the old text or the new one, never a
    // half-written string.
    std::lock_guard<std::mutex> lock(mutex_);
    if (!text) {
        serverMessageReceive_ = "error parse";
        Log::mPrintlog("[TCP Positive Conn] data parser result failed \n");
        // Still true: a frame did arrive, and callers tell a good answer from a bad one by the
        // stored "error parse" text.
        co_return true;
    }
    serverMessageReceive_ = *text;
    Log::mPrintlog("[TCP Positive Conn] Receive data is: " + *text);
    co_return true;
}

std::string SocketClient::ServerMessageReceive() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return serverMessageReceive_;
}

void SocketClient::clearServerMessageReceive() {
    std::lock_guard<std::mutex> lock(mutex_);
    serverMessageReceive_.clear();
}

boost::asio::awaitable<ClientWorkAct::Outcome> ClientWorkAct::ClientReqServer(std::uint16_t Port, std::string ip,
                                                                       Clock::time_point deadline,
                                                                       std::function<bool()> stopRequested) {
    // Treats a link shut from outside (disConnectServer) like a stop request; an empty
    // stopRequested is skipped rather than called.
    auto stopped = [&] { return ClientShared->isDisconnected() || (stopRequested && stopRequested()); };
    if (!co_await ClientShared->connect(Port, std::move(ip), deadline)) {
        // A shut link makes connect fail, so a failure after a stop counts as Stopped, not
        // ConnectFailed.
        if (stopped()) co_return Outcome::Stopped;
        Log::mPrintlog("[ClientReqServer] connect phone tcp server failed ...");
        co_return Outcome::ConnectFailed;
    }
    if (stopped()) co_return Outcome::Stopped;

    const std::string vaildJson = json::compact(connectRequestBody());
    Log::mPrintlog("[ClientReqServer] Send connect message to phone, vaildJson count: " +
                     std::to_string(vaildJson.size()) + ", vaildJson: " + vaildJson + " \n");
    const bool sent = co_await ClientShared->C2SsendMessage(buildPhoneFrame(vaildJson), deadline);
    // Checked before `sent`, so a write cut short by a shut reports Stopped rather than NoAnswer.
    if (stopped()) co_return Outcome::Stopped;
    if (!sent) co_return Outcome::NoAnswer;

    // Answered even when the stored text is "error parse"; the text has to be checked separately.
    if (co_await ClientShared->CFrSpullMessage(deadline)) co_return Outcome::Answered;
    co_return stopped() ? Outcome::Stopped : Outcome::NoAnswer;
}

void ClientWorkAct::ClientDisConnServer() {
    ClientShared->clearServerMessageReceive();
    ClientShared->disConnectServer();
}

}  // namespace kesu
