// Threads for the control commands that still block: a worker starts when such a command
// arrives and none is free, up to a limit (beyond it commands queue), and ends as soon as
// nothing is left to run, so an idle service has none. A command's coroutine awaits its
// result with run(); the result comes back on the coroutine's executor (the event loop).
#pragma once

#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace kesu {

class OnDemandTaskQueue {
public:
    explicit OnDemandTaskQueue(std::size_t maxWorkers);
    // Runs what is queued and waits for every worker to end.
    ~OnDemandTaskQueue();
    OnDemandTaskQueue(const OnDemandTaskQueue&) = delete;
    OnDemandTaskQueue& operator=(const OnDemandTaskQueue&) = delete;

    void enqueue(std::function<void()> fn);

    // `co_await queue.run(executor, std::move(work))`: runs `work` on a worker and resumes
    // the awaiting coroutine on `executor` with its result. Pass a named function object.
    template <class Executor>
    auto run(Executor executor, std::function<std::string()> work) {
        auto initiate = [this, executor](auto handler, std::function<std::string()> work) {
            auto done = std::make_shared<decltype(handler)>(std::move(handler));
            enqueue([executor, done = std::move(done), work = std::move(work)]() mutable {
                std::string result = work();
                // The handler is touched on the executor only, never destroyed here.
                boost::asio::post(executor, [done = std::move(done), result = std::move(result)]() mutable {
                    (*done)(std::move(result));
                });
            });
        };
        return boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, void(std::string)>(
            initiate, boost::asio::use_awaitable, std::move(work));
    }

    // Workers alive now.
    std::size_t workers() const;

private:
    void work(std::list<std::thread>::iterator self);

    const std::size_t maxWorkers_;
    mutable std::mutex mutex_;
    std::condition_variable workersEnded_;
    std::deque<std::function<void()>> jobs_;
    std::list<std::thread> threads_;  // one per live worker
    std::vector<std::thread> ended_;  // workers that ended, to be joined
};

}  // namespace kesu
