/*
 * Follows the lock state of the user's login session, and system sleep, through logind on the
 * system bus, and reports both to the handlers given to start. LogindMonitor posts start onto the
 * event loop, where LogindState opens the bus, adds four signal matches and resolves the session's
 * object path. It finds that path through GetSession for $XDG_SESSION_ID, or else through GetUser
 * and the user's Display, then reads LockedHint. After that, Lock, Unlock and PropertiesChanged
 * signals drive reports. When the bus cannot be opened or is lost, the state falls back and
 * watches the socket's folder with inotify, then reconnects once the socket file appears.
 */
#include "platform/linux/LogindMonitor.h"

#include <sys/inotify.h>
#include <unistd.h>

#include <boost/asio/post.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <optional>
#include <string>

#include "core/Config.h"
#include "core/EventLoop.h"
#include "platform/linux/BusConnection.h"

namespace kesu {

namespace {

constexpr const char* kLogin = "org.freedesktop.login1";
constexpr const char* kManagerPath = "/org/freedesktop/login1";
constexpr const char* kManager = "org.freedesktop.login1.Manager";
constexpr const char* kSession = "org.freedesktop.login1.Session";
constexpr const char* kUser = "org.freedesktop.login1.User";
constexpr const char* kProperties = "org.freedesktop.DBus.Properties";

// The file of the system bus's socket, when its address names one.
std::optional<std::string> systemBusSocket() {
    // An unset or empty variable means the default socket. Example:
    // "unix:path=/run/x%2Fy,guid=g;tcp:host=h" is cut to its first address, split at commas after
    // the 5-character "unix:", and gives "/run/x/y".
    const char* env = std::getenv("DBUS_SYSTEM_BUS_ADDRESS");
    std::string address = env != nullptr && *env != '\0' ? env : "unix:path=/run/dbus/system_bus_socket";
    address = address.substr(0, address.find(';'));  // the first address is the one tried first
    // Transports other than unix have no file that could be watched.
    if (address.rfind("unix:", 0) != 0) return std::nullopt;
    for (std::size_t at = 5; at < address.size();) {
        const std::size_t end = std::min(address.find(',', at), address.size());
        const std::string pair = address.substr(at, end - at);
        if (pair.rfind("path=", 0) == 0) {
            std::string path;  // values escape bytes as %XX
            for (std::size_t i = 5; i < pair.size(); ++i) {
                // A '%' without two characters after it is kept as a literal byte.
                if (pair[i] == '%' && i + 2 < pair.size()) {
                    path.push_back(static_cast<char>(std::stoi(pair.substr(i + 1, 2), nullptr, 16)));
                    i += 2;
                } else {
                    path.push_back(pair[i]);
                }
            }
            return path;
        }
        // When no comma is left, end is the size and the loop stops.
        at = end + 1;
    }
    return std::nullopt;
}

// Gives "name: message", with "error" when the reply carries no error or no name.
std::string errorText(sd_bus_message* reply) {
    const sd_bus_error* error = sd_bus_message_get_error(reply);
    if (error == nullptr) return "error";
    return std::string(error->name ? error->name : "error") + ": " + (error->message ? error->message : "");
}

}  // namespace

// Loop only. One connection at a time; a session resolution in flight is told apart from a
// later one by its number, so that a late answer of an earlier one changes nothing.
struct LogindState : std::enable_shared_from_this<LogindState> {
    LogindState(boost::asio::io_context& context, std::chrono::milliseconds timeout)
        : io(context), soon(context), callTimeout(timeout) {}

