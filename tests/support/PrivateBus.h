// A D-Bus bus of the test's own: dbus-daemon with a configuration that lets everyone own
// every name and send anything, listening on a socket in a temporary folder. It can be
// stopped and started again at the same address (the bus going away and coming back).
#pragma once

#include <memory>
#include <string>

#include "support/ServiceProcess.h"
#include "support/TestSupport.h"

namespace kesu::test {

class PrivateBus {
public:
    PrivateBus();  // starts the daemon; see ok()
    ~PrivateBus();
    PrivateBus(const PrivateBus&) = delete;
    PrivateBus& operator=(const PrivateBus&) = delete;

    bool ok() const { return daemon_ != nullptr; }
    // "unix:path=..." (for DBUS_SYSTEM_BUS_ADDRESS).
    std::string address() const { return "unix:path=" + socket_; }
    // Ends the daemon; clients see their connection closed.
    void stop();
    // Starts it again at the same address; false when it did not come up within 10 s.
    bool start();

private:
    TempDir dir_;
    std::string socket_;
    std::string config_;
    std::unique_ptr<ServiceProcess> daemon_;
};

}  // namespace kesu::test
