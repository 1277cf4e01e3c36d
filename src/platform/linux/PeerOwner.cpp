// The owner of a connection's far end from the kernel's socket table, asked over
// NETLINK_SOCK_DIAG: one exact look-up by the 4-tuple, no dump of the table. OwnerLookup
// keeps its netlink socket between look-ups and drops it after any failure.
#include "platform/PeerOwner.h"

#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace kesu::peer {
namespace {

void say(std::string* why, std::string text) {
    if (why) *why = std::move(text);
}

std::string errnoText(const char* what, int err) { return std::string(what) + ": " + std::strerror(err); }

}  // namespace

OwnerLookup::~OwnerLookup() { reset(); }

void OwnerLookup::reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

std::optional<uid_t> OwnerLookup::tcpSocketOwner(const sockaddr_in& local, const sockaddr_in& remote, std::string* why) {
    if (fd_ < 0) fd_ = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
    if (fd_ < 0) {
        say(why, errnoText("netlink socket", errno));
        return std::nullopt;
    }
    struct {
        nlmsghdr header;
        inet_diag_req_v2 body;
    } request{};
    request.header.nlmsg_len = sizeof request;
    request.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    request.header.nlmsg_flags = NLM_F_REQUEST;
    request.header.nlmsg_seq = ++seq_;
    request.body.sdiag_family = AF_INET;
    request.body.sdiag_protocol = IPPROTO_TCP;
    request.body.idiag_states = ~0u;
    request.body.id.idiag_sport = local.sin_port;
    request.body.id.idiag_dport = remote.sin_port;
    request.body.id.idiag_src[0] = local.sin_addr.s_addr;
    request.body.id.idiag_dst[0] = remote.sin_addr.s_addr;
    request.body.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
    request.body.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;

    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (::sendto(fd_, &request, sizeof request, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) < 0) {
        say(why, errnoText("netlink send", errno));
        reset();
        return std::nullopt;
    }

    // The kernel has queued its answer before the send returned: read it without waiting,
    // passing over any answer to an earlier request that was left unread.
    alignas(nlmsghdr) char buffer[8192];
    for (;;) {
        const ssize_t got = ::recv(fd_, buffer, sizeof buffer, MSG_DONTWAIT);
        if (got < 0) {
            say(why, errno == EAGAIN || errno == EWOULDBLOCK ? std::string("no answer from the socket table")
                                                             : errnoText("netlink receive", errno));
            reset();
            return std::nullopt;
        }
        int length = static_cast<int>(got);
        const auto* first = reinterpret_cast<const nlmsghdr*>(buffer);
        if (length < static_cast<int>(sizeof(nlmsghdr)) || first->nlmsg_seq != request.header.nlmsg_seq) continue;
        for (auto* msg = reinterpret_cast<nlmsghdr*>(buffer); NLMSG_OK(msg, length); msg = NLMSG_NEXT(msg, length)) {
            if (msg->nlmsg_seq != request.header.nlmsg_seq) continue;
            if (msg->nlmsg_type == NLMSG_ERROR) {
                const auto* err = static_cast<const nlmsgerr*>(NLMSG_DATA(msg));
                if (msg->nlmsg_len < NLMSG_LENGTH(sizeof(nlmsgerr)) || err->error == 0) break;
                say(why, -err->error == ENOENT ? std::string("no such socket") : errnoText("socket table", -err->error));
                return std::nullopt;
            }
            if (msg->nlmsg_type != SOCK_DIAG_BY_FAMILY || msg->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) continue;
            const auto* found = static_cast<const inet_diag_msg*>(NLMSG_DATA(msg));
            // The kernel may answer with a listener when the exact socket is gone: take only
            // the socket asked for.
            if (found->idiag_family != AF_INET || found->id.idiag_sport != local.sin_port ||
                found->id.idiag_dport != remote.sin_port || found->id.idiag_src[0] != local.sin_addr.s_addr ||
                found->id.idiag_dst[0] != remote.sin_addr.s_addr) {
                say(why, "no such socket");
                return std::nullopt;
            }
            // A socket no process holds (closed by its owner, or a time-wait entry) reports
            // root or nothing as its owner: that says nothing about who made it.
            if (found->idiag_inode == 0 || found->idiag_state == TCP_TIME_WAIT || found->idiag_state == TCP_LISTEN) {
                say(why, "socket no longer held by a process");
                return std::nullopt;
            }
            return static_cast<uid_t>(found->idiag_uid);
        }
        say(why, "no answer from the socket table");
        return std::nullopt;
    }
}

std::optional<uid_t> OwnerLookup::connectedPeerOwner(int fd, std::string* why) {
    sockaddr_storage ours{}, theirs{};
    socklen_t oursLength = sizeof ours, theirsLength = sizeof theirs;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&ours), &oursLength) != 0 ||
        ::getpeername(fd, reinterpret_cast<sockaddr*>(&theirs), &theirsLength) != 0) {
        say(why, errnoText("socket addresses", errno));
        return std::nullopt;
    }
    if (ours.ss_family != AF_INET || theirs.ss_family != AF_INET) {
        say(why, "not a TCP/IPv4 connection");
        return std::nullopt;
    }
    // The far end's local address is our remote one.
    return tcpSocketOwner(reinterpret_cast<const sockaddr_in&>(theirs), reinterpret_cast<const sockaddr_in&>(ours), why);
}

std::optional<uid_t> tcpSocketOwner(const sockaddr_in& local, const sockaddr_in& remote, std::string* why) {
    return OwnerLookup().tcpSocketOwner(local, remote, why);
}

std::optional<uid_t> connectedPeerOwner(int fd, std::string* why) { return OwnerLookup().connectedPeerOwner(fd, why); }

}  // namespace kesu::peer