    // Does nothing once stopped or while connected. On failure it falls back and watches the
    // socket. A connect caused by the socket appearing gets one more try after 250 ms with
    // justAppeared false, so it cannot schedule a further timer.
    void connect(bool justAppeared) {
        if (stopped || bus) return;
        std::string error;
        bus = BusConnection::open(io, "", callTimeout, error);
        if (!bus) {
            fallBack("no system bus (" + error + ")");
            watchSocket();
            if (justAppeared) {  // the socket file comes a moment before the bus listens on it
                soon.expires_after(std::chrono::milliseconds(250));
                // The captured shared pointer keeps the state alive until the timer fires or stop
                // cancels it.
                soon.async_wait([self = shared_from_this()](const boost::system::error_code& e) {
                    if (!e) self->connect(false);
                });
            }
            return;
        }
        stopWatchingSocket();
        // On loss the connection is dropped, the handlers hear the fallback, and the folder is
        // watched again, so the socket's return or retry reconnects.
        bus->onLost([this](const std::string& why) {
            bus.reset();
            fallBack("the system bus went away (" + why + ")");
            watchSocket();
        });
        // The session's signals are matched on any path and checked against the session in
        // the handler, so that a new session needs no new match.
        addMatch("type='signal',sender='org.freedesktop.login1',path='/org/freedesktop/login1',"
                 "interface='org.freedesktop.login1.Manager'",
                 &LogindState::onManagerSignal);
        addMatch("type='signal',sender='org.freedesktop.login1',interface='org.freedesktop.login1.Session'",
                 &LogindState::onSessionSignal);
        addMatch("type='signal',sender='org.freedesktop.login1',interface='org.freedesktop.DBus.Properties',"
                 "member='PropertiesChanged',arg0='org.freedesktop.login1.Session'",
                 &LogindState::onPropertiesChanged);
        addMatch("type='signal',sender='org.freedesktop.DBus',path='/org/freedesktop/DBus',"
                 "interface='org.freedesktop.DBus',member='NameOwnerChanged',arg0='org.freedesktop.login1'",
                 &LogindState::onOwnerChanged);
        // The session is asked for before serving. serve runs only if the bus is still held at
        // that point.
        resolveSession();
        if (bus) bus->serve();
    }

    // Ignored while a session is followed or a resolution is pending. Without a bus it reconnects;
    // otherwise it resolves the session again.
    void retry() {
        if (stopped || following || resolving) return;
        if (!bus) {
            connect(false);
        } else {
            resolveSession();
            bus->serve();
        }
    }

    // Idempotent. Clearing the handlers means no callback reaches the caller after stop, even from
    // an answer still in flight.
    void stop() {
        if (stopped) return;
        stopped = true;
        soon.cancel();
        stopWatchingSocket();
        if (bus) bus->close();
        bus.reset();
        handlers = {};
    }

    // ---- The session -----------------------------------------------------------------------

    void resolveSession() {
        // Every reply handler compares its captured id with resolution, so only the newest
        // resolution can set the session.
        const unsigned id = ++resolution;
        resolving = true;
        if (const char* session = std::getenv("XDG_SESSION_ID"); session != nullptr && *session != '\0') {
            call(kManagerPath, kManager, "GetSession", [this, id](sd_bus_message* m) { gotSession(id, m); }, "s",
                 session);
            return;
        }
        call(kManagerPath, kManager, "GetUser", [this, id](sd_bus_message* m) { gotUser(id, m); }, "u",
             static_cast<std::uint32_t>(::getuid()));
    }

    // logind's own errors (no such user, no such session) mean the user has no session;
    // any other error means that logind cannot be asked.
    bool failed(sd_bus_message* reply, const char* what) {
        // A normal reply returns false, and the caller goes on to read it.
        if (!sd_bus_message_is_method_error(reply, nullptr)) return false;
        const sd_bus_error* error = sd_bus_message_get_error(reply);
        if (error && error->name && std::string(error->name).rfind("org.freedesktop.login1.", 0) == 0) {
            followWithout();
        } else {
            fallBack(std::string(what) + " failed (" + errorText(reply) + ")");
        }
        return true;
    }

    void gotUser(unsigned id, sd_bus_message* reply) {
        // From here the chain is GetUser, then the user's Display, then gotSessionPath.
        if (id != resolution || failed(reply, "GetUser")) return;
        const char* user = nullptr;
        if (sd_bus_message_read(reply, "o", &user) < 0) return garbage("GetUser");
        call(user, kProperties, "Get", [this, id](sd_bus_message* m) { gotDisplay(id, m); }, "ss", kUser, "Display");
    }

