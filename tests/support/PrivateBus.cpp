/*
 * Runs a private system-type dbus-daemon as a child process. Its configuration file and listening
 * socket sit in one temporary folder. The socket path is fixed in the constructor, so stop() and
 * start() cycle the daemon at one address.
 */
#include "support/PrivateBus.h"

#include <csignal>

namespace kesu::test {

using namespace std::chrono_literals;

PrivateBus::PrivateBus() {
    socket_ = dir_.str() + "/bus";
    config_ = dir_.write("bus.conf", R"(<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>system</type>
  <listen>unix:path=)" + socket_ + R"(</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow user="*"/>
    <allow own="*"/>
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
  </policy>
</busconfig>
)");
    start();
}

PrivateBus::~PrivateBus() { stop(); }

bool PrivateBus::start() {
    // Starting a running bus does nothing and reports success.
    if (daemon_) return true;
    auto daemon = std::make_unique<ServiceProcess>(
        "/usr/bin/dbus-daemon", std::vector<std::string>{"--config-file=" + config_, "--nofork", "--print-address"},
        std::map<std::string, std::string>{});
    // The address is printed once the daemon listens.
    if (!daemon->waitForOutput("unix:path=", 10s)) return false;
    // daemon_ is set only once the address appears, so ok() stays false for a daemon that never
    // came up. An unready daemon is destroyed on return, which kills it.
    daemon_ = std::move(daemon);
    return true;
}

void PrivateBus::stop() {
    if (!daemon_) return;
    daemon_->stop(SIGTERM, 10s);
    daemon_.reset();
}

}  // namespace kesu::test
