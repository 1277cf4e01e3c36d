// The PC's connection slots: one for connections over a fresh link (the PC asking a
// discovered phone, a phone asking the PC), one for connections over a held link (the PC
// asking a held phone, falling back to a fresh link). Every attempt holds a lease on its slot
// for its whole length; an attempt that finds its slot taken is answered busy by its path.
// A cancel request of the PC suite cancels the running lease of its kind, which wakes the
// attempt wherever it waits. Attempts take and cancel leases on the event loop; the slots
// are locked because the restart check asks busy() from its subscriber's thread. The
// composition root builds the one arbiter and hands it to every connection path.
#pragma once

#include <cstddef>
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

    // The slot of `kind` for an attempt; an empty lease when another attempt holds it.
    Lease tryAcquire(Kind kind, const std::string& deviceType = "");
    // Cancels the running attempt when it is of `kind`; false when there is none.
    bool cancel(Kind kind);
    // True while an attempt holds the slot of `kind`.
    bool busy(Kind kind) const;
    // The type of the device being connected in the slot of `kind`, or of the last one when
    // none is.
    std::string deviceType(Kind kind) const;

private:
    // 0: the fresh-link slot (PcInitiated, PhoneInitiated), 1: the held-link slot.
    static std::size_t slotOf(Kind kind) { return kind == Kind::HeldLink ? 1 : 0; }

    mutable std::mutex mutex_;
    std::shared_ptr<Lease::State> holder_[2];
    std::string deviceType_[2];
};

}  // namespace kesu
