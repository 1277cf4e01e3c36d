// The screen lock and sleep as the login manager tells them, against the real binary on a bus
// of the bench's own (dbus-daemon) with a stand-in login manager serving a desktop session:
//   1. programs the idle service launched over a window (counted by the kernel's process
//      events), next to the figure of the polled check it replaced;
//   2. Lock/Unlock signal -> the PC suite told ("/notifySystemEvent"), next to a D-Bus
//      method round trip (the session's LockedHint) on the same bus, in the same run;
//   3. PrepareForSleep(false) -> the PC's own announcement heard on the LAN, the device list
//      fetched, every held link held again (the phones' answers on the new links).
//
//   build/bench/login_bench [--idle=S] [--trips=N] [--resumes=N]
//   (600 s idle window, 50 trips, 5 resumes; KESU_BENCH_QUICK=1: 10 s, 10, 2)
// Needs root (it exits 0 with a note otherwise): network namespaces for the service and the
// phones, and the kernel's process events.
#include <linux/cn_proc.h>
#include <linux/connector.h>
#include <linux/netlink.h>
#include <poll.h>
#include <sys/socket.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <thread>

#include "BenchSupport.h"
#include "phonesim/PhoneSimulator.h"
#include "preconnect/FarawayDevice.h"
#include "support/LoginStandIn.h"
#include "support/PrivateBus.h"

namespace {

using namespace kesu::bench;
using namespace std::chrono_literals;
namespace phonesim = kesu::phonesim;
namespace test = kesu::test;

constexpr int kPhones = 3;
const std::string kOpenId = "bench0openid0000000000000000001";
std::string phoneIp(int i) { return "10.77.0." + std::to_string(101 + i); }
std::string businessId(int i) { return "L" + std::to_string(100 + i) + "PHONE"; }

// Counts the processes `parent` starts, from the kernel's process events (the proc
// connector, which only the first network namespace hears: make it there).
class LaunchCounter {
public:
    LaunchCounter() {
        fd_ = ::socket(PF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_CONNECTOR);
        sockaddr_nl local{};
        local.nl_family = AF_NETLINK;
        local.nl_groups = CN_IDX_PROC;
        // One netlink message: the connector header, then the operation.
        alignas(nlmsghdr) char listen[NLMSG_SPACE(sizeof(cn_msg) + sizeof(proc_cn_mcast_op))] = {};
        auto* header = reinterpret_cast<nlmsghdr*>(listen);
        header->nlmsg_len = NLMSG_LENGTH(sizeof(cn_msg) + sizeof(proc_cn_mcast_op));
        header->nlmsg_type = NLMSG_DONE;
        auto* message = static_cast<cn_msg*>(NLMSG_DATA(header));
        message->id = {CN_IDX_PROC, CN_VAL_PROC};
        message->len = sizeof(proc_cn_mcast_op);
        const proc_cn_mcast_op op = PROC_CN_MCAST_LISTEN;
        std::memcpy(message->data, &op, sizeof op);
        if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
            ::send(fd_, listen, header->nlmsg_len, 0) < 0) {
            if (fd_ >= 0) ::close(fd_);
            fd_ = -1;
            return;
        }
        thread_ = std::thread([this] { read(); });
    }
    ~LaunchCounter() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
        if (fd_ >= 0) ::close(fd_);
    }
    bool ok() const { return fd_ >= 0; }
    void watch(pid_t parent) { parent_ = parent; }
    int launches() const { return launches_.load(); }

private:
    void read() {
        alignas(nlmsghdr) char buffer[8192];
        while (!stop_) {
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, 200) <= 0) continue;
            const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
            int left = static_cast<int>(n);
            for (auto* h = reinterpret_cast<nlmsghdr*>(buffer); n > 0 && NLMSG_OK(h, left); h = NLMSG_NEXT(h, left)) {
                const auto* message = static_cast<const cn_msg*>(NLMSG_DATA(h));
                const auto* event = reinterpret_cast<const proc_event*>(message->data);
                if (event->what != proc_event::PROC_EVENT_FORK) continue;
                const auto& fork = event->event_data.fork;
                // A new process (not a thread) of the watched one.
                if (fork.parent_tgid == parent_.load() && fork.child_pid == fork.child_tgid) ++launches_;
            }
        }
    }
    int fd_ = -1;
    std::atomic<pid_t> parent_{-1};
    std::atomic<int> launches_{0};
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// When each phone last answered a pre-connect request ([23]), stamped on its serving thread.
class Answers {
public:
    void onEvent(const phonesim::Listener::Event& event, int phone) {
        if (event.kind != phonesim::Listener::Event::Kind::Answered || event.tag != 23) return;
        std::lock_guard<std::mutex> lock(mutex_);
        last_[phone] = Clock::now();
        changed_.notify_all();
    }
    // The moment the last phone answered after `since`; nullopt when not all did in time.
    std::optional<Clock::time_point> allAfter(Clock::time_point since, std::chrono::milliseconds timeout) {
        std::unique_lock<std::mutex> lock(mutex_);
        const auto all = [&] {
            return std::all_of(last_.begin(), last_.end(), [&](const auto& at) { return at && *at >= since; });
        };
        if (!changed_.wait_for(lock, timeout, all)) return std::nullopt;
        return *std::max_element(last_.begin(), last_.end());
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::optional<Clock::time_point>> last_ = std::vector<std::optional<Clock::time_point>>(kPhones);
};

// The first PC announcement heard by `announcer` after now; nullopt when none came in time.
std::optional<Clock::time_point> nextAnnouncement(phonesim::Announcer& announcer, std::chrono::milliseconds timeout) {
    const auto until = Clock::now() + timeout;
    for (auto now = Clock::now(); now < until; now = Clock::now()) {
        pollfd p{announcer.fd(), POLLIN, 0};
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - now);
        if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return std::nullopt;
        for (const std::string& line : announcer.receive())
            if (line.rfind("PC_ANNOUNCE ", 0) == 0) return Clock::now();
    }
    return std::nullopt;
}