    void gotDisplay(unsigned id, sd_bus_message* reply) {
        if (id != resolution || failed(reply, "the user's Display")) return;
        const char* name = nullptr;
        const char* path = nullptr;
        if (sd_bus_message_read(reply, "v", "(so)", &name, &path) < 0) return garbage("the user's Display");
        // logind reports the path "/" when the user has no display session.
        if (std::string(path) == "/") return followWithout();  // no desktop session
        gotSessionPath(id, path);
    }

    void gotSession(unsigned id, sd_bus_message* reply) {
        if (id != resolution || failed(reply, "GetSession")) return;
        const char* path = nullptr;
        if (sd_bus_message_read(reply, "o", &path) < 0) return garbage("GetSession");
        gotSessionPath(id, path);
    }

    // The id was already checked by the caller. The path is captured by value because the answer
    // arrives after this call returns.
    void gotSessionPath(unsigned id, const std::string& path) {
        call(path.c_str(), kProperties, "Get", [this, id, path](sd_bus_message* m) { gotLockedHint(id, path, m); },
             "ss", kSession, "LockedHint");
    }

    void gotLockedHint(unsigned id, const std::string& path, sd_bus_message* reply) {
        if (id != resolution || failed(reply, "the session's LockedHint")) return;
        int locked = 0;
        if (sd_bus_message_read(reply, "v", "b", &locked) < 0) return garbage("the session's LockedHint");
        // The session is stored only after LockedHint has been read, so signal handlers match just
        // a fully resolved session.
        session = path;
        follow(locked != 0);
    }

    void garbage(const char* what) { fallBack(std::string("unreadable answer to ") + what); }

    // ---- Signals -----------------------------------------------------------------------------

    void addMatch(const char* rule, void (LogindState::*handler)(sd_bus_message*)) {
        // One Handler is allocated per match and freed by the slot's destroy callback installed in
        // adopt, or at once if adding fails.
        auto* slotHandler = new Handler{this, handler};
        sd_bus_slot* slot = nullptr;
        // The match is added without waiting for the bus to confirm it; dispatch receives
        // slotHandler as its userdata.
        const int r = sd_bus_add_match_async(bus->bus(), &slot, rule, &LogindState::dispatch, nullptr, slotHandler);
        adopt(r, slot, slotHandler);
    }

    void onManagerSignal(sd_bus_message* m) {
        if (sd_bus_message_is_signal(m, kManager, "PrepareForSleep")) {
            int start = 0;
            // start is true before sleeping and false after waking.
            if (sd_bus_message_read(m, "b", &start) >= 0 && handlers.sleep) handlers.sleep(start != 0);
        } else if (sd_bus_message_is_signal(m, kManager, "SessionNew") ||
                   sd_bus_message_is_signal(m, kManager, "SessionRemoved")) {
            // A session came or went: the user's session may be another one now.
            const char* name = nullptr;
            const char* path = nullptr;
            if (sd_bus_message_read(m, "so", &name, &path) < 0) return;
            // A new session is resolved only when none is followed; a removal matters only for the
            // followed session.
            if (session.empty() || session == path) resolveSession();
        }
    }

    void onSessionSignal(sd_bus_message* m) {
        const char* path = sd_bus_message_get_path(m);
        // Session signals are matched on every path, so signals from other sessions are dropped
        // here.
        if (session.empty() || path == nullptr || session != path) return;
        if (sd_bus_message_is_signal(m, kSession, "Lock")) report(true);
        if (sd_bus_message_is_signal(m, kSession, "Unlock")) report(false);
    }

    void onPropertiesChanged(sd_bus_message* m) {
        const char* path = sd_bus_message_get_path(m);
        if (session.empty() || path == nullptr || session != path) return;
        const char* interface = nullptr;
        // The body is the interface name followed by an array of name/variant entries. Any read
        // failure ends the handling silently, and the invalidated list is never read.
        if (sd_bus_message_read(m, "s", &interface) < 0 || sd_bus_message_enter_container(m, 'a', "{sv}") < 0) return;
        while (sd_bus_message_enter_container(m, 'e', "sv") > 0) {
            const char* name = nullptr;
            if (sd_bus_message_read(m, "s", &name) < 0) return;
            if (std::string(name) == "LockedHint") {
                int locked = 0;
                if (sd_bus_message_read(m, "v", "b", &locked) < 0) return;
                report(locked != 0);
            } else if (sd_bus_message_skip(m, "v") < 0) {
                return;
            }
            if (sd_bus_message_exit_container(m) < 0) return;
        }
    }

