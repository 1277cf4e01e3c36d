/*
 * Builds the network-namespace lab for each end-to-end test and the helpers the tests call against
 * it. LabTest::SetUp skips when namespaces are unavailable; otherwise it creates the lab with a PC
 * node and a phone node, the home and root folders, and a recorder HTTP server inside the PC node.
 * startService, writeAccount, installProgram and waitForLaunch all work on those members, so SetUp
 * must run first. Processes run through ServiceProcess in a chosen namespace, and bodiesIn turns
 * their printed lines back into JSON. CloudLabTest adds HTTP servers for the PC suite and the
 * connect center, plus a switch_host.ini that points the service at the center.
 */
#include "e2e/E2EFixture.h"

#include <filesystem>
#include <sstream>


namespace kesu::test {

using namespace std::chrono_literals;

std::unique_ptr<ServiceProcess> startSimulator(const std::string& ns, const std::vector<std::string>& args) {
    return std::make_unique<ServiceProcess>(std::string(KESU_TOOLS_DIR) + "/phone_simulator", args,
                                            std::map<std::string, std::string>{}, ns);
}

nlohmann::json control(const std::string& ns, const std::string& event, const nlohmann::json& args,
                       const std::string& host) {
    // The request is the length-prefixed form "<size>#<json>": a 30-character body goes out as
    // "30#" followed by the body.
    const std::string body = nlohmann::json{{"event", event}, {"args", args}}.dump();
    ServiceProcess curl("/usr/bin/curl",
                        {"-s", "-m", "60", "--data-binary", std::to_string(body.size()) + "#" + body, "-H",
                         "Content-Type: text/plain", "http://" + host + ":9197/"},
                        {}, ns);
    // The 70 s wait outlasts curl's own 60 s limit, so a stalled request ends inside curl and not
    // here.
    curl.waitExit(70s);
    const std::string out = curl.output();
    const auto hash = out.find('#');
    // Empty output from a failed or timed-out curl has no '#' and yields null. The prefix before
    // the '#' is not checked against the length.
    if (hash == std::string::npos) return nullptr;
    // Parsing without exceptions turns a malformed answer into a discarded value instead of
    // throwing.
    return nlohmann::json::parse(out.substr(hash + 1), nullptr, false);
}

void LabTest::SetUp() {
    std::string why;
    // GTEST_SKIP returns from SetUp, so a skipped test never reaches the lab members below.
    if (!NetNsLab::available(&why))
        GTEST_SKIP() << "*** NETWORK NAMESPACES UNAVAILABLE: " << why << " ***";
    lab = std::make_unique<NetNsLab>("e2e", true);
    pc = lab->addNode("pc", 1);
    phone = addPhone("phone", 2);
    ASSERT_TRUE(lab->ok()) << lab->error();
    std::filesystem::create_directories(home);
    std::filesystem::create_directories(root);
    // Built through runIn so the recorder binds inside the PC node, where the bundle programs'
    // curl calls reach its baseUrl.
    ASSERT_TRUE(NetNsLab::runIn(pc.ns, [&] { recorder = std::make_unique<StubPcSuite>(); }));
}

NetNsLab::Node LabTest::addPhone(const std::string& name, int host) {
    NetNsLab::Node node = lab->addNode(name, host);
    // EXPECT rather than ASSERT, because ASSERT only works in functions returning void. The node
    // is returned even after a failure.
    EXPECT_TRUE(lab->ok()) << lab->error();
    return node;
}

std::unique_ptr<ServiceProcess> LabTest::startService(const std::map<std::string, std::string>& env) {
    // The caller's map is copied and HOME and KESU_ROOT are then set, so any values the caller
    // gave for those two are replaced.
    auto all = env;
    all["HOME"] = home;
    all["KESU_ROOT"] = root;
    auto p = std::make_unique<ServiceProcess>(KESU_BINARY, std::vector<std::string>{}, all, pc.ns,
                                              ServiceProcess::Pids::own);
    // Started once the phone server listens: discovery and the account are up by then.
    EXPECT_TRUE(p->waitForOutput("[ConnectStatusGet] Server Socket is open", 20s)) << p->output();
    return p;
}

std::unique_ptr<StubPcSuite> LabTest::startPcSuite() {
    std::unique_ptr<StubPcSuite> stub;
    // The EXPECT does not stop the test, so the caller must still check the returned pointer.
    EXPECT_TRUE(NetNsLab::runIn(pc.ns, [&] { stub = std::make_unique<StubPcSuite>("0.0.0.0", 9199); }));
    return stub;
}

void LabTest::writeAccount(const std::string& openId, const std::string& phone, const std::string& token) {
    const std::string folder = home + "/Library/Application Support/pcsuite/DataBase";
    std::filesystem::create_directories(folder);
    // Written beside and renamed over, as a whole: the service never reads half a file.
    const std::string path = folder + "/Config.db", fresh = path + ".new";
    // A leftover file from an earlier write would make CREATE TABLE fail, so it is removed first.
    std::filesystem::remove(fresh);
    ServiceProcess sqlite("/usr/bin/sqlite3",
                          {fresh, "CREATE TABLE User (openid TEXT, phone TEXT, token TEXT);"
                                  "CREATE TABLE SoftwareSet (openid TEXT, configDir TEXT, storageDir TEXT);" +
                                      (openId.empty() ? std::string()
                                                      : "INSERT INTO User VALUES ('" + openId + "', '" + phone +
                                                            "', '" + token + "');")},
                          {});
    // On a nonzero exit the ASSERT returns from here, so Config.db is not replaced by a partial
    // file.
    ASSERT_EQ(sqlite.waitExit(10s), 0) << sqlite.output();
    std::filesystem::rename(fresh, path);
}

void LabTest::installProgram(const std::string& fixedPath, const std::string& name, const std::string& more) {
    // printf writes each argument followed by a NUL: arguments a and b become the body "a\0b\0",
    // which waitForLaunch splits back into its arguments.
    const std::string script = "#!/bin/sh\nprintf '%s\\0' \"$@\" | curl -s -m 5 --data-binary @- "
                               "-H 'Content-Type: application/octet-stream' " +
                               recorder->baseUrl() + "launched/" + name + "\n" + more + "\n";
    // The file goes under dir/root, the service's KESU_ROOT. Execute permission for owner and
    // group lets the service launch it.
    std::filesystem::permissions(dir.write("root" + fixedPath, script), std::filesystem::perms::owner_all |
                                 std::filesystem::perms::group_read | std::filesystem::perms::group_exec);
}

std::optional<std::vector<std::string>> LabTest::waitForLaunch(const std::string& name,
                                                               std::chrono::milliseconds timeout) {
    const auto launch =
        recorder->waitForRequest([&](const RecordedRequest& r) { return r.path == "/launched/" + name; }, timeout);
    if (!launch) return std::nullopt;
    std::vector<std::string> args;
    std::istringstream in(launch->body);
    // Splitting "a\0b\0" on NUL yields "a" and "b", then getline fails and the loop ends.
    for (std::string arg; std::getline(in, arg, '\0');) args.push_back(arg);
    return args;
}

std::vector<nlohmann::json> bodiesIn(const std::string& output, const std::string& marker) {
    std::vector<nlohmann::json> bodies;
    // Searching from at + 1 finds every marker, including one that begins inside the previous
    // match.
    for (auto at = output.find(marker); at != std::string::npos; at = output.find(marker, at + 1)) {
        const auto start = at + marker.size(), end = output.find('\n', start);
        // For output "M {\"a\":1}\nM {", one body is returned and the unfinished last line is left
        // for a later call.
        if (end == std::string::npos) break;
        bodies.push_back(nlohmann::json::parse(output.substr(start, end - start), nullptr, false));
    }
    return bodies;
}

std::vector<nlohmann::json> printedBodies(ServiceProcess& sim, const std::string& marker, std::size_t atLeast,
                                          std::chrono::milliseconds timeout) {
    // With atLeast 0 nothing is awaited. A time-out is not reported; the caller simply gets fewer
    // bodies.
    if (atLeast > 0)
        sim.waitForOutput([&](const std::string& out) { return bodiesIn(out, marker).size() >= atLeast; }, timeout);
    return bodiesIn(sim.output(), marker);
}

std::vector<nlohmann::json> receivedBodies(ServiceProcess& sim, std::size_t atLeast) {
    return printedBodies(sim, "SIM TCP_REQUEST ", atLeast);
}

void CloudLabTest::SetUp() {
    LabTest::SetUp();
    // A skip or fatal failure in LabTest::SetUp only returns from that call, so it is checked here
    // before more is built.
    if (IsSkipped() || HasFatalFailure()) return;
    pcsuite = startPcSuite();
    ASSERT_TRUE(pcsuite);
    pcsuite->setAnswer("/pcDeviceInfo", {200, R"({"code":"000000","data":{"deviceId":"PC-E2E","version":"1.0"}})"});
    pcsuite->setAnswer("/connectDevice", {200, R"({"code":"000000","data":{"code":0,"reason":"connected"}})"});
    ASSERT_TRUE(NetNsLab::runIn(pc.ns, [&] { center = std::make_unique<StubPcSuite>("0.0.0.0", 9300); }));
    center->setDefaultAnswer({200, R"({"code":0})"});
    dir.write("root/Library/Preferences/pcsuite/switch_host.ini", "[host]\nConnectionCenterHost=http://127.0.0.1:9300\n");
}

nlohmann::json CloudLabTest::listed(const NetNsLab::Node& node, const std::string& businessId,
                                    const std::string& reportTime) {
    using nlohmann::json;
    // For businessId "B1" this gives the name "Sim B1" and the deviceId "cloud-B1", with inet and
    // localInet both set to the node's address.
    return {{"userId", kOpenId},
            {"name", "Sim " + businessId},
            {"type", 1},
            {"model", "SIM-1"},
            {"reportTime", reportTime},
            {"deviceId", "cloud-" + businessId},
            {"bizInfo", {{"conn_base", {{"businessId", businessId}, {"cloudConnectionSupported", true}}}}},
            {"inets", json::array({{{"inet", node.ip}, {"localInet", node.ip}, {"netmark", "255.255.255.0"},
                                    {"ssid", "Home"}}})}};
}

void CloudLabTest::listPhones(const std::vector<nlohmann::json>& records) {
    // The records are wrapped as {"code":0,"data":[...]} and replace any earlier answer for that
    // path.
    center->setAnswer("/device/list", {200, nlohmann::json{{"code", 0}, {"data", nlohmann::json(records)}}.dump()});
}

std::unique_ptr<ServiceProcess> CloudLabTest::phoneSim(const NetNsLab::Node& node, const std::string& businessId,
                                                       const std::string& mode, std::vector<std::string> more) {
    std::vector<std::string> args{"--tcp-port", "10191", "--preconnect", mode,         "--id",
                                  businessId,   "--openid",  kOpenId,    "--duration", "90"};
    // Extra flags are appended after the fixed ones.
    args.insert(args.end(), more.begin(), more.end());
    auto sim = startSimulator(node.ns, args);
    EXPECT_TRUE(sim->waitForOutput("SIM READY", 5s)) << sim->output();
    return sim;
}

std::unique_ptr<ServiceProcess> CloudLabTest::startServiceGivenUpOn(const NetNsLab::Node& node,
                                                                    const std::string& businessId) {
    // The phone is listed before the service starts, so the list is already in place when the
    // service asks for it.
    listPhones({listed(node, businessId, "2026-12-06 10:00:00.000")});
    auto service = startService();
    writeAccount(kOpenId, "13912345678");
    EXPECT_TRUE(service->waitForOutput("add FARAWAYWLAN connect count, current count is: 2", 20s)) << service->output();
    return service;
}

}  // namespace kesu::test
