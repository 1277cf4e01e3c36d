/*
 * Formats the current time for display and turns it into fractional seconds since the epoch.
 */
#include "core/WallClock.h"

#include "core/TimeUtil.h"

namespace kesu {

std::string WallClock::getNowTime() const { return timeutil::formatLocal(now()); }

double WallClock::currentTimeStamp() const {
    return std::chrono::duration<double>(now().time_since_epoch()).count();
}

}  // namespace kesu