    void onOwnerChanged(sd_bus_message* m) {
        const char* name = nullptr;
        const char* before = nullptr;
        const char* after = nullptr;
        if (sd_bus_message_read(m, "sss", &name, &before, &after) < 0) return;
        // An empty new owner means logind left. Any other owner clears resolving; fallBack has
        // already cleared following when logind left, so the retry resolves the session again.
        if (*after == '\0') {
            fallBack("the login manager left the bus");
        } else {
            resolving = false;
            retry();
        }
    }

    // ---- State changes -------------------------------------------------------------------------

    void follow(bool locked) {
        // following(true) is reported only on the change from not following; the lock state is
        // reported on every call.
        resolving = false;
        const bool was = following;
        following = true;
        if (!was && handlers.following) handlers.following(true, "");
        report(locked);
    }
    void followWithout() {
        session.clear();
        follow(false);  // no desktop session: nothing is locked
    }
    void report(bool locked) {
        if (handlers.lockChanged) handlers.lockChanged(locked);
    }
    void fallBack(const std::string& reason) {
        ++resolution;  // answers still on their way belong to a resolution given up
        // Clearing the session makes every session signal ignored until the next resolution. The
        // reason is reported even when the monitor was already not following.
        resolving = false;
        following = false;
        session.clear();
        if (handlers.following) handlers.following(false, reason);
    }

    // ---- Calls ---------------------------------------------------------------------------------

    struct Handler {
        LogindState* state;
        void (LogindState::*member)(sd_bus_message*);
    };
    struct Reply {
        std::function<void(sd_bus_message*)> done;
    };

    // Member functions are reached through the Handler stored with the slot. Returning 0 leaves
    // the message to any other matching handler.
    static int dispatch(sd_bus_message* m, void* userdata, sd_bus_error*) {
        auto* handler = static_cast<Handler*>(userdata);
        (handler->state->*handler->member)(m);
        return 0;
    }
    static int replied(sd_bus_message* m, void* userdata, sd_bus_error*) {
        static_cast<Reply*>(userdata)->done(m);
        return 1;
    }

    template <class Owned>
    void adopt(int r, sd_bus_slot* slot, Owned* owned) {
        // With no slot to own it, the handler data is deleted here.
        if (r < 0) {
            delete owned;
            fallBack("cannot ask the login manager (" + std::string(std::strerror(-r)) + ")");
            return;
        }
        // The bus owns the slot; the slot owns what its handler needs.
        sd_bus_slot_set_destroy_callback(slot, [](void* p) { delete static_cast<Owned*>(p); });
        // A floating slot belongs to the bus. Dropping our reference leaves the bus to free it,
        // and the destroy callback then deletes the owned data.
        sd_bus_slot_set_floating(slot, 1);
        sd_bus_slot_unref(slot);
    }

    template <class... Args>
    void call(const char* path, const char* interface, const char* member, std::function<void(sd_bus_message*)> done,
              const char* types, Args... args) {
        // Without a bus the call cannot be made, so the monitor falls back.
        if (!bus) return fallBack("no system bus");
        sd_bus_message* m = nullptr;
        int r = sd_bus_message_new_method_call(bus->bus(), &m, kLogin, path, interface, member);
        if (r >= 0) r = sd_bus_message_append(m, types, args...);
        // The Reply is made even after a failed step; adopt deletes it when r is negative.
        auto* reply = new Reply{std::move(done)};
        sd_bus_slot* slot = nullptr;
        // A timeout of 0 leaves the call to the connection's default timeout.
        if (r >= 0) r = sd_bus_call_async(bus->bus(), &slot, m, &LogindState::replied, reply, 0);
        sd_bus_message_unref(m);
        adopt(r, slot, reply);
    }

    // ---- The bus's socket coming back ----------------------------------------------------------