// Round trips of the session's LockedHint from a client of the bench's own.
std::vector<double> methodRoundTrips(const std::string& address, int trips) {
    std::vector<double> out;
    sd_bus* bus = nullptr;
    if (sd_bus_new(&bus) < 0 || sd_bus_set_address(bus, address.c_str()) < 0 || sd_bus_set_bus_client(bus, 1) < 0 ||
        sd_bus_start(bus) < 0) {
        sd_bus_close_unref(bus);
        return out;
    }
    for (int i = 0; i < trips; ++i) {
        sd_bus_error error = SD_BUS_ERROR_NULL;
        sd_bus_message* reply = nullptr;
        const auto t0 = Clock::now();
        const int r = sd_bus_call_method(bus, "org.freedesktop.login1", test::LoginStandIn::kSessionPath,
                                         "org.freedesktop.DBus.Properties", "Get", &error, &reply, "ss",
                                         "org.freedesktop.login1.Session", "LockedHint");
        if (r >= 0) out.push_back(micros(Clock::now() - t0));
        sd_bus_message_unref(reply);
        sd_bus_error_free(&error);
    }
    sd_bus_close_unref(bus);
    return out;
}

// The PC suite told "LogOn" with `status` after `since` (its arrival), or nullopt.
std::optional<Clock::time_point> told(test::StubPcSuite& pcsuite, int status, Clock::time_point since) {
    const std::string body = "{\"event\":\"LogOn\",\"status\":" + std::to_string(status) + "}";
    const auto r = pcsuite.waitForRequest(
        [&](const test::RecordedRequest& q) {
            return q.path == "/notifySystemEvent" && q.receivedAt >= since && q.body.find(body) != std::string::npos;
        },
        10s);
    if (!r) return std::nullopt;
    return r->receivedAt;
}

