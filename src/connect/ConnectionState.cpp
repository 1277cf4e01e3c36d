/*
 * Holds process-wide hand-over flags and a sequence counter in atomics behind static accessors, so
 * any thread reads or sets them without a lock.
 */
#include "connect/ConnectionState.h"

#include <atomic>


namespace kesu {

namespace {

// The flags and counters: lock-free.
std::atomic<long long> seqNo{-1};
std::atomic<bool> isAllowQtWindow{false};
std::atomic<bool> isAutoConnFlag{false};

}  // namespace

// fetch_add returns the old value, so starting from -1 the first call yields 0, then 1, 2 and so
// on.
long long ConnectionState::getNfcLanConnectSeqNo() { return seqNo.fetch_add(1, std::memory_order_relaxed) + 1; }

bool ConnectionState::getIsAllowWindow() { return isAllowQtWindow.load(); }

void ConnectionState::setIsAllowWindow(bool isAllow) { isAllowQtWindow.store(isAllow); }

bool ConnectionState::getThisPhoneAutoConnect() { return isAutoConnFlag.load(); }

void ConnectionState::setThisPhoneAutoConnect(bool thisPhoneAutoConnect) { isAutoConnFlag.store(thisPhoneAutoConnect); }

void ConnectionState::resetForTest() {
    seqNo.store(-1);
    isAllowQtWindow.store(false);
    isAutoConnFlag.store(false);
}

}  // namespace kesu
