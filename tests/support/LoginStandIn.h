// A stand-in for the login manager (logind) on a test's bus: it owns its name, serves one
// user (any uid) whose display session is "c1" with its LockedHint, emits the session's Lock
// and Unlock, the property's change and the manager's PrepareForSleep when told, and can be
// told to answer garbage or not at all. It runs on a loop thread of its own.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "core/EventLoop.h"

struct sd_bus;

namespace kesu {
class BusConnection;
}

namespace kesu::test {

class LoginStandIn {
public:
    enum class Mode { answer, garbage, silent };
    static constexpr const char* kSessionPath = "/org/freedesktop/login1/session/c1";

    // Connects to the bus at `address` and takes the login manager's name; see ok().
    explicit LoginStandIn(const std::string& address, Mode mode = Mode::answer);
    ~LoginStandIn();
    LoginStandIn(const LoginStandIn&) = delete;
    LoginStandIn& operator=(const LoginStandIn&) = delete;

    bool ok() const { return ok_; }
    // The Lock or Unlock signal, the session's LockedHint set to match.
    void lock(bool locked);
    // LockedHint changed, told by PropertiesChanged only.
    void setLockedHint(bool locked);
    // The manager's PrepareForSleep(start).
    void prepareForSleep(bool start);

private:
    // Runs `queue` on the loop with the bus, then sends what it queued.
    void send(const std::function<void(sd_bus*)>& queue);

    struct State;
    EventLoop loop_{1};
    std::shared_ptr<State> state_;
    bool ok_ = false;
};

}  // namespace kesu::test
