/*
 * Simulates the phone side of a discovery and link protocol: it sends and parses multicast UDP
 * announcements, dials TCP links that read length-framed messages, and serves a TCP port that
 * answers framed requests as options dictate. Announcer owns one UDP socket, and Link owns one
 * outgoing TCP socket read through a frame cutter. Listener's constructor starts a thread running
 * serve(), which alone touches the per-connection Peer list. Other threads reach that list only
 * through run(), which queues a command and wakes the loop via an eventfd. Results flow back
 * through report(), which calls the callback and fills queues that request() and pcClosed() wait
 * on under the shared mutex.
 */
#include "PhoneSimulator.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "core/WallClock.h"
#include "discovery/Base64.h"

namespace kesu::phonesim {

namespace {

// Every announcement is sent to this group and port, and a listening Announcer joins the same
// group on the same port.
constexpr const char* kGroup = "239.255.255.250";
constexpr int kSsdpPort = 2200;
constexpr const char* kPcsuiteService = "com.kesu.pcsuite.SERVICE";

// Reads errno at call time, so it must be called right after the failing system call, before
// anything else can overwrite errno.
std::string errnoText() { return std::strerror(errno); }

// Keeps sending until every byte is out: with 10 bytes, if send returns 6, the next call sends the
// remaining 4 from offset 6. MSG_NOSIGNAL turns a write to a closed peer into an error return
// instead of SIGPIPE. EINTR is retried, and a zero or other error result gives false.
bool writeAll(int fd, const Bytes& bytes) {
    for (std::size_t off = 0; off < bytes.size();) {
        const ssize_t n = ::send(fd, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        off += static_cast<std::size_t>(n);
    }
    return true;
}

// Maps an answer to the number placed in the reply's "bytes" array; every answer not listed here,
// such as Silent, yields 0.
int tagOf(Answer answer) {
    switch (answer) {
    case Answer::Accept: return 1;
    case Answer::Reject: return 2;
    case Answer::Busy: return 11;
    default: return 0;
    }
}

}  // namespace

// "extra_info" is itself a JSON document serialized to a string, with the port as the string
// "10191"; deviceType is 1 only for type "pad" and 0 for anything else.
nlohmann::json connectRequest(const Identity& phone, const std::string& service) {
    const nlohmann::json extra{{"port", "10191"}, {"deviceType", phone.type == "pad" ? 1 : 0}};
    return {{"bytes", {0}},          {"target_id", phone.id},    {"account", phone.account},
            {"extra_info", extra.dump()}, {"service_id", service}, {"deviceName", phone.name},
            {"open_Id", phone.openId}};
}

// Builds one of two datagram formats: the old plain header lines, or a DATE line plus a
// compatGsonStr line holding base64 of a JSON object.
std::string announcement(const Identity& phone, bool oldFormat) {
    if (oldFormat) {
        // Field order matters to the reader: each value is cut out up to the next field's name.
        return "RESPONSE * HTTP/1.1\r\ndeviceId:" + phone.id + "\r\nopenId:" + phone.openId + "\r\nserviceRecord:" +
               kPcsuiteService + "\r\ndeviceName:" + phone.name + "\r\naccount:" + phone.account +
               "\r\ndeviceType:" + phone.type + "\r\npcCustomizedData:" + phone.guide + "\r\n";
    }
    const nlohmann::json j{{"deviceName", phone.name},
                           {"deviceId", phone.id},
                           {"account", phone.account},
                           {"openId", phone.openId},
                           {"serviceRecord", std::string(kPcsuiteService) + "--com.kesu.share.CONNECT_PC"},
                           {"port", 10191},
                           {"deviceType", phone.type},
                           {"pcCustomizedData", phone.guide}};
    // Announcer::receive accepts only this newer shape: the DATE prefix first, then compatGsonStr
    // with the base64 text ending in a single CRLF.
    return "RESPONSE * HTTP/1.1\r\nDATE:" + WallClock::system().getNowTime() +
           "\r\ncompatGsonStr:" + base64::encode(j.dump()) + "\r\n";
}

// ---- Announcer

Announcer::Announcer(const std::string& ifaceIp, bool listen) {
    // On any failure the constructor records error_ and returns before fd_ is assigned.
    in_addr iface{};
    if (::inet_pton(AF_INET, ifaceIp.c_str(), &iface) != 1) {
        error_ = "not an IPv4 address: " + ifaceIp;
        return;
    }
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        error_ = errnoText();
        return;
    }
    // The reuse options let several processes on one host bind port 2200 together; their results
    // are not checked.
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
    ::setsockopt(fd, IPPROTO_IP, IP_MULTICAST_IF, &iface, sizeof iface);
    // Loopback off keeps this host's own sockets from receiving what it sends, and a TTL of 1
    // keeps datagrams on the local subnet.
    unsigned char loop = 0, ttl = 1;
    ::setsockopt(fd, IPPROTO_IP, IP_MULTICAST_LOOP, &loop, sizeof loop);
    ::setsockopt(fd, IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof ttl);
    // Only a listening Announcer binds the port and joins the group; a send-only socket stays
    // unbound until its first sendto.
    if (listen) {
        sockaddr_in any{};
        any.sin_family = AF_INET;
        any.sin_port = htons(kSsdpPort);
        any.sin_addr.s_addr = htonl(INADDR_ANY);
        ip_mreq membership{};
        ::inet_pton(AF_INET, kGroup, &membership.imr_multiaddr);
        membership.imr_interface = iface;
        // If the bind or the group join fails, the socket is closed here so nothing leaks.
        if (::bind(fd, reinterpret_cast<sockaddr*>(&any), sizeof any) != 0 ||
            ::setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &membership, sizeof membership) != 0) {
            error_ = errnoText();
            ::close(fd);
            return;
        }
    }
    fd_ = fd;
}

