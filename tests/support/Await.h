// Runs a coroutine of the service to its end from a test's thread: on a private io_context of
// that thread (awaitHere), or on a running event loop while the thread waits (awaitOn); and
// whether a waiting exchange holds a worker of the loop's pool.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <utility>

#include "core/EventLoop.h"

namespace kesu::test {

template <class T>
T awaitHere(boost::asio::awaitable<T> task) {
    boost::asio::io_context io(1);
    auto done = boost::asio::co_spawn(io, std::move(task), boost::asio::use_future);
    io.run();
    return done.get();
}

template <class T>
T awaitOn(EventLoop& loop, boost::asio::awaitable<T> task) {
    return boost::asio::co_spawn(loop.executor(), std::move(task), boost::asio::use_future).get();
}

// True when both workers of the loop's pool are free: two tasks offloaded at once each wait
// (`timeout` at most) for the other to start.
inline bool poolWorkersFree(EventLoop& loop, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    std::mutex m;
    std::condition_variable cv;
    int arrived = 0;
    const auto meet = [&] {
        std::unique_lock<std::mutex> lock(m);
        ++arrived;
        cv.notify_all();
        return cv.wait_for(lock, timeout, [&] { return arrived == 2; });
    };
    std::promise<bool> a, b;
    loop.offload([&] { a.set_value(meet()); });
    loop.offload([&] { b.set_value(meet()); });
    return a.get_future().get() && b.get_future().get();
}

}  // namespace kesu::test
