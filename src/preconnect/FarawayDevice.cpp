/*
 * Holds one cloud-reported device and the TCP link the PC opens to it. A merge refreshes the
 * device's data through setAllInfo or updateFrom. createClient makes the link and starts a new
 * client id, and initClient then tries each local address in turn. After that, sendFrame
 * serializes writers through an AsyncLock while recvMsg reads frames. destroyClient or the
 * destructor shuts the link on the executor it was created with. All of the data and the link
 * pointers sit behind mutex_, so callers read copies of them.
 */
#include "preconnect/FarawayDevice.h"

#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/experimental/channel.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <cstdio>

#include "connect/PhoneLink.h"
#include "core/Config.h"
#include "core/EventLoop.h"
#include "core/Text.h"
#include "core/Log.h"
#include "core/WallClock.h"
#include "platform/SystemInfo.h"

namespace kesu {

// Writers on one link take turns: a channel of one slot is the token.
class AsyncLock {
public:
    // The channel holds one value at most. A sent value fills the slot, so a second lock() waits
    // until unlock() empties it.
    explicit AsyncLock(const boost::asio::any_io_executor& executor) : slot_(executor, 1) {}
    boost::asio::awaitable<void> lock() { co_await slot_.async_send(boost::system::error_code{}, true, boost::asio::use_awaitable); }
    // Draining the slot lets the next waiting sender in. On an empty slot this does nothing.
    void unlock() { slot_.try_receive([](boost::system::error_code, bool) {}); }

private:
    boost::asio::experimental::channel<void(boost::system::error_code, bool)> slot_;
};

namespace {

// Turns fractional seconds into a steady deadline. For example, 1.5 gives now plus 1.5 s.
std::chrono::steady_clock::time_point deadlineIn(double seconds) {
    return std::chrono::steady_clock::now() +
           std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(seconds));
}

std::string typeName(long long type) {
    switch (type) {
    case 1: return "phone";
    case 2: return "pad";
    case 3: return "pc";
    default: return "unknowed";
    }
}

}  // namespace

Json INets::get() const { return {{"inet", inet}, {"localInet", localInet}, {"netmark", netmark}, {"ssid", ssid}}; }

void INets::set(const Json& j) {
    inet = json::str(j, "inet");
    localInet = json::str(j, "localInet");
    netmark = json::str(j, "netmark");
    ssid = json::str(j, "ssid");
}

// Hex-encodes the bytes of at most the first four graphemes. For example, "abcdef" gives
// "61626364", and an empty id gives an empty key, which farawayDeviceCheck rejects.
std::string deviceKeyOf(std::string_view businessId) {
    const auto chars = text::graphemes(businessId);
    std::string key;
    char hex[3];
    for (std::size_t i = 0; i < chars.size() && i < 4; ++i)
        for (unsigned char byte : chars[i]) {
            std::snprintf(hex, sizeof hex, "%02x", byte);
            key += hex;
        }
    return key;
}

// post is used rather than dispatch because the destructor may run on any thread. The captured
// pointer keeps the link alive until shut runs.
FarawayDevice::~FarawayDevice() {
    // A record dropped with its link still open (its entry gone): the link ends on its loop.
    if (client_ && !client_->isShut()) boost::asio::post(executor_, [link = client_] { link->shut(); });
}

// The new record is built without the lock, so the locked part is only the swap.
// deviceDiscoverTime is reset to now on every merge.
void FarawayDevice::setAllInfo(const Json& j) {
    Info fresh;
    fresh.userId = json::str(j, "userId");
    fresh.name = json::str(j, "name");
    fresh.bluetooth = json::str(j, "bluetooth");
    fresh.company = json::str(j, "company");
    fresh.model = json::str(j, "model");
    fresh.reportTime = json::str(j, "reportTime");
    fresh.btSwitch = static_cast<int>(json::integer(j, "btSwitch"));
    fresh.wifiSwitch = static_cast<int>(json::integer(j, "wifiSwitch"));
    const Json base = json::object(json::object(j, "bizInfo"), "conn_base");
    fresh.deviceId = deviceKeyOf(json::str(base, "businessId"));
    fresh.cloudConnectionSupported = json::boolean(base, "cloudConnectionSupported");
    // A reply without "ext" stores an empty object, so getLocalInfo always emits one.
    fresh.ext = j.is_object() && j.contains("ext") ? j["ext"] : Json::object();
    fresh.cloudDeviceId = json::str(j, "deviceId");
    fresh.type = typeName(json::integer(j, "type"));
    for (const Json& net : json::array(j, "inets")) {
        INets one;
        one.set(net);
        fresh.iNets.push_back(std::move(one));
    }
    fresh.deviceDiscoverTime = WallClock::system().getNowTime();
    std::lock_guard<std::mutex> lock(mutex_);
    // The address the link reached and the device's address are not in the cloud reply, so they
    // carry over from the old record.
    fresh.wlanClientIp = std::move(info_.wlanClientIp);
    fresh.address = info_.address;
    info_ = std::move(fresh);
}

