// Runs a coroutine of the service to its end from a test's thread: on a private io_context of
// that thread (awaitHere), or on a running event loop while the thread waits (awaitOn).
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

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

}  // namespace kesu::test