Announcer::~Announcer() {
    if (fd_ >= 0) ::close(fd_);
}

// Returns an empty string on success and error text otherwise; a datagram that went out shorter
// than the message counts as a failure.
std::string Announcer::announce(const Identity& phone, bool oldFormat) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(kSsdpPort);
    ::inet_pton(AF_INET, kGroup, &to.sin_addr);
    const std::string message = announcement(phone, oldFormat);
    const ssize_t n = ::sendto(fd_, message.data(), message.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    if (n == static_cast<ssize_t>(message.size())) return "";
    return n < 0 ? errnoText() : "short send";
}

// Blocks until one datagram arrives. It returns nothing for a failed read, a non-PC device or
// unparsable JSON, one tagged line for foreign or malformed datagrams, and two lines for a PC
// announcement.
std::vector<std::string> Announcer::receive() {
    char buffer[65536];
    sockaddr_in from{};
    socklen_t length = sizeof from;
    const ssize_t n = ::recvfrom(fd_, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &length);
    if (n <= 0) return {};
    const std::string text(buffer, static_cast<std::size_t>(n));
    char host[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &from.sin_addr, host, sizeof host);
    // 14 is the length of "compatGsonStr:", so the payload starts right after the colon.
    const auto at = text.find("compatGsonStr:");
    // rfind at position 0 is a prefix test, so old-format announcements, which lack the DATE line,
    // are reported as UDP_OTHER.
    if (text.rfind("RESPONSE * HTTP/1.1\r\nDATE:", 0) != 0 || at == std::string::npos)
        return {"UDP_OTHER " + std::string(host)};
    std::string payload = text.substr(at + 14);
    // Everything after the field, minus one trailing CRLF, goes to decodeStrict, so any later
    // header line would become part of the base64 input.
    const bool crlfEnd = payload.size() >= 2 && payload.compare(payload.size() - 2, 2, "\r\n") == 0;
    if (crlfEnd) payload.resize(payload.size() - 2);
    const auto decoded = base64::decodeStrict(payload);
    if (!crlfEnd || !decoded) return {"UDP_BAD_ENVELOPE " + std::string(host)};
    // Parsing runs with exceptions off; invalid text yields a discarded value rather than
    // throwing.
    const auto j = nlohmann::json::parse(*decoded, nullptr, false);
    if (j.is_discarded() || !j.is_object() || j.value("deviceType", "") != "pc") return {};
    // The JSON is re-serialized, so the output shows the object's content rather than the sender's
    // exact bytes.
    return {"PC_ANNOUNCE_FROM " + std::string(host), "PC_ANNOUNCE " + j.dump()};
}

