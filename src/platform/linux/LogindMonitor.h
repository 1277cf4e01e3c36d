// The LoginMonitor of Linux: logind on the system bus. The user's desktop session (the one
// named by $XDG_SESSION_ID, else the user's display session) is followed by its Lock and
// Unlock signals and its LockedHint property, sleep by the manager's PrepareForSleep. When
// the bus goes away the socket's folder is watched, so that the bus is followed again as soon
// as it is back.
#pragma once

#include <chrono>
#include <memory>

#include "platform/LoginMonitor.h"

namespace kesu {

class EventLoop;

std::unique_ptr<LoginMonitor> makeLogindMonitor(EventLoop& loop, std::chrono::milliseconds callTimeout);

}  // namespace kesu
