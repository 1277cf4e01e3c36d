// The platform layer on Linux: sysfs, getifaddrs, /proc and a few standard commands.
#pragma once

#include <memory>

#include "platform/Platform.h"

namespace kesu {

struct Config;

// Reads the locations and uses the time-outs of `config`, which must outlive the platform.
std::unique_ptr<Platform> makeLinuxPlatform(const Config& config);

}  // namespace kesu
