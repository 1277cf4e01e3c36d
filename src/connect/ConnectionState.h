// The flags the phone-initiated hand-over shares with the control API: the allow window's
// answer, whether the phone connects on its own, and the hand-over sequence number. (The
// connection slot is ConnectionArbiter's.) Thread-safe.
#pragma once

#include <string>

namespace kesu {

class ConnectionState {
public:
    // The next hand-over sequence number (0 first).
    static long long getNfcLanConnectSeqNo();

    static bool getIsAllowWindow();
    static void setIsAllowWindow(bool isAllow);
    static bool getThisPhoneAutoConnect();
    static void setThisPhoneAutoConnect(bool thisPhoneAutoConnect);

    // Every flag and the counter at its start value (tests).
    static void resetForTest();
};

}  // namespace kesu
