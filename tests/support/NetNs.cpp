#include "support/NetNs.h"

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <cstdlib>
#include <exception>
#include <thread>

namespace kesu::test {

namespace {
constexpr const char* kLeftoverNodes[] = {"pc", "phone", "phone2", "phone3", "phone4", "n0", "n1", "n2", "n3"};
}

bool NetNsLab::ip(const std::string& args) {
    // The arguments go through the shell unquoted and all output is discarded; only a zero exit
    // status counts as success.
    std::string cmd = "ip " + args + " >/dev/null 2>&1";
    return std::system(cmd.c_str()) == 0;
}

bool NetNsLab::runIn(const std::string& ns, const std::function<void()>& fn) {
    bool entered = false;
    std::exception_ptr failure;
    // setns() moves only the calling thread, so a short-lived thread does the work.
    std::thread worker([&] {
        // ip netns add places each namespace as a file under /run/netns. An unknown name returns
        // false without calling fn.
        const int fd = ::open(("/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) return;
        entered = ::setns(fd, CLONE_NEWNET) == 0;
        ::close(fd);
        if (!entered) return;
        try {
            fn();
        } catch (...) {
            // The exception is carried out of the thread and rethrown on the caller's thread after
            // join. One escaping a std::thread would terminate the program.
            failure = std::current_exception();
        }
    });
    worker.join();
    if (failure) std::rethrow_exception(failure);
    return entered;
}

bool NetNsLab::available(std::string* why) {
    // Creating one proves that the kernel lets us (not root, or a container, may not).
    const std::string probe = "kesuprobe" + std::to_string(::getpid());
    // The probe name carries the pid, e.g. kesuprobe4242. The probe is deleted whether or not
    // creation worked.
    const bool made = ip("netns add " + probe);
    ip("netns del " + probe);
    if (why) *why = made ? "" : "`ip netns add` fails (not root, or no CAP_SYS_ADMIN?)";
    return made;
}

NetNsLab::NetNsLab(std::string tag, bool bridged) : tag_(std::move(tag)), bridged_(bridged) {
    removeLeftovers();
    if (bridged_) {
        bridgeNs_ = "kesu" + tag_ + "-br";
        if (!run("netns add " + bridgeNs_)) return;
        namespaces_.push_back(bridgeNs_);
        // The result of the chain is dropped, because run() has already recorded any failure in
        // ok_.
        run("-n " + bridgeNs_ + " link add br0 type bridge mcast_snooping 0") &&
            run("-n " + bridgeNs_ + " link set br0 up") && run("-n " + bridgeNs_ + " link set lo up");
    }
}

NetNsLab::~NetNsLab() {
    // Deleting a namespace removes its veth ends, and with them their peers.
    for (auto it = namespaces_.rbegin(); it != namespaces_.rend(); ++it) ip("netns del " + *it);
}

void NetNsLab::removeLeftovers() {
    ip("netns del kesu" + tag_ + "-br");
    // Only node names in kLeftoverNodes are cleaned. A deletion that fails because nothing is
    // there is ignored.
    for (const char* n : kLeftoverNodes) ip("netns del kesu" + tag_ + "-" + n);
}

bool NetNsLab::run(const std::string& args) {
    // After the first failure every step is skipped, so error_ keeps the first failing command.
    if (!ok_) return false;
    if (ip(args)) return true;
    ok_ = false;
    error_ = "ip " + args + " failed";
    return false;
}

NetNsLab::Node NetNsLab::addNode(const std::string& name, int host) {
    // The name and address are built before the checks: tag a and host 5 give namespace
    // kesua-phone at 10.77.0.5. Any failure returns an empty Node instead.
    Node node{"kesu" + tag_ + "-" + name, "veth0", "10.77.0." + std::to_string(host)};
    if (!ok_ || host < 1 || host > 254) return {};
    if (!run("netns add " + node.ns)) return {};
    namespaces_.push_back(node.ns);
    const std::string n = "-n " + node.ns + " ";
    if (bridged_) {
        // Peers in the bridge namespace are named by node index (p0, p1, ...), so they stay
        // distinct there.
        std::string peer = "p" + std::to_string(nodes_.size());
        if (!run(n + "link add veth0 type veth peer name " + peer + " netns " + bridgeNs_) ||
            !run("-n " + bridgeNs_ + " link set " + peer + " master br0") ||
            !run("-n " + bridgeNs_ + " link set " + peer + " up"))
            return {};
    } else if (nodes_.size() == 1) {
        // The second node creates the pair with both ends named veth0, one in each namespace. It
        // then configures the first node's end, which had no device until now.
        if (!run(n + "link add veth0 type veth peer name veth0 netns " + nodes_[0].ns) ||
            !run("-n " + nodes_[0].ns + " addr add " + nodes_[0].ip + "/24 dev veth0") ||
            !run("-n " + nodes_[0].ns + " link set veth0 up") ||
            !run("-n " + nodes_[0].ns + " route add 224.0.0.0/4 dev veth0"))
            return {};
    } else if (nodes_.size() > 1) {
        // A third node is refused and the whole lab is marked failed.
        ok_ = false;
        error_ = "an unbridged lab holds two nodes";
        return {};
    }
    run(n + "link set lo up");
    // The first node of an unbridged lab gets its address once its peer exists.
    if (bridged_ || !nodes_.empty()) {
        if (!run(n + "addr add " + node.ip + "/24 dev veth0") || !run(n + "link set veth0 up") ||
            !run(n + "route add 224.0.0.0/4 dev veth0"))
            return {};
    }
    // Only fully set-up nodes are recorded, so nodes_.size() counts working nodes and numbers the
    // next bridge peer.
    nodes_.push_back(node);
    return node;
}

}  // namespace kesu::test