int run(LaunchCounter& launches, const test::NetNsLab::Node& pc, const test::NetNsLab::Node& phone, int idle,
        int trips, int resumes) {
    test::PrivateBus bus;
    if (!bus.ok()) {
        std::fprintf(stderr, "dbus-daemon did not start\n");
        return 1;
    }
    test::LoginStandIn logind(bus.address());
    if (!logind.ok()) {
        std::fprintf(stderr, "the stand-in login manager did not take its name\n");
        return 1;
    }
    for (int i = 0; i < kPhones; ++i)
        if (!test::NetNsLab::ip("-n " + phone.ns + " addr add " + phoneIp(i) + "/24 dev " + phone.ifname)) return 1;
    Answers answers;
    std::vector<std::unique_ptr<phonesim::Listener>> phones;
    std::unique_ptr<phonesim::Announcer> announcer;
    test::NetNsLab::runIn(phone.ns, [&] {
        for (int i = 0; i < kPhones; ++i) {
            phonesim::Listener::Options options;
            options.host = phoneIp(i);
            options.port = kesu::Config().phoneTcpPort;
            options.preconnect = phonesim::PreconnectReply{phonesim::PreconnectReply::Mode::Answer, kOpenId, businessId(i), ""};
            phones.push_back(std::make_unique<phonesim::Listener>(
                options, [&answers, i](const auto& e) { answers.onEvent(e, i); }));
        }
        announcer = std::make_unique<phonesim::Announcer>(phone.ip, true);
    });
    if (!announcer->ok()) {
        std::fprintf(stderr, "the LAN listener could not be set up: %s\n", announcer->error().c_str());
        return 1;
    }

    test::ScopedEnv busAddress("DBUS_SYSTEM_BUS_ADDRESS", bus.address());
    SignedInService signedIn(pc.ns, kOpenId);
    if (!signedIn.ok()) {
        std::fprintf(stderr, "%s\n", signedIn.error().c_str());
        return 1;
    }
    test::ServiceProcess& service = *signedIn.service().process();
    if (!service.waitForOutput("[EventDetected] following the screen lock and sleep from the login manager", 10s)) {
        std::fprintf(stderr, "the service did not follow the stand-in login manager\n");
        return 1;
    }
    const pid_t pid = proc::serviceProcess(signedIn.service().pid());
    std::printf("login bench: service pid %d on a private bus, a desktop session known to the login manager\n", pid);
    std::fflush(stdout);

    // 1. Launches while idle.
    launches.watch(pid);
    const int before = launches.launches();
    std::this_thread::sleep_for(std::chrono::seconds(idle));
    const int launched = launches.launches() - before;

    // 2. Lock and unlock, next to a method round trip.
    std::vector<double> toEvent;
    for (int i = 0; i < trips; ++i) {
        const bool locked = i % 2 == 0;
        const auto t0 = Clock::now();
        logind.lock(locked);
        const auto at = told(signedIn.center(), locked ? 0 : 1, t0);
        if (!at) break;
        toEvent.push_back(micros(*at - t0));
    }
    const std::vector<double> roundTrip = methodRoundTrips(bus.address(), trips);

    // 3. Resumes, with the phones held.
    std::vector<CloudPhone> listed;
    for (int i = 0; i < kPhones; ++i) listed.push_back({phoneIp(i), businessId(i)});
    if (!signedIn.list(listed) || !answers.allAfter(Clock::time_point(), 30s)) {
        std::fprintf(stderr, "the phones were not all pre-connected\n");
        return 1;
    }
    std::vector<double> toAnnounce, toList, toHeld;
    for (int i = 0; i < resumes; ++i) {
        std::this_thread::sleep_for(1s);  // the links settle between rounds
        for (pollfd p{announcer->fd(), POLLIN, 0}; ::poll(&p, 1, 0) > 0;) announcer->receive();  // heard before
        logind.prepareForSleep(true);
        const auto t0 = Clock::now();
        logind.prepareForSleep(false);
        const auto announced = nextAnnouncement(*announcer, 10s);
        const auto fetched = signedIn.center().waitForRequest(
            [&](const test::RecordedRequest& r) { return r.path == "/device/list" && r.receivedAt >= t0; }, 10s);
        const auto held = answers.allAfter(t0, 30s);
        if (!announced || !fetched || !held) {
            std::fprintf(stderr, "resume %d: announced %d, list fetched %d, all held again %d\n", i, !!announced,
                         !!fetched, !!held);
            return 1;
        }
        toAnnounce.push_back(micros(*announced - t0) / 1000.0);
        toList.push_back(micros(fetched->receivedAt - t0) / 1000.0);
        toHeld.push_back(micros(*held - t0) / 1000.0);
    }

    std::printf("\n1. programs launched by the idle service over %d s: %d (the polled check: 38 in the first minute)\n"
                "   (the counter at work: %d launched in the rest of the run, the pre-connections' pings)\n",
                idle, launched, launches.launches() - before - launched);
    const Spread e = spread(toEvent), m = spread(roundTrip);
    std::printf("\n2. us, %zu each                                                p50       p90       max\n",
                toEvent.size());
    std::printf("   %-52s %9.1f %9.1f %9.1f\n", "D-Bus method round trip, same bus (baseline)", m.p50, m.p90, m.max);
    std::printf("   %-52s %9.1f %9.1f %9.1f\n", "Lock/Unlock signal -> PC suite told", e.p50, e.p90, e.max);
    std::printf("   %-52s %9.2f %9.2f\n", "  ratio to the baseline", ratio(e.p50, m.p50), ratio(e.p90, m.p90));
    std::printf("   (the polled check it replaces: 0 to 3 s, 1.5 s on average)\n");
    const Spread a = spread(toAnnounce), l = spread(toList), h = spread(toHeld);
    std::printf("\n3. wake-up -> ..., ms over %d resumes, %d held links        p50       p90       max\n", resumes,
                kPhones);
    std::printf("   %-52s %9.1f %9.1f %9.1f\n", "own announcement heard on the LAN", a.p50, a.p90, a.max);
    std::printf("   %-52s %9.1f %9.1f %9.1f\n", "device list fetched from the connect center", l.p50, l.p90, l.max);
    std::printf("   %-52s %9.1f %9.1f %9.1f\n", "every held link held again", h.p50, h.p90, h.max);
    std::printf("   (before: the next period, up to 5 s / the next event / about a minute of keep-alive)\n");
    if (static_cast<int>(toEvent.size()) < trips || roundTrip.empty()) {
        std::fprintf(stderr, "lock/unlock stopped after %zu trips (round trips: %zu)\n", toEvent.size(),
                     roundTrip.size());
        return 1;
    }
    return launched == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    if (::geteuid() != 0) {
        std::printf("login_bench: skipped, it needs root (network namespaces, process events)\n");
        return 0;
    }
    const int idle = std::max(1, option(argc, argv, "idle", 600, 10));
    const int trips = std::max(2, option(argc, argv, "trips", 50, 10));
    const int resumes = std::max(1, option(argc, argv, "resumes", 5, 2));
    LaunchCounter launches;  // made here, in the first network namespace
    if (!launches.ok()) {
        std::fprintf(stderr, "login_bench: the kernel's process events are not available\n");
        return 1;
    }
    return runInLab("login_bench", {{"pc", 1}, {"phone", 2}},
                    [&](const auto& nodes) { return run(launches, nodes[0], nodes[1], idle, trips, resumes); });
}
