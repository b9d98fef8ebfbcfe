#include "client/connect/traffic_rate.h"

#include <gtest/gtest.h>

#include <optional>

namespace {

using client::proxy::Traffic;
using client::proxy::TrafficRate;
using namespace std::chrono_literals;

// Connections that end hand their bytes to the totals; live ones count as they go.
TEST(Traffic, TotalsSpanLiveAndEndedConnections) {
    Traffic traffic;
    std::optional<Traffic::Connection> first(&traffic), second(&traffic), third(&traffic);
    first->up.add(10);
    second->down.add(200);
    third->up.add(3000);
    third->down.add(4);
    second.reset();  // from the middle of the list
    EXPECT_EQ(traffic.totals().up, 3010u);
    EXPECT_EQ(traffic.totals().down, 204u);
    third.reset();
    first->up.add(5);
    first.reset();
    EXPECT_EQ(traffic.totals().up, 3015u);
    EXPECT_EQ(traffic.totals().down, 204u);

    Traffic::Connection uncounted(nullptr);  // a relay run without a proxy's counters
    uncounted.up.add(1);
}

TEST(TrafficRate, SpeedsBetweenSamples) {
    const TrafficRate::Clock::time_point t0{};
    struct Step {
        std::chrono::milliseconds at;  // since the connection came up
        std::uint64_t add_up, add_down;
        std::int64_t up_speed, down_speed;
    } steps[] = {
        {1000ms, 500, 2000, 500, 2000},  {2000ms, 0, 0, 0, 0},  // quiet second
        {2200ms, 100, 100, 0, 0},                               // too soon: the last speeds again
        {2500ms, 0, 0, 200, 200},                               // 100 bytes over half a second
        {4500ms, 4000, 1000, 2000, 500},  // a late tick is spread over its real span
    };
    Traffic traffic;
    TrafficRate rate(0.5);
    EXPECT_EQ(rate.read(t0).total_up, 0) << "following nothing";
    Traffic::Connection conn(&traffic);
    conn.up.add(7);  // before the connection came up (the local probe): in the totals only
    rate.follow(std::shared_ptr<const Traffic>(&traffic, [](const Traffic*) {}), t0);
    std::int64_t up = 7, down = 0;
    for (const auto& s : steps) {
        conn.up.add(s.add_up);
        conn.down.add(s.add_down);
        up += s.add_up;
        down += s.add_down;
        const auto stats = rate.read(t0 + s.at);
        EXPECT_EQ(stats.upload_speed, s.up_speed) << s.at.count();
        EXPECT_EQ(stats.download_speed, s.down_speed) << s.at.count();
        EXPECT_EQ(stats.total_up, up) << s.at.count();
        EXPECT_EQ(stats.total_down, down) << s.at.count();
    }
    rate.follow(nullptr, t0);
    EXPECT_EQ(rate.read(t0 + 10s).total_up, 0);
}

}  // namespace
