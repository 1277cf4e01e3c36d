/*
 * Grants one connection at a time per slot through a move-only Lease. The arbiter's mutex guards
 * the slot holders and their device types. Each lease's shared State carries its cancel flag and a
 * waker under its own mutex. cancel() sets the flag and runs the waker, and release() frees the
 * slot and clears the waker, so a cancel that arrives later runs nothing.
 */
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
        // The lease's current slot is freed before it takes over the other lease's, so a
        // reassigned lease never holds two slots.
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
        auto& holder = arbiter_->holder_[slotOf(state_->kind)];
        // The holder is cleared only if it is still this lease's state, so a slot already taken by
        // another lease is left alone.
        if (holder == state_) holder.reset();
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
    // If the cancel came before the waker was set, the waker runs at once, so a late onCancel
    // still sees the cancel.
    if (state_->cancelled.load() && state_->wake) state_->wake();
}

void ConnectionArbiter::Lease::setDeviceType(const std::string& type) {
    if (!state_) return;
    {
        std::lock_guard<std::mutex> lock(arbiter_->mutex_);
        arbiter_->deviceType_[slotOf(state_->kind)] = type;
    }
    Log::mPrintlog((logsConnectSlot(state_->kind) ? "setConnectingDeviceType is " : "setPrimaryConnectDeviceType is ") +
                   type + " ...");
}

ConnectionArbiter::Lease ConnectionArbiter::tryAcquire(Kind kind, const std::string& deviceType) {
    auto state = std::make_shared<Lease::State>(kind);
    {
        std::lock_guard<std::mutex> lock(mutex_);
        auto& holder = holder_[slotOf(kind)];
        // The slot is taken, so an empty lease is returned, and its cancelled() is false.
        if (holder) return {};
        holder = state;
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
        const auto& holder = holder_[slotOf(kind)];
        // The slot's holder may be of another kind than the one asked for. Only a holder of
        // exactly this kind is cancelled.
        if (!holder || holder->kind != kind) return false;
        state = holder;
    }
    state->cancelled.store(true);
    // The waker runs under wakeMutex, so it cannot overlap a release() that is clearing it.
    std::lock_guard<std::mutex> lock(state->wakeMutex);
    if (state->wake) state->wake();
    return true;
}

bool ConnectionArbiter::busy(Kind kind) const {
    std::lock_guard<std::mutex> lock(mutex_);
    // This reports whether the slot is held by any kind, unlike cancel(), which checks the
    // holder's kind.
    return holder_[slotOf(kind)] != nullptr;
}

std::string ConnectionArbiter::deviceType(Kind kind) const {
    std::lock_guard<std::mutex> lock(mutex_);
    return deviceType_[slotOf(kind)];
}

}  // namespace kesu