// The record is copied under the lock and then serialized without it. "inets" appears only when
// the device reported at least one network.
Json FarawayDevice::getLocalInfo() const {
    const Info d = info();
    Json local{{"userId", d.userId},
               {"deviceId", d.deviceId},
               {"type", d.type},
               {"name", d.name},
               {"bluetooth", d.bluetooth},
               {"deviceDiscoverTime", d.deviceDiscoverTime},
               {"reportTime", d.reportTime},
               {"btSwitch", d.btSwitch},
               {"wifiSwitch", d.wifiSwitch},
               {"cloudConnectionSupported", d.cloudConnectionSupported},
               {"ext", d.ext},
               {"cloudDeviceId", d.cloudDeviceId},
               {"model", d.model}};
    if (!d.iNets.empty()) {
        Json nets = Json::array();
        for (const INets& net : d.iNets) nets.push_back(net.get());
        local["inets"] = std::move(nets);
    }
    return local;
}

FarawayDevice::Info FarawayDevice::info() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return info_;
}

void FarawayDevice::updateFrom(const FarawayDevice& other) {
    // This guard stops the method from taking the same mutex twice, through other.info() and then
    // the lock below. Unlike setAllInfo, only wlanClientIp carries over here; address comes from
    // other.
    if (&other == this) return;
    Info fresh = other.info();
    std::lock_guard<std::mutex> lock(mutex_);
    fresh.wlanClientIp = std::move(info_.wlanClientIp);
    info_ = std::move(fresh);
}

std::string FarawayDevice::getDeviceId() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return info_.deviceId;
}

std::string FarawayDevice::getReportTime() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return info_.reportTime;
}

std::string FarawayDevice::getWlanClientIp() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return info_.wlanClientIp;
}

// Only a network with a local address is something initClient can connect to.
bool FarawayDevice::isWlanConnectSupport() const {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const INets& net : info_.iNets)
        if (!net.localInet.empty()) return true;
    return false;
}

void FarawayDevice::createClient(const std::string& type, const boost::asio::any_io_executor& executor,
                                 std::size_t maxFrameBody) {
    std::lock_guard<std::mutex> lock(mutex_);
    // The call does nothing when a client already exists or the type is not kWlan.
    if (client_ || type != kWlan) return;
    client_ = std::make_shared<PhoneLink>(executor, maxFrameBody);
    // The frame limit and executor are kept so that initClient can make a replacement link after a
    // failed connect.
    maxFrameBody_ = maxFrameBody;
    writeLock_ = std::make_shared<AsyncLock>(executor);
    executor_ = executor;
    // Each new client starts a new id. A reader that holds an older id can tell its link is no
    // longer current.
    ++clientId_;
    Log::mPrintlog("[FarawayDevice::createClient] TcpSocketBase create client\xEF\xBC\x8C clientId is: " +
                     std::to_string(clientId_));
}

