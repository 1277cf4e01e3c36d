#include "connect/ConnectionArbiter.h"

#include <atomic>
#include <utility>

#include "core/Log.h"

namespace kesu {

struct ConnectionArbiter::Lease::State {
    explicit State(Kind k) : kind(k) {}
    const Kind kind;
    std::atomic<bool> cancelled{false};
    std::mutex wakeMutex;
    std::function<void()> wake;  // guarded by wakeMutex
};

namespace {

// The log lines of the slots these leases replace, which log readers follow.
bool logsConnectSlot(ConnectionArbiter::Kind kind) { return kind != ConnectionArbiter::Kind::HeldLink; }

}  // namespace

ConnectionArbiter::Lease& ConnectionArbiter::Lease::operator=(Lease&& other) noexcept {
    if (this != &other) {
        release();
        arbiter_ = std::exchange(other.arbiter_, nullptr);
        state_ = std::move(other.state_);
    }
    return *this;
}

ConnectionArbiter::Lease::~Lease() { release(); }

void ConnectionArbiter::Lease::release() {
    if (!state_) return;
    const bool connectSlot = logsConnectSlot(state_->kind);
    {
        std::lock_guard<std::mutex> lock(arbiter_->mutex_);
        if (arbiter_->holder_ == state_) arbiter_->holder_.reset();
    }
    {
        // A cancel that comes later finds no lease; the waker is not run after the attempt.
        std::lock_guard<std::mutex> lock(state_->wakeMutex);
        state_->wake = nullptr;
    }
    state_.reset();
    if (connectSlot) Log::mPrintlog("setIsCanConnectDevice true ...");
}

bool ConnectionArbiter::Lease::cancelled() const { return state_ && state_->cancelled.load(); }

std::function<bool()> ConnectionArbiter::Lease::cancelledCheck() const {
    return [state = state_] { return state && state->cancelled.load(); };
}

void ConnectionArbiter::Lease::onCancel(std::function<void()> wake) {
    if (!state_) return;
    std::lock_guard<std::mutex> lock(state_->wakeMutex);
    state_->wake = std::move(wake);
    if (state_->cancelled.load() && state_->wake) state_->wake();
}

void ConnectionArbiter::Lease::setDeviceType(const std::string& type) {
    if (!state_) return;
    {
        std::lock_guard<std::mutex> lock(arbiter_->mutex_);
        arbiter_->deviceType_ = type;
    }
    Log::mPrintlog((logsConnectSlot(state_->kind) ? "setConnectingDeviceType is " : "setPrimaryConnectDeviceType is ") +
                   type + " ...");
}

ConnectionArbiter::Lease ConnectionArbiter::tryAcquire(Kind kind, const std::string& deviceType) {
    auto state = std::make_shared<Lease::State>(kind);
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (holder_) return {};
        holder_ = state;
    }
    if (logsConnectSlot(kind)) Log::mPrintlog("setIsCanConnectDevice false ...");
    Lease lease(*this, std::move(state));
    if (!deviceType.empty()) lease.setDeviceType(deviceType);
    return lease;
}

bool ConnectionArbiter::cancel(Kind kind) {
    std::shared_ptr<Lease::State> state;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!holder_ || holder_->kind != kind) return false;
        state = holder_;
    }
    state->cancelled.store(true);
    std::lock_guard<std::mutex> lock(state->wakeMutex);
    if (state->wake) state->wake();
    return true;
}

bool ConnectionArbiter::busy() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return holder_ != nullptr;
}

std::string ConnectionArbiter::deviceType() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return deviceType_;
}

ConnectionArbiter& connectionArbiter() {
    static auto* arbiter = new ConnectionArbiter();
    return *arbiter;
}

}  // namespace kesu
