// The wall clock, for what is shown or logged (durations use the steady clock). What reads
// it for a rule (a day passed, a stamp shown) is handed one, so tests can give their own.
#pragma once

#include <chrono>
#include <string>

namespace kesu {

class WallClock {
public:
    using Clock = std::chrono::system_clock;

    virtual ~WallClock() = default;
    virtual Clock::time_point now() const { return Clock::now(); }
    std::string getNowTime() const;   // local "yyyy-MM-dd HH:mm:ss.SSS"
    double currentTimeStamp() const;  // seconds since 1970, with fraction

    // The machine's clock.
    static const WallClock& system() {
        static const WallClock clock;
        return clock;
    }
};

}  // namespace kesu
