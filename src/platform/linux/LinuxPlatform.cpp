/*
 * Implements Platform for Linux. It reads sysfs, /proc and configuration files directly, and where
 * no file answers it runs system tools with LC_ALL=C under the configured time-out. Network
 * adapters come from a fresh walk of the sysfs net class on each call, which classifies every link
 * as Wi-Fi, physical wired, virtual wired or other; the Wi-Fi, power and VPN queries all start
 * from that walk. Each Tool caches its location and its last failure, so polled queries stay
 * silent for a retry period after a failure while actions the user asked for always run. The roots
 * of sysfs and proc and the paths of the configuration files come from Config.
 */
#include "platform/linux/LinuxPlatform.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <net/if_arp.h>
#include <netinet/in.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>

#include "core/Config.h"
#include "core/Process.h"
#include "core/Text.h"
#include "platform/linux/LogindMonitor.h"

namespace kesu {

namespace fs = std::filesystem;

namespace {

using SteadyClock = std::chrono::steady_clock;

// ---- Small file helpers ----------------------------------------------------------------------

// A small file's whole text (sysfs attributes, /proc entries, configuration files).
std::optional<std::string> readSmallFile(const std::string& path, std::size_t limit = 1 << 20) {
    // Binary mode leaves the bytes unchanged; a file that cannot be opened gives nullopt.
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::string text;
    char buffer[4096];
    // The limit is checked before each 4096-byte block, so the text can end up to 4095 bytes past
    // it; gcount keeps the short last block, whose read sets failbit.
    while (text.size() < limit && in.read(buffer, sizeof buffer).gcount() > 0)
        text.append(buffer, static_cast<std::size_t>(in.gcount()));
    // eof and fail are normal after the last short read; only bad() marks the file unreadable.
    if (in.bad()) return std::nullopt;
    return text;
}

// A missing or unreadable file gives the empty text.
std::string readTrimmed(const std::string& path) { return text::trim(readSmallFile(path).value_or("")); }

bool exists(const std::string& path) {
    // The error_code overload makes an unreadable path give false instead of throwing.
    std::error_code ec;
    return fs::exists(path, ec);
}

// The value of `key` in a "KEY=value" file, with shell-style quotes removed.
std::optional<std::string> keyValue(const std::string& content, const std::string& key) {
    std::istringstream lines(content);
    for (std::string line; std::getline(lines, line);) {
        line = text::trim(line);
        // The key must open the line and be followed directly by '=', so "KEY = v" does not match;
        // the first matching line wins.
        if (line.rfind(key + "=", 0) != 0) continue;
        std::string value = line.substr(key.size() + 1);
        // Quotes are stripped only when both ends carry the same quote character. Inside double
        // quotes a backslash is dropped and the next character is kept, so "a\"b" gives a"b; in
        // single quotes backslashes stay.
        if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front()) {
            const char quote = value.front();
            value = value.substr(1, value.size() - 2);
            if (quote == '"') {
                std::string unescaped;
                for (std::size_t i = 0; i < value.size(); ++i) {
                    if (value[i] == '\\' && i + 1 < value.size()) ++i;
                    unescaped.push_back(value[i]);
                }
                value = unescaped;
            }
        }
        return value;
    }
    return std::nullopt;
}

std::string lowerAscii(std::string s) {
    // The unsigned char cast keeps tolower defined for bytes above 127.
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return s;
}

// Turns "\xNN" escapes (as `iw` prints non-printable SSID bytes) back into bytes.
std::string unescapeHexBytes(const std::string& s) {
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
        // An escape needs all four characters (backslash, x and two hex digits), so "\x20" becomes
        // one space byte while "\xZ1" or a trailing "\x2" is copied as it stands.
        if (s[i] == '\\' && i + 3 < s.size() && s[i + 1] == 'x' && std::isxdigit(static_cast<unsigned char>(s[i + 2])) &&
            std::isxdigit(static_cast<unsigned char>(s[i + 3]))) {
            out.push_back(static_cast<char>(std::stoi(s.substr(i + 2, 2), nullptr, 16)));
            i += 3;
        } else {
            out.push_back(s[i]);
        }
    }
    return out;
}

