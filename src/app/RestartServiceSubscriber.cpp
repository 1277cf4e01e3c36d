/*
 * Reacts to each LogOn event by restarting the service when the version file's updateTime lies
 * more than restartServiceDay whole days before the wall clock's now. A busy PC-initiated
 * connection puts the check off entirely.
 */
#include "app/RestartServiceSubscriber.h"

#include "core/Config.h"
#include "core/Json.h"
#include "core/TimeUtil.h"
#include "connect/ConnectionArbiter.h"
#include "core/Files.h"
#include "core/Log.h"
#include "core/Process.h"
#include "core/WallClock.h"

namespace kesu {

RestartServiceSubscriber::RestartServiceSubscriber(EventLoop& loop, ConnectionArbiter& arbiter, const Config& config,
                                                   const WallClock& clock)
    : IEventSubscriber(loop, {ServiceEvent::LogOn}), arbiter_(arbiter), config_(config), clock_(clock) {}

void RestartServiceSubscriber::eventNotify(ServiceEvent) {
    // The arbiter is asked first, so the version file is read only when no PC-initiated connection
    // holds it.
    if (!arbiter_.busy(ConnectionArbiter::Kind::PcInitiated) && connServiceRunOutOfDate())
        process::restartService(config_.serviceExecutable);
}

std::optional<WallClock::Clock::time_point> RestartServiceSubscriber::versionUpdateTime(const std::string& content) {
    const auto parsed = json::parse(content);
    // Text that is not JSON yields an empty string, which then goes to parseLocal.
    const std::string updateText = parsed ? json::str(*parsed, "updateTime") : std::string();
    return timeutil::parseLocal(updateText);
}

bool RestartServiceSubscriber::connServiceRunOutOfDate() {
    std::string content;
    Files::readFile(rootedPath(config_.versionFile), content);
    // An unreadable or empty version file means no restart.
    if (content.empty()) return false;
    const auto updateTime = versionUpdateTime(content);
    const auto now = timeutil::parseLocal(clock_.getNowTime());
    if (!updateTime || !now) {
        Log::mPrintlog("[RestartServiceSubscriber::connServiceRunOutOfDate] no valid updateTime, keep running");
        return false;
    }
    const long long days = timeutil::wholeDays(*updateTime, *now);
    Log::mPrintlog("[RestartServiceSubscriber::connServiceRunOutOfDate] Now connservice run " +
                     std::to_string(days) + " day ");
    // With the file updated 8 whole days back, 8 > 7 and the service restarts; exactly 7 days
    // keeps it running.
    return days > restartServiceDay;
}

}  // namespace kesu
