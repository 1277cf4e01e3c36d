// Must not compile: pcsuite reaching platform, which it does not use.
#include "core/Log.h"
#include "platform/SystemInfo.h"