// ---- System tools ----------------------------------------------------------------------------

// One external program. Its location is looked up once per retry period, and a query that
// fails (time-out, or a non-zero exit where only success answers) keeps it silent for that
// period, so that callers polling every few seconds never spawn a program that cannot answer.
class Tool {
public:
    // `config` (which outlives the tool) gives the run's time-out and the silent period.
    Tool(std::string name, const Config& config) : name_(std::move(name)), config_(config) {}

    // The program is looked up again at most once per retry period, and a missing program stays
    // missing for that period.
    bool installed() {
        std::lock_guard<std::mutex> guard(lock_);
        return locateLocked().has_value();
    }

    // Standard output of a successful run (exit status 0), else nullopt.
    std::optional<std::string> run(const std::vector<std::string>& args) {
        // In this mode a non-zero exit counts as a failure and silences the tool.
        auto result = invoke(args, Mode::SuccessOnly);
        if (!result || result->exitStatus != 0) return std::nullopt;
        return std::move(result->output);
    }

    // The exit status of a query whose status is its answer; nullopt when it cannot answer.
    std::optional<int> status(const std::vector<std::string>& args) {
        // Here a non-zero exit is an answer, not a failure; only a time-out or a failed start
        // silences the tool.
        const auto result = invoke(args, Mode::AnyStatus);
        if (!result) return std::nullopt;
        return result->exitStatus;
    }

    // Runs an action the user asked for (never silenced); true when it exited with 0.
    bool act(const std::vector<std::string>& args) {
        // Action mode skips the silence check and never records a failure.
        const auto result = invoke(args, Mode::Action);
        return result && result->exitStatus == 0;
    }

private:
    enum class Mode { SuccessOnly, AnyStatus, Action };

    std::optional<process::RunResult> invoke(const std::vector<std::string>& args, Mode mode) {
        std::optional<std::string> path;
        {
            std::lock_guard<std::mutex> guard(lock_);
            // A failure within the retry period answers nullopt without starting the program.
            if (mode != Mode::Action && failedAt_ &&
                SteadyClock::now() - *failedAt_ < config_.platformToolRetry)
                return std::nullopt;
            path = locateLocked();
            // The lock is released before the run, so a run that lasts up to the time-out does not
            // hold the lock.
            if (!path) return std::nullopt;
        }
        // LC_ALL=C keeps the output untranslated, so markers such as "SSID: " parse.
        auto result = process::run(*path, args, config_.platformCommandTimeout, {"LC_ALL=C"});
        const bool failed = !result || result->timedOut || (mode == Mode::SuccessOnly && result->exitStatus != 0);
        if (mode != Mode::Action) {
            std::lock_guard<std::mutex> guard(lock_);
            // A success clears the failure, so the next failure starts a fresh silent period.
            if (failed) failedAt_ = SteadyClock::now();
            else failedAt_.reset();
        }
        // A time-out gives nullopt in every mode, including actions.
        if (!result || result->timedOut) return std::nullopt;
        return result;
    }

    std::optional<std::string> locateLocked() {
        const auto now = SteadyClock::now();
        // Refreshing after the retry period finds a program installed later; a failed lookup is
        // cached as nullopt until then.
        if (!lookedUpAt_ || now - *lookedUpAt_ >= config_.platformToolRetry) {
            path_ = process::findProgram(name_);
            lookedUpAt_ = now;
        }
        return path_;
    }

    std::string name_;
    const Config& config_;
    std::mutex lock_;
    std::optional<std::string> path_;
    std::optional<SteadyClock::time_point> lookedUpAt_;
    std::optional<SteadyClock::time_point> failedAt_;
};

// ---- Network links from sysfs --------------------------------------------------------------

enum class LinkKind { Wifi, WiredPhysical, WiredVirtual, Other };

// index and flags stay 0 when their sysfs files cannot be parsed.
struct Link {
    std::string name;
    int index = 0;
    unsigned flags = 0;
    LinkKind kind = LinkKind::Other;
    std::string hwAddress;
};

