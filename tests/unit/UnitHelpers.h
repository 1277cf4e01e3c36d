// Small helpers most unit tests share: the day's log text, counting a text's occurrences and
// a fixed wall clock.
#pragma once

#include <functional>
#include <string>

#include "core/Log.h"
#include "core/WallClock.h"
#include "support/TestSupport.h"

namespace kesu::test {

// Everything logged today so far.
inline std::string todaysLog() { return readAll(Log::logFilePath(WallClock::now())); }

// How many times `part` occurs in `text` (overlaps counted).
inline int occurrences(const std::string& text, const std::string& part) {
    int n = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

// The wall clock read from `clock` (or fixed at `t`) for the scope, put back however the
// scope ends.
struct ScopedClock {
    explicit ScopedClock(std::function<WallClock::Clock::time_point()> clock) { WallClock::setClock(std::move(clock)); }
    explicit ScopedClock(WallClock::Clock::time_point t) : ScopedClock([t] { return t; }) {}
    ~ScopedClock() { WallClock::setClock({}); }
    ScopedClock(const ScopedClock&) = delete;
    ScopedClock& operator=(const ScopedClock&) = delete;
};

}  // namespace kesu::test
