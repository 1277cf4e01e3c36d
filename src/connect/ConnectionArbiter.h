// The PC's single connection slot. Every connection attempt, whichever path it comes from
// (the PC asking a discovered phone, the PC asking a held phone over its link, a phone asking
// the PC), holds a lease on the slot for its whole length; an attempt that finds the slot
// taken is answered busy by its path. A cancel request of the PC suite cancels the running
// lease of its kind, which wakes the attempt wherever it waits. Thread-safe: attempts run on
// the control server's worker threads and on the event loop.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>

namespace kesu {

class ConnectionArbiter {
public:
    enum class Kind {
        PcInitiated,     // connectSSDP: the PC asks a discovered phone on a fresh link
        HeldLink,        // preconnect_connect: the PC asks a held phone (and falls back)
        PhoneInitiated,  // a phone's own request, handed over to the PC suite
    };

    class Lease {
    public:
        Lease() = default;
        Lease(Lease&& other) noexcept = default;
        Lease& operator=(Lease&& other) noexcept;
        Lease(const Lease&) = delete;
        Lease& operator=(const Lease&) = delete;
        ~Lease();  // gives the slot back

        explicit operator bool() const { return state_ != nullptr; }
        bool cancelled() const;
        // Asks the same as cancelled(), also after the lease ended (for work it handed on).
        std::function<bool()> cancelledCheck() const;
        // Runs `wake` when the lease is cancelled, at once when it already is; replaces the
        // one set before. It runs on the cancelling thread and must only wake the attempt.
        void onCancel(std::function<void()> wake);
        // The device being connected; busy answers of other attempts name its type.
        void setDeviceType(const std::string& type);

    private:
        friend class ConnectionArbiter;
        struct State;
        Lease(ConnectionArbiter& arbiter, std::shared_ptr<State> state)
            : arbiter_(&arbiter), state_(std::move(state)) {}
        void release();

        ConnectionArbiter* arbiter_ = nullptr;
        std::shared_ptr<State> state_;
    };

    // The slot for an attempt of `kind`; an empty lease when another attempt holds it.
    Lease tryAcquire(Kind kind, const std::string& deviceType = "");
    // Cancels the running attempt when it is of `kind`; false when there is none.
    bool cancel(Kind kind);
    // True while an attempt holds the slot.
    bool busy() const;
    // The type of the device being connected, or of the last one when none is.
    std::string deviceType() const;

private:
    mutable std::mutex mutex_;
    std::shared_ptr<Lease::State> holder_;
    std::string deviceType_;
};

// The service's arbiter.
ConnectionArbiter& connectionArbiter();

}  // namespace kesu