// ---- Link

Link::Link(int fd) : fd_(fd) {}

Link::~Link() {
    if (fd_ >= 0) ::close(fd_);
}

// The port is range-checked before the address is used, and the connect blocks with no timeout.
// TCP_NODELAY sends small frames without waiting to batch them.
std::unique_ptr<Link> Link::dial(const std::string& ip, int port, std::string& error) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    if (port <= 0 || port > 65535 || ::inet_pton(AF_INET, ip.c_str(), &address.sin_addr) != 1) {
        error = "bad target";
        return nullptr;
    }
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        error = errnoText();
        if (fd >= 0) ::close(fd);
        return nullptr;
    }
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return std::make_unique<Link>(fd);
}

bool Link::send(const Bytes& bytes) { return writeAll(fd_, bytes); }

// Frames already buffered in the cutter are returned before any poll, so one recv that carried two
// frames serves two calls without waiting. The deadline is fixed on entry: with a 500 ms timeout
// and 120 ms gone, poll waits 380 ms. Once the deadline has passed, the wait is clamped to 0 and
// poll returns at once.
Link::Got Link::read(std::string& body, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        if (auto frame = cutter_.next()) {
            body = phoneFrameBody(*frame);
            return Got::Frame;
        }
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        pollfd waiting{fd_, POLLIN, 0};
        const int ready = ::poll(&waiting, 1, static_cast<int>(std::max<long long>(left.count(), 0)));
        // An interrupted poll goes round again with the remaining time recomputed from the same
        // deadline.
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) return Got::TimedOut;
        char buffer[16384];
        const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
        if (n < 0 && errno == EINTR) continue;
        // A recv of 0 (orderly shutdown) and a recv error both count as the peer closing.
        if (n <= 0) return Got::Closed;
        cutter_.feed(std::string_view(buffer, static_cast<std::size_t>(n)));
    }
}

// Any frame that arrives within the timeout is read and discarded, and the call then returns
// false.
bool Link::closedByPeer(std::chrono::milliseconds timeout) {
    std::string body;
    return read(body, timeout) == Got::Closed;
}

// ---- Pre-connect replies

std::optional<PreconnectReply::Mode> preconnectModeNamed(const std::string& name) {
    using Mode = PreconnectReply::Mode;
    // Matching is exact and case-sensitive; an unknown name gives nullopt.
    static const std::pair<const char*, Mode> names[] = {{"answer", Mode::Answer},       {"silent", Mode::Silent},
                                                         {"garbage", Mode::Garbage},     {"half", Mode::HalfFrame},
                                                         {"huge", Mode::Huge},           {"hangup", Mode::HangUp}};
    for (const auto& [text, mode] : names)
        if (name == text) return mode;
    return std::nullopt;
}

// Default pre-connect reply, tagged 23, used when the configured reply has no custom body.
nlohmann::json preconnectReplyBody(const PreconnectReply& reply) {
    return {{"bytes", {23}},   {"open_Id", reply.openId}, {"target_id", reply.targetId},
            {"deviceName", "kesu Sim Phone"}, {"service_id", kPcsuiteService}, {"type", 1}};
}

// ---- Listener

