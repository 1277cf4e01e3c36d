// One D-Bus connection (sd-bus) served on an event loop: its descriptor is watched and its
// time-outs are timers on the loop, so that calls, replies and signals are handled on the
// loop's thread without a thread of their own. Every call made through it has a time-out.
#pragma once

#include <systemd/sd-bus.h>

#include <boost/asio/io_context.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <string>

namespace kesu {

class BusConnection : public std::enable_shared_from_this<BusConnection> {
public:
    // Connects to `address` (the system bus when empty: $DBUS_SYSTEM_BUS_ADDRESS, else the
    // standard socket); calls made on it time out after `callTimeout`. Null with `error`
    // filled when the bus cannot be reached. Loop only (or before the loop runs).
    static std::shared_ptr<BusConnection> open(boost::asio::io_context& io, const std::string& address,
                                               std::chrono::milliseconds callTimeout, std::string& error);
    ~BusConnection();
    BusConnection(const BusConnection&) = delete;
    BusConnection& operator=(const BusConnection&) = delete;

    sd_bus* bus() const { return bus_; }
    // `lost` runs once, on the loop, when the connection fails or the bus closes it.
    void onLost(std::function<void(const std::string& why)> lost) { lost_ = std::move(lost); }
    // Handles what has arrived and watches for more. Call it after sending outside a handler
    // of this connection (handlers are followed by it anyway). Loop only.
    void serve();
    // Closes the connection; no handler of it runs afterwards. Safe inside a handler.
    void close();

private:
    explicit BusConnection(sd_bus* bus);
    void watch();
    void fail(const std::string& why);
    void closeNow();

    struct Watch;
    std::unique_ptr<Watch> watch_;
    sd_bus* bus_ = nullptr;
    std::function<void(const std::string&)> lost_;
    bool serving_ = false;
    bool closing_ = false;
};

}  // namespace kesu
