/*
 * Checks the control server every httpWatchdogPeriod and restarts it when the probe fails. State
 * is shared by the timer's callback, the probe's completion and the offloaded stop and start, so
 * it outlives a round still finishing. In each round the probe is awaited on the loop. On failure
 * the server's stop runs on the pool, then a pause timer on the loop, then the start on the pool,
 * and finish(true) counts the restart. The flags sit under one mutex, and the condition variable
 * wakes stop() and waitForRestarts().
 */
#include "app/HttpAliveCheck.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>

#include <condition_variable>
#include <exception>
#include <mutex>

#include "control/HttpService.h"
#include "core/Config.h"
#include "core/EventLoop.h"
#include "core/Log.h"
#include "pcsuite/PcsuiteClient.h"

namespace kesu {

struct HttpAliveCheck::State : std::enable_shared_from_this<State> {
    State(EventLoop& l, HttpService& s, const Config& c, Probe p)
        : loop(l), server(s), config(c), probe(std::move(p)), pause(l.context()) {}

    // Loop: one round, HeartBeat then (when it failed) stop, pause, start.
    void check() {
        {
            std::lock_guard<std::mutex> lock(mutex);
            // A round still under way makes this tick a no-op, so rounds never overlap.
            if (stopped || working) return;
            working = true;
        }
        auto self = shared_from_this();
        // An exception from the probe arrives as `failed` and counts as a dead server unless the
        // watchdog has stopped.
        boost::asio::co_spawn(loop.executor(), probe(), [self](std::exception_ptr failed, bool alive) {
            if ((alive && !failed) || self->isStopped()) return self->finish(false);
            Log::mPrintlog("[CheckHttpAlive::keepCheckHttpAlive] Http is stop! Restart http service!");
            self->loop.offload([self] { self->server.stop(); }, [self] {
                // Checked again after the server's stop, so a watchdog stopped meanwhile neither
                // pauses nor starts the server.
                if (self->isStopped()) return self->finish(false);
                self->pause.expires_after(self->config.httpRestartPause);
                self->pause.async_wait([self](const boost::system::error_code& error) {
                    // stop() cancels the pause, which ends the wait with an error, so the round
                    // finishes without a start.
                    if (error || self->isStopped()) return self->finish(false);
                    // A failure to start is retried next round.
                    self->loop.offload([self] { self->server.startHttpService(); },
                                       [self] { self->finish(true); });
                });
            });
        });
    }
    bool isStopped() {
        std::lock_guard<std::mutex> lock(mutex);
        return stopped;
    }
    // Every path of a round ends here; clearing `working` is what the wait in stop() looks for.
    void finish(bool restarted) {
        std::lock_guard<std::mutex> lock(mutex);
        working = false;
        if (restarted) ++restarts;
        cv.notify_all();
    }

    EventLoop& loop;
    HttpService& server;
    const Config& config;
    const Probe probe;
    boost::asio::steady_timer pause;  // loop only

    std::mutex mutex;
    std::condition_variable cv;
    bool stopped = false;
    bool working = false;  // a round is under way
    int restarts = 0;
};

// An empty probe is replaced by the real HeartBeat. The timer reads httpWatchdogPeriod on every
// tick and holds its own reference to State.
HttpAliveCheck::HttpAliveCheck(EventLoop& loop, HttpService& server, const Config& config, Probe probe)
    : state_(std::make_shared<State>(loop, server, config,
                                     probe ? std::move(probe)
                                           : Probe([&config] { return PcsuiteClient::isHttpAliveAsync(config); }))),
      timer_(loop.context(), [&config] { return config.httpWatchdogPeriod; },
             [state = state_] { state->check(); }) {
    timer_.start();
}

HttpAliveCheck::~HttpAliveCheck() { stop(); }

void HttpAliveCheck::stop() {
    // The timer stops first, and the flag then turns away any round that a tick already posted.
    timer_.stop();
    {
        std::lock_guard<std::mutex> lock(state_->mutex);
        state_->stopped = true;
    }
    // The pause is touched only on the loop, so its cancel is posted there.
    state_->loop.post([state = state_] { state->pause.cancel(); });
    // The HeartBeat gives up after its own time-out; the server's stop and start are short.
    std::unique_lock<std::mutex> lock(state_->mutex);
    // The wait is bounded by httpAliveTimeout plus ten seconds; after it, a round still under way
    // finishes on the State it shares.
    state_->cv.wait_for(lock, state_->config.httpAliveTimeout + std::chrono::seconds(10),
                        [this] { return !state_->working; });
}

int HttpAliveCheck::restarts() const {
    std::lock_guard<std::mutex> lock(state_->mutex);
    return state_->restarts;
}

bool HttpAliveCheck::waitForRestarts(int count, std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(state_->mutex);
    // For example, with count 2 it returns true once two restarts have finished, even if they
    // finished before the call.
    return state_->cv.wait_for(lock, timeout, [&] { return state_->restarts >= count; });
}

}  // namespace kesu
