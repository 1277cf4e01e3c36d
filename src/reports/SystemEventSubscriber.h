// Forwards the PC's system states (log-on, Wi-Fi, wired and wireless links) to the PC suite
// and records a telemetry point when a link changes while a device is connected.
#pragma once

#include "events/IEventSubscriber.h"

namespace kesu {

struct Config;

class SystemEventSubscriber : public IEventSubscriber {
public:
    // Talks to the PC suite `config` names (which must outlive the subscriber).
    SystemEventSubscriber(EventLoop& loop, const Config& config);
    boost::asio::awaitable<void> handle(ServiceEvent event) override;

    boost::asio::awaitable<void> systemEventNotifyHandle(ServiceEvent event);
    boost::asio::awaitable<void> networkChangeDuringConnectionHandle(ServiceEvent event);

private:
    const Config& config_;
};

}  // namespace kesu