std::string netClassDir(const std::string& sysfs) { return sysfs + "/class/net"; }

// Wi-Fi is tested first, by the wireless or phy80211 entries or by DEVTYPE=wlan, before the link
// type is read.
LinkKind classify(const std::string& dir, const std::string& name) {
    const std::string devType = keyValue(readSmallFile(dir + "/uevent").value_or(""), "DEVTYPE").value_or("");
    if (exists(dir + "/wireless") || exists(dir + "/phy80211") || devType == "wlan") return LinkKind::Wifi;

    int type = -1;
    try {
        // A missing or non-numeric type file makes the link Other.
        type = std::stoi(readTrimmed(dir + "/type"));
    } catch (...) {
        return LinkKind::Other;
    }
    if (type != ARPHRD_ETHER) return LinkKind::Other;  // loopback, IP tunnels, ...
    // Bridges, bonds, VLANs, VXLANs and the like carry a DEVTYPE; tap devices have tun_flags;
    // ifb and dummy devices never carry traffic of their own.
    if (!devType.empty() || exists(dir + "/bridge") || exists(dir + "/tun_flags")) return LinkKind::Other;
    if (name.rfind("ifb", 0) == 0 || name.rfind("dummy", 0) == 0) return LinkKind::Other;
    // Links with a device entry are backed by hardware; the remaining plain Ethernet-type links
    // are virtual.
    return exists(dir + "/device") ? LinkKind::WiredPhysical : LinkKind::WiredVirtual;
}

std::vector<Link> readLinks(const std::string& sysfs) {
    std::vector<Link> links;
    std::error_code ec;
    const std::string base = netClassDir(sysfs);
    // An error opening or stepping the directory ends the walk; the links read so far are kept.
    for (fs::directory_iterator it(base, ec), end; !ec && it != end; it.increment(ec)) {
        Link link;
        link.name = it->path().filename().string();
        const std::string dir = base + "/" + link.name;
        try {
            link.index = std::stoi(readTrimmed(dir + "/ifindex"));
            // Flags are hexadecimal with a 0x prefix, which base 16 accepts: "0x1003" has the
            // IFF_UP bit set.
            link.flags = static_cast<unsigned>(std::stoul(readTrimmed(dir + "/flags"), nullptr, 16));
        } catch (...) {
            // The link vanished while being read, or is not a link: left with defaults.
        }
        link.kind = classify(dir, link.name);
        link.hwAddress = lowerAscii(readTrimmed(dir + "/address"));
        // An all-zero address such as 00:00:00:00:00:00, or an empty file, leaves no hardware
        // address.
        if (link.hwAddress.find_first_not_of("0:") == std::string::npos) link.hwAddress.clear();
        links.push_back(std::move(link));
    }
    // Sorting by ifindex gives a stable order; the name breaks ties, such as links whose index
    // stayed 0.
    std::sort(links.begin(), links.end(), [](const Link& a, const Link& b) {
        return a.index != b.index ? a.index < b.index : a.name < b.name;
    });
    return links;
}

// The adapters as the service knows them: every Wi-Fi link, and as "Ethernet" the physical
// wired links or, on a machine without any (a container or VM), the virtual wired ones.
std::vector<NetworkService> adapters(const std::string& sysfs) {
    const std::vector<Link> links = readLinks(sysfs);
    // Computed before the loop, so virtual wired links are reported only when no physical one
    // exists: eth0 (physical) with veth1 (virtual) reports only eth0.
    const bool anyPhysical = std::any_of(links.begin(), links.end(),
                                         [](const Link& l) { return l.kind == LinkKind::WiredPhysical; });
    std::vector<NetworkService> services;
    for (const Link& link : links) {
        if (link.kind == LinkKind::Wifi) {
            services.push_back({"Wi-Fi", link.name, link.hwAddress});
        } else if (link.kind == LinkKind::WiredPhysical ||
                   (link.kind == LinkKind::WiredVirtual && !anyPhysical)) {
            services.push_back({"Ethernet", link.name, link.hwAddress});
        }
    }
    return services;
}