std::optional<Answer> answerNamed(const std::string& name) {
    // Echo and HangUp have no names here, so these names never produce them.
    if (name == "accept") return Answer::Accept;
    if (name == "reject") return Answer::Reject;
    if (name == "busy") return Answer::Busy;
    if (name == "silent") return Answer::Silent;
    return std::nullopt;
}

// Per-connection state, created and used only on the serve thread.
struct Listener::Peer {
    int fd;
    // The Huge pre-connect reply announces a length one byte above this same 1 << 20 figure.
    FrameCutter cutter{1 << 20};
    bool requested = false;
    bool answered = false;
    bool held = false;  // the PC's pre-connect request was answered on this link
};

// With port 0 the system picks a port, and getsockname then stores the real one in port_. The
// thread starts last because serve() reads every descriptor set above.
Listener::Listener(Options options, std::function<void(const Event&)> onEvent)
    : options_(std::move(options)), onEvent_(std::move(onEvent)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(options_.port));
    if (::inet_pton(AF_INET, options_.host.c_str(), &address.sin_addr) != 1) {
        error_ = "not an IPv4 address: " + options_.host;
        return;
    }
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int one = 1;
    if (fd >= 0) ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, 16) != 0) {
        error_ = errnoText();
        if (fd >= 0) ::close(fd);
        return;
    }
    socklen_t length = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    // stopFd_ wakes serve() to end it, and commandFd_ wakes it to run queued commands.
    stopFd_ = ::eventfd(0, EFD_CLOEXEC);
    commandFd_ = ::eventfd(0, EFD_CLOEXEC);
    listenFd_ = fd;
    thread_ = std::thread([this] { serve(); });
}

// Writing to stopFd_ wakes the blocked poll so the join can finish; serve() closes the peers
// itself before it returns.
Listener::~Listener() {
    if (thread_.joinable()) {
        const std::uint64_t one = 1;
        [[maybe_unused]] const auto written = ::write(stopFd_, &one, sizeof one);
        thread_.join();
    }
    if (listenFd_ >= 0) ::close(listenFd_);
    if (stopFd_ >= 0) ::close(stopFd_);
    if (commandFd_ >= 0) ::close(commandFd_);
}

// Queues the command, wakes the serve thread and waits up to 10 seconds for it to run there; false
// means it had not run by then.
bool Listener::run(Command command) {
    auto done = std::make_shared<std::promise<void>>();
    auto finished = done->get_future();
    {
        std::lock_guard<std::mutex> lock(mutex_);
        commands_.emplace_back(std::move(command), done);
    }
    const std::uint64_t one = 1;
    [[maybe_unused]] const auto written = ::write(commandFd_, &one, sizeof one);
    return finished.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
}

// serve() refreshes the count only at the top of each loop round, so it can lag by one event.
std::size_t Listener::links() {
    std::lock_guard<std::mutex> lock(mutex_);
    return linkCount_;
}

// Writes the frame `times` times to each peer and returns true if at least one write succeeded:
// with two peers, times 2 and one dead link, the result is still true.
bool Listener::sendToAll(const std::string& body, int times) {
    auto taken = std::make_shared<bool>(false);
    const Bytes frame = buildPhoneFrame(body);
    const bool ran = run([&frame, times, taken](std::vector<Peer>& peers) {
        for (Peer& peer : peers)
            for (int i = 0; i < times; ++i) *taken = writeAll(peer.fd, frame) || *taken;
    });
    return ran && *taken;
}

