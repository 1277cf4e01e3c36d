// Small helpers most unit tests share: the day's log text.
#pragma once

#include <string>

#include "core/Json.h"
#include "core/Log.h"
#include "core/WallClock.h"
#include "support/TestSupport.h"

namespace kesu::test {

// Everything logged today so far.
inline std::string todaysLog() { return readAll(Log::logFilePath(WallClock::now())); }

inline bool logged(const std::string& line) { return todaysLog().find(line) != std::string::npos; }

}  // namespace kesu::test