    void watchSocket() {
        // Path handling example: "/run/dbus/system_bus_socket" gives the folder "/run/dbus" and
        // the name "system_bus_socket"; "/sock" gives the folder "/". Any failure leaves no watch,
        // and then only retry reconnects.
        if (stopped || socketWatch) return;
        const auto path = systemBusSocket();
        if (!path) return;
        const auto slash = path->rfind('/');
        if (slash == std::string::npos) return;
        const std::string folder = slash == 0 ? "/" : path->substr(0, slash);
        const int fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        if (fd < 0) return;
        // IN_CREATE catches a socket made in place, and IN_MOVED_TO one renamed into the folder.
        if (::inotify_add_watch(fd, folder.c_str(), IN_CREATE | IN_MOVED_TO) < 0) {
            ::close(fd);
            return;
        }
        socketName = path->substr(slash + 1);
        socketWatch.emplace(io, fd);
        awaitSocket();
    }

    void awaitSocket() {
        socketWatch->async_wait(boost::asio::posix::descriptor_base::wait_read,
                                [self = shared_from_this()](const boost::system::error_code& error) {
                                    // Closing the watch cancels the wait, and both the error and a
                                    // reset watch end the loop.
                                    if (error || !self->socketWatch) return;
                                    if (self->socketAppeared()) {
                                        self->stopWatchingSocket();
                                        self->connect(true);
                                    } else {
                                        self->awaitSocket();
                                    }
                                });
    }

    bool socketAppeared() {
        // The non-blocking descriptor is read until it reports no data, so one wake-up consumes
        // every queued event.
        alignas(inotify_event) char buffer[4096];
        bool appeared = false;
        for (;;) {
            const ssize_t n = ::read(socketWatch->native_handle(), buffer, sizeof buffer);
            if (n <= 0) return appeared;
            for (ssize_t at = 0; at < n;) {
                const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
                // Events with no name concern the folder itself.
                if (event->len > 0 && socketName == event->name) appeared = true;
                // Each record is a fixed header followed by len bytes of padded name.
                at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
            }
        }
    }

    void stopWatchingSocket() {
        if (!socketWatch) return;
        boost::system::error_code ignored;
        socketWatch->close(ignored);
        socketWatch.reset();
    }

    boost::asio::io_context& io;
    boost::asio::steady_timer soon;
    const std::chrono::milliseconds callTimeout;  // of every call to the login manager
    // Set on the loop by start and emptied by stop.
    LoginMonitor::Handlers handlers;
    std::shared_ptr<BusConnection> bus;
    std::string session;  // the object path of the followed session; empty when none
    std::optional<boost::asio::posix::stream_descriptor> socketWatch;
    std::string socketName;
    // Counts resolutions; raised by each new resolution and by each fallback.
    unsigned resolution = 0;
    // True from asking for a session until following or falling back; retry waits while it is set.
    bool resolving = false;
    bool following = false;
    bool stopped = false;
};

namespace {

// start posts onto the loop, so the handlers are set and the connection is opened there. retry and
// stop act on the state directly. The state is shared, so callbacks still pending keep it alive
// after the monitor is destroyed.
class LogindMonitor final : public LoginMonitor {
public:
    LogindMonitor(EventLoop& loop, std::chrono::milliseconds callTimeout)
        : loop_(loop), state_(std::make_shared<LogindState>(loop.context(), callTimeout)) {}
    ~LogindMonitor() override { stop(); }

    void start(Handlers handlers) override {
        // A stop that runs before this posted task keeps the task from connecting.
        boost::asio::post(loop_.context(), [state = state_, handlers = std::move(handlers)]() mutable {
            if (state->stopped) return;
            state->handlers = std::move(handlers);
            state->connect(false);
        });
    }
    void retry() override { state_->retry(); }
    void stop() override { state_->stop(); }

private:
    EventLoop& loop_;
    std::shared_ptr<LogindState> state_;
};

}  // namespace

std::unique_ptr<LoginMonitor> makeLogindMonitor(EventLoop& loop, std::chrono::milliseconds callTimeout) {
    return std::make_unique<LogindMonitor>(loop, callTimeout);
}

}  // namespace kesu