// With reset, SO_LINGER set to {1, 0} makes close abort the connection with a reset instead of a
// normal shutdown. No Closed events are reported for links closed here.
void Listener::closeAll(bool reset) {
    run([reset](std::vector<Peer>& peers) {
        for (const Peer& peer : peers) {
            if (reset) {
                const linger abort{1, 0};
                ::setsockopt(peer.fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
            }
            ::close(peer.fd);
        }
        peers.clear();
    });
}

// Silent and HangUp write nothing and report nothing here. Garbage sends non-frame text. HalfFrame
// announces 200 body bytes but sends only 20, leaving the reader waiting. Huge announces and sends
// (1 << 20) + 1 bytes.
void Listener::answerPreconnect(Peer& peer) {
    using Mode = PreconnectReply::Mode;
    const PreconnectReply& reply = *options_.preconnect;
    Bytes out;
    switch (reply.mode) {
    case Mode::Answer:
        out = reply.body.empty() ? buildPhoneFrameFromJson(preconnectReplyBody(reply)) : buildPhoneFrame(reply.body);
        break;
    case Mode::Silent:
    case Mode::HangUp:
        return;
    case Mode::Garbage: {
        const std::string junk = "HTTP/1.1 200 OK\r\n\r\nnot a frame at all";
        out.assign(junk.begin(), junk.end());
        break;
    }
    case Mode::HalfFrame:
    case Mode::Huge: {
        const std::size_t announced = reply.mode == Mode::Huge ? (std::size_t{1} << 20) + 1 : 200;
        out.assign(kPhoneFrameTag.begin(), kPhoneFrameTag.end());
        const auto length = lenTo4Bytes(announced);
        out.insert(out.end(), length.begin(), length.end());
        out.resize(out.size() + (reply.mode == Mode::Huge ? announced : 20), '{');
        break;
    }
    }
    // The Answered event with tag 23 is reported whether or not the write succeeded; peer.answered
    // records which it was.
    peer.answered = writeAll(peer.fd, out);
    report({Event::Kind::Answered, "", 23, false});
}

// The callback runs on the serve thread without the mutex; Request bodies and Closed flags are
// then queued for request() and pcClosed(), and waiters are notified after the lock is released.
void Listener::report(const Event& event) {
    if (onEvent_) onEvent_(event);
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (event.kind == Event::Kind::Request) requests_.push_back(event.body);
        if (event.kind == Event::Kind::Closed) closes_.push_back(event.byPc);
    }
    changed_.notify_all();
}

// Pops the oldest unclaimed request body, or gives nullopt if none arrives before the timeout.
std::optional<std::string> Listener::request(std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(mutex_);
    if (!changed_.wait_for(lock, timeout, [this] { return !requests_.empty(); })) return std::nullopt;
    std::string body = std::move(requests_.front());
    requests_.pop_front();
    return body;
}

// Returns false both on timeout and when the oldest close was the phone's own hang-up rather than
// the PC's.
bool Listener::pcClosed(std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(mutex_);
    if (!changed_.wait_for(lock, timeout, [this] { return !closes_.empty(); })) return false;
    const bool byPc = closes_.front();
    closes_.pop_front();
    return byPc;
}

// False when the link is done (closed by the PC, or hung up by the phone).
bool Listener::answerRequest(Peer& peer, Answer how, const Bytes& request) {
    // Silent leaves peer.answered unset, so on an ordinary link the next request is considered
    // again.
    if (how == Answer::Silent) return true;
    if (how == Answer::HangUp) {
        report({Event::Kind::Closed, "", 0, false});
        return false;
    }
    // A configured answerBody replaces the generated JSON, and the event then reports tag 0. Echo
    // sends back the whole received frame, header included.
    const int tag = options_.answerBody.empty() ? tagOf(how) : 0;
    const Bytes answer = how == Answer::Echo              ? request
                         : options_.answerBody.empty() ? buildPhoneFrameFromJson(nlohmann::json{{"bytes", {tag}}})
                                                       : buildPhoneFrame(options_.answerBody);
    peer.answered = writeAll(peer.fd, answer);
    report({Event::Kind::Answered, "", tag, false});
    return true;
}

