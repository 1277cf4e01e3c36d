// Device-list reports to the PC suite: the LAN and pre-connect list reporters.
#pragma once

#include "reports/DeviceListReporter.h"
