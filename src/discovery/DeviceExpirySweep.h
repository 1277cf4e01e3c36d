// The expiry sweep of the device table, a timer on the loop: it runs when the next entry
// expires (at most one period later), sleeps while the table is empty and wakes when a device
// is added. What it removes reaches the listeners through the table's change signal.
#pragma once

#include <chrono>
#include <memory>

#include "discovery/DeviceTable.h"

namespace kesu {

class EventLoop;

class DeviceExpirySweep {
public:
    DeviceExpirySweep(EventLoop& loop, DeviceTable& table);
    ~DeviceExpirySweep();  // stop()
    DeviceExpirySweep(const DeviceExpirySweep&) = delete;
    DeviceExpirySweep& operator=(const DeviceExpirySweep&) = delete;

    // Sweeps now, then again when the next device expires, at most `period` later; until
    // stop(). A second call does nothing.
    void start(std::chrono::milliseconds period);
    // Sweeps at once (on the loop), then on as before; for a clock that jumped, as the boot-time
    // clock does across a sleep that the loop's timers did not count. Any thread.
    void sweepNow();
    // No sweep runs after this returns.
    void stop();

private:
    struct Sweep;

    EventLoop& loop_;
    DeviceTable& table_;
    std::shared_ptr<Sweep> sweep_;
    ChangeSignal<DeviceTableChange>::Connection added_;
};

}  // namespace kesu