// Reads once, feeds the cutter and handles every complete frame, reporting each as a Request
// before deciding on a reply. Returning false makes serve() close the socket; a recv of 0 or an
// error counts as a close by the PC.
bool Listener::onData(Peer& peer) {
    char buffer[16384];
    const ssize_t n = ::recv(peer.fd, buffer, sizeof buffer, 0);
    if (n <= 0) {
        report({Event::Kind::Closed, "", 0, true});
        return false;
    }
    peer.cutter.feed(std::string_view(buffer, static_cast<std::size_t>(n)));
    while (auto frame = peer.cutter.next()) {
        peer.requested = true;
        const std::string body = phoneFrameBody(*frame);
        report({Event::Kind::Request, body, 0, false});
        // A frame tagged 22 is a pre-connect request, handled only when a pre-connect reply is
        // configured; from then on the link is held.
        if (options_.preconnect && phoneFrameTag(body) == 22) {
            if (options_.preconnect->mode == PreconnectReply::Mode::HangUp) {
                report({Event::Kind::Closed, "", 0, false});
                return false;
            }
            answerPreconnect(peer);
            peer.held = true;
            continue;
        }
        if (peer.held) {
            // On a held link only a connection request ([0]) is answered, each one.
            if (phoneFrameTag(body) != 0 || !options_.heldAnswer) continue;
            if (!answerRequest(peer, *options_.heldAnswer, *frame)) return false;
            continue;
        }
        // On an ordinary link only the first successfully written answer is sent; if writing
        // fails, answered stays false and a later request is tried again.
        if (peer.answered) continue;
        if (!answerRequest(peer, options_.answer, *frame)) return false;
    }
    return true;
}

// fds holds stop at index 0, listen at 1 and commands at 2, with peer i at index i + 3, in the
// same order as peers.
void Listener::serve() {
    std::vector<Peer> peers;
    for (;;) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            linkCount_ = peers.size();
        }
        std::vector<pollfd> fds{{stopFd_, POLLIN, 0}, {listenFd_, POLLIN, 0}, {commandFd_, POLLIN, 0}};
        for (const Peer& peer : peers) fds.push_back({peer.fd, POLLIN, 0});
        if (::poll(fds.data(), fds.size(), -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        // Stop is checked first, so commands still queued are never run and their run() calls time
        // out.
        if (fds[0].revents != 0) break;
        if (fds[2].revents != 0) {
            std::uint64_t count = 0;
            // Reading the eventfd resets its counter, so several run() calls that raced in are
            // handled by swapping the whole queue out at once.
            [[maybe_unused]] const auto got = ::read(commandFd_, &count, sizeof count);
            std::deque<std::pair<Command, std::shared_ptr<std::promise<void>>>> commands;
            {
                std::lock_guard<std::mutex> lock(mutex_);
                commands.swap(commands_);
            }
            for (auto& [command, done] : commands) {
                command(peers);
                done->set_value();
            }
            // A command can add or remove peers, which would break the match between fds[i + 3]
            // and peers[i], so the loop polls again before reading any link.
            continue;  // the set of links may have changed
        }
        // Links first: a new link's descriptor is not in this round's set.
        std::vector<Peer> kept;
        for (std::size_t i = 0; i < peers.size(); ++i) {
            // POLLHUP and POLLERR also go to onData, where the recv returns 0 or an error and the
            // link is dropped; survivors are copied to kept in their original order.
            if ((fds[i + 3].revents & (POLLIN | POLLHUP | POLLERR)) && !onData(peers[i])) {
                ::close(peers[i].fd);
                continue;
            }
            kept.push_back(std::move(peers[i]));
        }
        peers = std::move(kept);
        if (fds[1].revents & POLLIN) {
            const int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
            // Connections over maxLinks are accepted and closed at once, so the client sees the
            // link close; an accept failure is ignored.
            if (fd >= 0 && peers.size() < options_.maxLinks) {
                const int one = 1;
                ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
                peers.push_back(Peer{fd});
                report({Event::Kind::Accepted, "", 0, false});
            } else if (fd >= 0) {
                ::close(fd);
            }
        }
    }
    // Links still open when the loop ends are closed without any Closed event.
    for (const Peer& peer : peers) ::close(peer.fd);
}

}  // namespace kesu::phonesim