// The first Wi-Fi link in index order is the one every Wi-Fi query uses.
std::optional<std::string> defaultWifiInterface(const std::string& sysfs) {
    for (const NetworkService& service : adapters(sysfs))
        if (service.displayName == "Wi-Fi") return service.bsdName;
    return std::nullopt;
}

bool linkIsUp(const std::string& sysfs, const std::string& name) {
    try {
        // A missing link or unreadable flags count as down.
        return (std::stoul(readTrimmed(netClassDir(sysfs) + "/" + name + "/flags"), nullptr, 16) & IFF_UP) != 0;
    } catch (...) {
        return false;
    }
}

// Whether any Wi-Fi radio is blocked by a soft or hard kill switch.
bool wifiRadioBlocked(const std::string& sysfs) {
    std::error_code ec;
    const std::string base = sysfs + "/class/rfkill";
    for (fs::directory_iterator it(base, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string dir = it->path().string();
        // Only wlan switches count; Bluetooth and other radios are skipped.
        if (readTrimmed(dir + "/type") != "wlan") continue;
        // Any single blocked Wi-Fi radio makes the answer true.
        if (readTrimmed(dir + "/soft") == "1" || readTrimmed(dir + "/hard") == "1") return true;
    }
    return false;
}

// nmcli's terse output escapes ':' and '\' with a backslash.
std::vector<std::string> splitTerse(const std::string& line) {
    // Starts with one empty field, so an empty line gives one field. "yes:wlan0:My\:Net" gives
    // yes, wlan0 and My:Net.
    std::vector<std::string> fields(1);
    for (std::size_t i = 0; i < line.size(); ++i) {
        if (line[i] == '\\' && i + 1 < line.size()) {
            fields.back().push_back(line[++i]);
        } else if (line[i] == ':') {
            fields.emplace_back();
        } else {
            fields.back().push_back(line[i]);
        }
    }
    return fields;
}

// The directory exists only when the system was booted with systemd.
bool systemdRunning() { return exists("/run/systemd/system"); }

bool hasGraphicalDisplay() {
    const char* x = std::getenv("DISPLAY");
    const char* wayland = std::getenv("WAYLAND_DISPLAY");
    return (x != nullptr && *x != '\0') || (wayland != nullptr && *wayland != '\0');
}

// ---- The platform ----------------------------------------------------------------------------

class LinuxPlatform final : public Platform {
public:
    explicit LinuxPlatform(const Config& config) : config_(config) {}

    // sysfs is walked again on every call, so adapters that appear or vanish are seen at once.
    std::vector<NetworkService> networkServices() override { return adapters(config_.sysfsRoot); }

    std::optional<std::vector<InterfaceAddress>> interfaceAddresses() override {
        ifaddrs* list = nullptr;
        // A failure gives nullopt, which is distinct from an empty list of addresses.
        if (::getifaddrs(&list) != 0) return std::nullopt;
        std::vector<InterfaceAddress> result;
        for (const ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
            // Only IPv4 entries count; entries without an address are skipped.
            if (entry->ifa_addr == nullptr || entry->ifa_addr->sa_family != AF_INET || entry->ifa_name == nullptr)
                continue;
            InterfaceAddress address;
            address.name = entry->ifa_name;
            address.ip = dotted(entry->ifa_addr);
            // Without an IPv4 netmask the field keeps its default.
            if (entry->ifa_netmask != nullptr && entry->ifa_netmask->sa_family == AF_INET)
                address.netmask = dotted(entry->ifa_netmask);
            address.up = (entry->ifa_flags & IFF_UP) != 0;
            result.push_back(std::move(address));
        }
        ::freeifaddrs(list);
        return result;
    }

    std::string localizedHostName() override {
        // PRETTY_HOSTNAME from the machine-info file comes first; an empty or non-UTF-8 value
        // falls back to the kernel host name.
        if (auto content = readSmallFile(config_.machineInfoFile)) {
            const std::string pretty = text::trim(keyValue(*content, "PRETTY_HOSTNAME").value_or(""));
            if (!pretty.empty() && text::isValidUtf8(pretty)) return pretty;
        }
        char name[HOST_NAME_MAX + 1] = {};
        // Passing size - 1 into a zeroed buffer leaves a terminator even when the name is
        // truncated.
        if (::gethostname(name, sizeof name - 1) != 0) return "";
        const std::string host = name;
        return text::isValidUtf8(host) ? host : "";
    }

    std::string wifiSsid() override {
        const auto interface = defaultWifiInterface(config_.sysfsRoot);
        if (!interface) return "";
        std::string ssid;
        // nmcli is used only when iw is not installed; when iw is installed but fails, the SSID is
        // empty.
        if (iw_.installed()) {
            if (auto out = iw_.run({"dev", *interface, "link"})) {
                std::istringstream lines(*out);
                for (std::string line; std::getline(lines, line);) {
                    const std::string t = text::trim(line);
                    // Lines are trimmed first because iw indents them with a tab.
                    if (t.rfind("SSID: ", 0) == 0) {
                        ssid = unescapeHexBytes(t.substr(6));
                        break;
                    }
                }
            }
        } else if (auto out = nmcli_.run({"-t", "-f", "ACTIVE,DEVICE,SSID", "device", "wifi", "list",
                                           "--rescan", "no", "ifname", *interface})) {
            std::istringstream lines(*out);
            for (std::string line; std::getline(lines, line);) {
                const auto fields = splitTerse(line);
                if (fields.size() >= 3 && fields[0] == "yes") {
                    ssid = fields[2];
                    break;
                }
            }
        }
        // An SSID is any 32 bytes; only a text that can travel in JSON is reported.
        return text::isValidUtf8(ssid) ? ssid : "";
    }

    bool wifiPowerOn() override {
        const auto interface = defaultWifiInterface(config_.sysfsRoot);
        if (!interface) return false;
        // Both conditions are needed: no Wi-Fi radio blocked, and the first Wi-Fi link up.
        return !wifiRadioBlocked(config_.sysfsRoot) && linkIsUp(config_.sysfsRoot, *interface);
    }

    bool switchWifiOn(std::string& error) override {
        const auto interface = defaultWifiInterface(config_.sysfsRoot);
        if (!interface) {
            error = "no Wi-Fi interface";
            return false;
        }
        // nmcli is tried first; when it fails, its message is kept and rfkill is tried next.
        if (nmcli_.installed()) {
            if (nmcli_.act({"radio", "wifi", "on"})) return true;
            error = "nmcli radio wifi on failed";
        }
        if (rfkill_.installed()) {
            if (rfkill_.act({"unblock", "wifi"})) {
                // Unblocking can leave the link down, so it is brought up with ip; that result is
                // not checked.
                if (!linkIsUp(config_.sysfsRoot, *interface) && ip_.installed())
                    ip_.act({"link", "set", *interface, "up"});
                return true;
            }
            error = "rfkill unblock wifi failed";
        }
        // Only when neither tool is installed; otherwise the last failing tool's message stays.
        if (error.empty()) error = "no tool to switch Wi-Fi on (nmcli or rfkill)";
        return false;
    }

    std::vector<std::string> vpnScopedInterfaces() override {
        // Matched as prefixes of up links only: tun0, wg0 and ppp0 match, wlan0 does not.
        static const std::vector<std::string> prefixes{"tun", "tap", "ppp", "ipsec", "wg"};
        std::vector<std::string> names;
        for (const Link& link : readLinks(config_.sysfsRoot)) {
            if ((link.flags & IFF_UP) == 0) continue;
            for (const std::string& prefix : prefixes) {
                if (link.name.rfind(prefix, 0) == 0) {
                    names.push_back(link.name);
                    break;
                }
            }
        }
        return names;
    }

    std::optional<std::string> firewallGlobalState() override {
        // ufw keeps its switch in a configuration file anyone may read.
        std::optional<bool> ufw;
        // ENABLED=yes or no, in any case; any other value leaves ufw unknown.
        if (auto conf = readSmallFile(config_.ufwConfigFile)) {
            const std::string enabled = lowerAscii(text::trim(keyValue(*conf, "ENABLED").value_or("")));
            if (enabled == "yes") ufw = true;
            if (enabled == "no") ufw = false;
        }
        // firewalld answers "running" with exit status 0, "not running" with another one.
        std::optional<bool> firewalld;
        // firewalld is asked only when ufw is not on, so an explicit ufw "no" still consults it.
        if (ufw != true && firewallCmd_.installed()) {
            if (const auto status = firewallCmd_.status({"--state"})) firewalld = (*status == 0);
        }
        // "1" when either is on; "0" when at least one is known off and neither is on, as with ufw
        // "no" and no firewall-cmd; otherwise unknown.
        if (ufw == true || firewalld == true) return std::string("1");
        if (ufw || firewalld) return std::string("0");
        return std::nullopt;
    }

    std::optional<bool> screenLocked() override {
        // Without systemd or loginctl the lock state is unknown.
        if (!systemdRunning() || !loginctl_.installed()) return std::nullopt;
        const auto session = userSession();
        if (!session) return std::nullopt;
        // LockedHint answers yes or no; any other text is unknown.
        const auto out = loginctl_.run({"show-session", *session, "-p", "LockedHint", "--value"});
        if (!out) return std::nullopt;
        const std::string value = text::trim(*out);
        if (value == "yes") return true;
        if (value == "no") return false;
        return std::nullopt;
    }

    std::unique_ptr<LoginMonitor> loginMonitor(EventLoop& loop) override {
        return makeLogindMonitor(loop, config_.loginCallTimeout);
    }

    std::vector<std::string> runningApplicationNames() override {
        std::vector<std::string> names;
        std::error_code ec;
        const std::string base = config_.procRoot;
        for (fs::directory_iterator it(base, ec), end; !ec && it != end; it.increment(ec)) {
            const std::string pid = it->path().filename().string();
            // Only all-digit names under proc are processes.
            if (pid.empty() || pid.find_first_not_of("0123456789") != std::string::npos) continue;
            const std::string name = processName(base + "/" + pid);
            if (!name.empty()) names.push_back(name);
        }
        return names;
    }

    std::optional<std::string> processList() override {
        // Runs without the Tool silencing, so every call starts ps.
        const auto result = process::run("ps", {"-A"}, config_.platformCommandTimeout, {"LC_ALL=C"});
        if (!result || result->timedOut || result->exitStatus != 0) return std::nullopt;
        return result->output;
    }

    std::string hardwareModel() override {
        const std::string& sys = config_.sysfsRoot;
        std::string model = readTrimmed(sys + "/class/dmi/id/product_name");
        if (model.empty()) {
            model = readSmallFile(sys + "/firmware/devicetree/base/model").value_or("");
            // The devicetree model is NUL-terminated, so it is cut at the first NUL; DMI's product
            // name is preferred.
            model = text::trim(model.substr(0, model.find('\0')));
        }
        return text::isValidUtf8(model) ? model : "";
    }

    std::optional<std::string> cpuVendor() override {
        // A larger limit, since machines with many CPUs repeat each block per CPU.
        const auto cpuinfo = readSmallFile(config_.procRoot + "/cpuinfo", 4 << 20);
        if (!cpuinfo) return std::nullopt;
        std::istringstream lines(*cpuinfo);
        for (std::string line; std::getline(lines, line);) {
            const auto colon = line.find(':');
            // The first non-empty vendor_id wins; a cpuinfo without one gives nullopt.
            if (colon == std::string::npos || text::trim(line.substr(0, colon)) != "vendor_id") continue;
            const std::string vendor = text::trim(line.substr(colon + 1));
            if (!vendor.empty()) return vendor;
        }
        return std::nullopt;
    }

    bool openNetworkSettings() override {
        // Without an X or Wayland display no panel can be shown, so nothing is tried.
        if (!hasGraphicalDisplay()) return false;
        // The desktop's own network panel when one is installed, else the desktop's handler.
        static const std::vector<std::pair<std::string, std::vector<std::string>>> panels{
            {"gnome-control-center", {"network"}},
            {"systemsettings", {"kcm_networkmanagement"}},
            {"nm-connection-editor", {}},
        };
        for (const auto& [program, args] : panels) {
            // The first installed panel that starts wins; when a start fails, the next panel is
            // tried.
            if (!process::findProgram(program)) continue;
            std::string error;
            if (process::spawnDetached(program, args, error)) return true;
        }
        // In Action mode, so this fallback is never silenced by earlier failures.
        return xdgOpen_.act({"settings://network"});
    }

    bool ping(const std::string& ipv4, std::chrono::seconds timeout) override {
        // At least one second (0 becomes 1), and the same value bounds both ping's wait and the
        // run.
        const auto seconds = std::max<long long>(timeout.count(), 1);
        const auto result = process::run("ping", {"-n", "-c", "1", "-W", std::to_string(seconds), ipv4},
                                         std::chrono::seconds(seconds), {"LC_ALL=C"});
        // Answered within the time-out: ping ended by itself and saw the reply.
        return result && !result->timedOut && result->exitStatus == 0;
    }

private:
    static std::string dotted(const sockaddr* address) {
        char text[INET_ADDRSTRLEN] = {};
        // Called only for AF_INET addresses, so the cast matches the real type.
        const auto* in = reinterpret_cast<const sockaddr_in*>(address);
        if (::inet_ntop(AF_INET, &in->sin_addr, text, sizeof text) == nullptr) return "";
        return text;
    }

    // The base name of a process's program: from its executable, else (another user's
    // process, unreadable) from argv[0]. Kernel threads have neither and give the empty text.
    static std::string processName(const std::string& dir) {
        std::error_code ec;
        // Reading exe needs permission; for other users' processes it fails and argv[0] is used
        // instead.
        std::string exe = fs::read_symlink(dir + "/exe", ec).string();
        if (!ec && !exe.empty()) {
            static const std::string deleted = " (deleted)";
            // The kernel appends " (deleted)" once the binary is replaced; "/usr/bin/app
            // (deleted)" gives app.
            if (exe.size() > deleted.size() && exe.compare(exe.size() - deleted.size(), deleted.size(), deleted) == 0)
                exe.resize(exe.size() - deleted.size());
            return fs::path(exe).filename().string();
        }
        const auto cmdline = readSmallFile(dir + "/cmdline", 64 << 10);
        if (!cmdline || cmdline->empty()) return "";
        // cmdline separates arguments with NUL: "/usr/bin/python3\0x.py" gives python3.
        const std::string argv0 = cmdline->substr(0, cmdline->find('\0'));
        return fs::path(argv0).filename().string();
    }

    // The login session of this user, as logind names it.
    std::optional<std::string> userSession() {
        // XDG_SESSION_ID comes first; otherwise logind's Display session for this uid is asked.
        if (const char* id = std::getenv("XDG_SESSION_ID"); id != nullptr && *id != '\0') return std::string(id);
        const auto out = loginctl_.run({"show-user", std::to_string(::getuid()), "-p", "Display", "--value"});
        if (!out) return std::nullopt;
        const std::string session = text::trim(*out);
        if (session.empty()) return std::nullopt;
        return session;
    }

    const Config& config_;
    // These members follow config_, so config_ is already initialised when they receive it.
    Tool iw_{"iw", config_};
    Tool nmcli_{"nmcli", config_};
    Tool rfkill_{"rfkill", config_};
    Tool ip_{"ip", config_};
    Tool firewallCmd_{"firewall-cmd", config_};
    Tool loginctl_{"loginctl", config_};
    Tool xdgOpen_{"xdg-open", config_};

};

}  // namespace

// The class lives in an anonymous namespace, so this factory is the only way to create it.
std::unique_ptr<Platform> makeLinuxPlatform(const Config& config) { return std::make_unique<LinuxPlatform>(config); }

}  // namespace kesu
