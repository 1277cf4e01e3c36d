// Small helpers most unit tests share: the day's log text and one control request through the
// whole dispatcher.
#pragma once

#include <string>

#include "control/HttpService.h"
#include "core/Json.h"
#include "core/Log.h"
#include "core/WallClock.h"
#include "support/TestSupport.h"

namespace kesu::test {

// Everything logged today so far.
inline std::string todaysLog() { return readAll(Log::logFilePath(WallClock::now())); }

inline bool logged(const std::string& line) { return todaysLog().find(line) != std::string::npos; }

// One control request through the dispatcher; the JSON after the "N#" prefix (null when the
// answer is empty).
inline Json control(const std::string& event, Json args = Json::array()) {
    const std::string answer = HttpService::handleBody(Json{{"event", event}, {"args", std::move(args)}}.dump());
    const auto hash = answer.find('#');
    if (hash == std::string::npos) return Json();
    return Json::parse(answer.substr(hash + 1));
}

}  // namespace kesu::test
