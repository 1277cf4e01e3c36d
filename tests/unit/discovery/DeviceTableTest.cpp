// The device table: the strict 30-second expiry on the monotonic clock (wall-clock steps change
// nothing), the bound with eviction of the oldest entry, concurrent use. What its change signal
// carries is checked through its listener, the LAN reporter (DeviceReportsTest).

#include <future>

#include "DiscoveryFixture.h"

namespace kesu {
namespace {

using namespace std::chrono_literals;

std::vector<std::string> ids(const std::vector<SsdpDevicePtr>& devices) {
    std::vector<std::string> out;
    for (const auto& d : devices) out.push_back(d->deviceId);
    return out;
}

using DeviceTableTest = test::DiscoveryTest;

// Expiry is strictly after 30 s on the monotonic clock: wall-clock steps (-1 h, +2 h) keep a
// phone announcing every 5 s and expire a silent one; the record keeps the wall-clock time.
TEST_F(DeviceTableTest, WallClockStepsNeitherExpireLiveDevicesNorKeepSilentOnes) {
    hear("live");
    hear("gone");
    for (int round = 1; round <= 6; ++round) {  // 30 s: "gone" is exactly at its expiry
        advance(5);
        if (round == 2) stepWallClock(-3600);
        if (round == 4) stepWallClock(+7200);
        hear("live");
        EXPECT_TRUE(table.sweep().empty()) << "round " << round;
    }
    EXPECT_TRUE(table.lookup("676f6e65"));
    advance(0.001);
    EXPECT_EQ(Json::parse(table.queryAll())["data"].size(), 1u);  // the query sweeps first
    EXPECT_FALSE(table.lookup("676f6e65"));
    const SsdpDevicePtr live = table.lookup("6c697665");
    ASSERT_TRUE(live);
    EXPECT_DOUBLE_EQ(live->lastUpdate, kStart + 3600 + 30);  // shown as the wall clock read it
}

TEST_F(DeviceTableTest, BoundEvictsTheOldest) {
    DeviceTable small(loop, 4, 30.0, clock);
    auto store = [&](const std::string& id) {
        auto d = std::make_shared<SsdpDevice>();
        d->deviceId = id;
        return small.store(d);
    };
    for (const std::string id : {"d0", "d1", "d2", "d3"}) {
        store(id);
        clock.advance(1s);
    }
    store("d0");  // d1 is now the one heard longest ago
    EXPECT_TRUE(store("d2").removed.empty());  // a present key never evicts
    EXPECT_EQ(ids(store("n").removed), std::vector<std::string>{"d1"});
    EXPECT_EQ(small.size(), 4u);

    // More distinct ids churn the table without growing it and log once (the bound under any
    // input is fuzzed).
    store("m");
    EXPECT_EQ(small.size(), 4u);
    const std::string log = test::todaysLog();
    const std::string line = "[SsdpSafemap::insert] device table full (4 devices)";
    EXPECT_NE(log.find(line), std::string::npos);
    EXPECT_EQ(log.find(line, log.find(line) + 1), std::string::npos);
}

// Writers, the sweep and readers at once; run under TSan. The bound holds throughout.
TEST_F(DeviceTableTest, ConcurrentUse) {
    DeviceTable shared(loop, 32, 30.0, clock);
    std::vector<std::future<void>> users;
    for (int t = 0; t < 3; ++t)
        users.push_back(std::async(std::launch::async, [&, t] {
            for (int i = 0; i < 400; ++i) hear(std::to_string(t) + "-" + std::to_string(i % 50), "10.0.0.1", shared);
        }));
    for (int i = 0; i < 200; ++i) {
        clock.advance(1s);
        shared.queryAll();
        EXPECT_LE(shared.size(), 32u);
    }
    for (auto& u : users) u.get();
}

}  // namespace
}  // namespace kesu
