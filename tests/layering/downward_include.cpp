// Must compile: a layer including the layers below it and itself.
#include "core/Log.h"
#include "discovery/DeviceTable.h"
#include "platform/SystemInfo.h"
