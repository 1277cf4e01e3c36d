// One typed "this changed" signal of a table: the table emits what a write changed, and the
// listeners get it on the event loop, in the order they subscribed, one change after the
// other in the order of the writes. A listener runs after the write that emitted, so it sees
// the table as it is then (never the table before the write).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "core/EventLoop.h"

namespace kesu {

template <class Change>
class ChangeSignal {
    struct State;  // the listeners, shared with the deliveries under way and the connections

public:
    using Handler = std::function<void(const Change&)>;

    // A subscription; the listener is called until the connection is dropped or disconnected.
    class Connection {
    public:
        Connection() = default;
        Connection(Connection&& other) noexcept { *this = std::move(other); }
        Connection& operator=(Connection&& other) noexcept {
            if (this != &other) {
                disconnect();
                state_ = std::move(other.state_);
                id_ = std::exchange(other.id_, 0);
            }
            return *this;
        }
        Connection(const Connection&) = delete;
        Connection& operator=(const Connection&) = delete;
        ~Connection() { disconnect(); }

        // Once this returns the listener is not running and is not called again (off the
        // loop it waits for a delivery under way to end).
        void disconnect() {
            const auto state = state_.lock();
            state_.reset();
            if (!state || id_ == 0) return;
            {
                std::lock_guard<std::mutex> lock(state->mutex);
                std::erase_if(state->handlers, [this](const auto& entry) { return entry.first == id_; });
            }
            id_ = 0;
            if (!state->loop.inLoop() && state->loop.running()) state->loop.call([] {});
        }

    private:
        friend class ChangeSignal;
        Connection(std::weak_ptr<State> state, std::uint64_t id) : state_(std::move(state)), id_(id) {}
        std::weak_ptr<State> state_;
        std::uint64_t id_ = 0;
    };

    explicit ChangeSignal(EventLoop& loop) : state_(std::make_shared<State>(loop)) {}
    ChangeSignal(const ChangeSignal&) = delete;
    ChangeSignal& operator=(const ChangeSignal&) = delete;

    // Any thread.
    [[nodiscard]] Connection subscribe(Handler handler) {
        std::lock_guard<std::mutex> lock(state_->mutex);
        const std::uint64_t id = ++state_->lastId;
        state_->handlers.emplace_back(id, std::move(handler));
        return Connection(state_, id);
    }

    // Any thread: queues the delivery of `change` to every listener on the loop.
    void emit(Change change) {
        state_->loop.post([state = state_, change = std::move(change)] {
            std::vector<std::uint64_t> ids;
            {
                std::lock_guard<std::mutex> lock(state->mutex);
                for (const auto& entry : state->handlers) ids.push_back(entry.first);
            }
            for (const std::uint64_t id : ids) {
                Handler handler;
                {
                    std::lock_guard<std::mutex> lock(state->mutex);
                    for (const auto& entry : state->handlers)
                        if (entry.first == id) handler = entry.second;
                }
                // A listener disconnected by an earlier one is not called.
                if (handler) handler(change);
            }
        });
    }

    EventLoop& loop() const { return state_->loop; }

private:
    struct State {
        explicit State(EventLoop& l) : loop(l) {}
        EventLoop& loop;
        std::mutex mutex;
        std::uint64_t lastId = 0;
        std::vector<std::pair<std::uint64_t, Handler>> handlers;
    };
    std::shared_ptr<State> state_;
};

}  // namespace kesu