boost::asio::awaitable<bool> FarawayDevice::initClient(EventLoop& loop, SystemInfo& system, const Config& config,
                                                      bool& pingRes) {
    // The flag is shared because the offloaded ping may outlive this coroutine. pingRes gets
    // whatever value the flag holds when this coroutine returns.
    auto pinged = std::make_shared<std::atomic<bool>>(false);
    std::shared_ptr<PhoneLink> link = getCommunicationChannel();
    const Info d = info();
    for (const INets& net : d.iNets) {
        if (net.localInet.empty()) continue;
        // Stops when destroyClient or another caller has replaced or dropped the link that this
        // attempt began with.
        if (!link || getCommunicationChannel() != link) break;  // destroyed meanwhile
        loop.offload([pinged, &system, ip = net.localInet] {
            pinged->store(FarawayDevice::pingAddress(system, ip, 1));
        });
        std::string error;
        const bool ok = co_await link->connect(net.localInet, static_cast<std::uint16_t>(config.phoneTcpPort),
                                               std::chrono::steady_clock::now() + config.preconnectConnectTimeout,
                                               error);
        if (ok) {
            link->enableKeepAlive(config.preconnectKeepAliveIdle, config.preconnectKeepAliveInterval,
                                  config.preconnectKeepAliveProbes);
            Log::mPrintlog("[FarawayDevice::initClient] TcpSocketBase init success-----------------, id is " +
                             d.deviceId + ", ip is " + net.localInet);
            // This records which address answered, and getWlanClientIp reports it later.
            change([&](Info& i) { i.wlanClientIp = net.localInet; });
            pingRes = pinged->load();
            co_return true;
        }
        // A socket that failed to connect is not reused: the next address gets a fresh one of
        // the same generation.
        std::lock_guard<std::mutex> lock(mutex_);
        if (client_ != link) break;
        link->shut();
        // The replacement keeps the same client id, so the retry counts as the same generation.
        client_ = link = std::make_shared<PhoneLink>(executor_, maxFrameBody_);
    }
    Log::mPrintlog("[FarawayDevice::initClient] TcpSocketBase init failed, id is " + d.deviceId);
    pingRes = pinged->load();
    co_return false;
}

// Wraps sendFrame with a deadline given in seconds.
boost::asio::awaitable<bool> FarawayDevice::sendMsg(double time, Bytes data) {
    co_return co_await sendFrame(data, deadlineIn(time));
}

boost::asio::awaitable<bool> FarawayDevice::sendFrame(const Bytes& data, std::chrono::steady_clock::time_point deadline) {
    std::shared_ptr<PhoneLink> link;
    std::shared_ptr<AsyncLock> turn;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Both pointers are copied together; createClient sets them together and destroyClient
        // clears them together. Holding turn keeps the lock alive even if destroyClient runs while
        // this write is in progress.
        link = client_;
        turn = writeLock_;
    }
    if (!link) {
        Log::mPrintlog("[FarawayDevice::sendMsg] " + getDeviceId() + " socket client is nil ");
        co_return false;
    }
    co_await turn->lock();
    std::string error;
    const bool sent = co_await link->writeAll(data, deadline, error);
    turn->unlock();
    if (!sent) Log::mPrintlog("[FarawayDevice::sendMsg] " + getDeviceId() + " send failed: " + error);
    co_return sent;
}

boost::asio::awaitable<bool> FarawayDevice::recvMsg(double time, Bytes& data, int& errorCode) {
    std::shared_ptr<PhoneLink> link = getCommunicationChannel();
    if (!link) co_return false;
    // The error code separates a timeout (0), which leaves the link usable, from any other end
    // (-1).
    switch (co_await link->readFrame(data, deadlineIn(time))) {
    case PhoneLink::Read::Frame:
        errorCode = 0;
        co_return true;
    case PhoneLink::Read::TimedOut:
        errorCode = 0;
        co_return false;
    default:
        errorCode = -1;
        co_return false;
    }
}

// The pointers are taken out under the lock and the shut runs outside it. dispatch runs the shut
// inline when the caller is already on the link's executor. With no link the call returns true and
// writes no log.
bool FarawayDevice::destroyClient() {
    std::shared_ptr<PhoneLink> link;
    boost::asio::any_io_executor executor;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        link = std::move(client_);
        client_.reset();
        writeLock_.reset();
        executor = executor_;
    }
    if (!link) return true;
    boost::asio::dispatch(executor, [link] { link->shut(); });
    Log::mPrintlog("[FarawayDevice::destoryClient] " + getDeviceId() + " socket client destory ");
    return true;
}

std::shared_ptr<PhoneLink> FarawayDevice::getCommunicationChannel() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return client_;
}

int FarawayDevice::getClientId() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return clientId_;
}

void FarawayDevice::setClientId(int clientId) {
    std::lock_guard<std::mutex> lock(mutex_);
    clientId_ = clientId;
}

// initClient passes a timeout of 1 here.
bool FarawayDevice::pingAddress(SystemInfo& system, const std::string& ip, int timeout) {
    const bool ok = system.pingAddress(ip, timeout);
    Log::mPrintlog("[FarawayDevice::pingAddress] Ping " + ip + (ok ? " success" : " failed"));
    return ok;
}

}  // namespace kesu
