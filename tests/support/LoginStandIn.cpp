/*
 * Plays the login manager on a test bus from a one-thread event loop. The constructor opens the
 * connection on that loop, registers one fallback handler under the manager's path and takes the
 * manager's bus name. Every later action is posted to the same loop through call(). State holds
 * the connection, the mode and the lock flag that the handler reads, and only the loop thread
 * touches it.
 */
#include "support/LoginStandIn.h"

#include <systemd/sd-bus.h>

#include <string>

#include "platform/linux/BusConnection.h"

namespace kesu::test {

namespace {
constexpr const char* kManagerPath = "/org/freedesktop/login1";
constexpr const char* kUserPath = "/org/freedesktop/login1/user/_0";
}  // namespace

// Loop only.
struct LoginStandIn::State {
    std::shared_ptr<BusConnection> bus;
    Mode mode = Mode::answer;
    bool locked = false;

    // A positive return claims the message and zero passes it on. Because the handler is a
    // fallback, it also gets calls to the user and session paths below the manager's path.
    static int handle(sd_bus_message* m, void* userdata, sd_bus_error*) {
        auto* self = static_cast<State*>(userdata);
        if (!sd_bus_message_is_method_call(m, nullptr, nullptr)) return 0;
        if (self->mode == Mode::silent) return 1;  // kept waiting for ever
        // Garbage mode answers every method with a plain string, whatever signature the caller
        // expects.
        if (self->mode == Mode::garbage) return sd_bus_reply_method_return(m, "s", "garbage");
        const std::string path = sd_bus_message_get_path(m);
        if (sd_bus_message_is_method_call(m, "org.freedesktop.login1.Manager", "GetUser"))
            return sd_bus_reply_method_return(m, "o", kUserPath);
        if (sd_bus_message_is_method_call(m, "org.freedesktop.login1.Manager", "GetSession"))
            return sd_bus_reply_method_return(m, "o", kSessionPath);
        if (sd_bus_message_is_method_call(m, "org.freedesktop.DBus.Properties", "Get")) {
            const char* interface = nullptr;
            const char* name = nullptr;
            // Properties.Get carries the interface and then the property name. Only the object
            // path and the name choose the answer.
            if (sd_bus_message_read(m, "ss", &interface, &name) < 0) return 0;
            if (path == kUserPath && std::string(name) == "Display")
                return sd_bus_reply_method_return(m, "v", "(so)", "c1", kSessionPath);
            if (path == kSessionPath && std::string(name) == "LockedHint")
                return sd_bus_reply_method_return(m, "v", "b", static_cast<int>(self->locked));
        }
        return 0;  // not ours: sd-bus answers with an error
    }
};

// The loop starts before call() so that the opening runs on its thread. A call that yields no
// value counts as a failure through value_or(false).
LoginStandIn::LoginStandIn(const std::string& address, Mode mode) : state_(std::make_shared<State>()) {
    state_->mode = mode;
    loop_.start();
    ok_ = loop_.call([&] {
                 std::string error;
                 state_->bus = BusConnection::open(loop_.context(), address, std::chrono::seconds(5), error);
                 if (!state_->bus) return false;
                 sd_bus* bus = state_->bus->bus();
                 // The handler gets state_.get() as userdata. The destructor closes the bus before
                 // State goes away.
                 const bool ok = sd_bus_add_fallback(bus, nullptr, kManagerPath, &State::handle, state_.get()) >= 0 &&
                                 sd_bus_request_name(bus, "org.freedesktop.login1", 0) >= 0;
                 // serve() runs even when registration failed, and ok_ still reports that failure.
                 state_->bus->serve();
                 return ok;
             }).value_or(false);
}

LoginStandIn::~LoginStandIn() {
    loop_.call([&] {
        if (state_->bus) state_->bus->close();
    });
    loop_.stop();
}

void LoginStandIn::send(const std::function<void(sd_bus*)>& queue) {
    // The caller's queue function and serve() run inside one call(), so the signal is built and
    // handed on entirely on the loop thread.
    loop_.call([&] {
        queue(state_->bus->bus());
        state_->bus->serve();
    });
}

void LoginStandIn::lock(bool locked) {
    send([&](sd_bus* bus) {
        // The flag changes before the signal goes out, so a Get of LockedHint made in reaction to
        // Lock already sees the new value.
        state_->locked = locked;
        sd_bus_emit_signal(bus, kSessionPath, "org.freedesktop.login1.Session", locked ? "Lock" : "Unlock", "");
    });
}

void LoginStandIn::setLockedHint(bool locked) {
    send([&](sd_bus* bus) {
        state_->locked = locked;
        sd_bus_message* m = nullptr;
        // The signature is the interface name, a dict of one entry (LockedHint as a boolean
        // variant) and an empty list of invalidated properties (count 0).
        if (sd_bus_message_new_signal(bus, &m, kSessionPath, "org.freedesktop.DBus.Properties", "PropertiesChanged") >= 0 &&
            sd_bus_message_append(m, "sa{sv}as", "org.freedesktop.login1.Session", 1, "LockedHint", "b",
                                  static_cast<int>(locked), 0) >= 0)
            sd_bus_send(bus, m, nullptr);
        // Releases the message whether or not it was sent; m stays null if creation failed.
        sd_bus_message_unref(m);
    });
}

void LoginStandIn::prepareForSleep(bool start) {
    send([&](sd_bus* bus) {
        sd_bus_emit_signal(bus, kManagerPath, "org.freedesktop.login1.Manager", "PrepareForSleep", "b",
                           static_cast<int>(start));
    });
}

}  // namespace kesu::test
