/*
 * Keeps at most one discovery socket for an adapter behind a mutex that is held only to swap or
 * copy the pointer. createSocket builds the replacement first, swaps it in, then closes the old
 * one. Sends copy the current pointer under the lock and send through that copy unlocked.
 */
#include "discovery/SsdpSocketManager.h"

#include <utility>

#include "discovery/SsdpMessage.h"

namespace kesu {

SsdpSocketManager::SsdpSocketManager(EventLoop& loop, const Config& config, SsdpSocket::Receiver receiver)
    : loop_(loop), config_(config), receiver_(std::move(receiver)) {}

SsdpSocketManager::~SsdpSocketManager() { deleteSocket(); }

// The old socket is closed outside the lock: closing off the loop waits for the loop.
void SsdpSocketManager::createSocket(const std::string& inNetCard) {
    // Built before the lock is taken because set-up makes several system calls, so callers of
    // socket() are not held up while it runs.
    auto fresh = std::make_shared<SsdpSocket>(loop_, config_, inNetCard, receiver_);
    std::shared_ptr<SsdpSocket> old;
    {
        std::lock_guard<std::mutex> guard(lock_);
        old = std::exchange(ssdpInstance, std::move(fresh));
    }
    // New sends already reach the fresh socket, and the old one still sends what was queued on it
    // before it shuts.
    if (old) old->close();
}

void SsdpSocketManager::deleteSocket() {
    std::shared_ptr<SsdpSocket> old;
    {
        std::lock_guard<std::mutex> guard(lock_);
        old = std::move(ssdpInstance);
        ssdpInstance.reset();
    }
    // A send running on another thread may still hold the socket; the last holder closes it.
    if (old) old->close();
}

bool SsdpSocketManager::sendResponseData(const std::string& deviceName, const std::string& deviceId,
                                         const std::string& account, const std::string& openId,
                                         const std::string& serviceId) {
    return send(SsdpMessage::responseMessage(deviceName, deviceId, account, openId, serviceId, config_));
}

bool SsdpSocketManager::sendSearchData(const std::string& deviceId, const std::string& openId,
                                       const std::string& serviceId) {
    return send(SsdpMessage::searchMessage(deviceId, openId, serviceId, config_));
}

std::shared_ptr<SsdpSocket> SsdpSocketManager::socket() const {
    std::lock_guard<std::mutex> guard(lock_);
    return ssdpInstance;
}

bool SsdpSocketManager::send(const std::string& message) {
    // The copy keeps a socket that was replaced meanwhile alive; once that socket is closed, its
    // sendMsg returns false.
    const std::shared_ptr<SsdpSocket> current = socket();
    return current && current->sendMsg(message);
}

}  // namespace kesu
