// Speed labels and usage reports while connected.
#include <QLabel>
#include <QTest>

#include "home_fixture.h"

namespace home_test {
namespace {

using client::ui::ActiveMode;

// Watches both ends of a usage report: the home screen's counters and what the service has summed
// up for the demo account.
class UsageTest : public HomeTest {
  protected:
    UsageTest() { start_service(); }  // before fast_options, which points at it
    void connect_to(const std::string& region, client::ui::HomeOptions options) {
        login();
        open_app(std::move(options));
        home().select_region(region);
        press_ring();
        settle();
    }
    // An account the service has no entry for yields an empty Usage, so tests can compare counts
    // before the first report.
    dev_service::Service::Usage usage() {
        const auto all = service->usage();
        const auto it = all.find(email);
        return it == all.end() ? dev_service::Service::Usage{} : it->second;
    }
    void wait_reports(int n) {
        ASSERT_TRUE(wait_for([&] { return usage().reports >= n; })) << n << " reports";
    }
    // The stats arrive some time after set_transfer, so a test waits here before a usage tick;
    // otherwise the tick would report the previous totals.
    void wait_totals(std::int64_t down) {
        ASSERT_TRUE(wait_for([&] { return home().core()->vpn.get_stats().total_down == down; }));
    }
};

TEST_F(UsageTest, FirstReportComesAfterTheIntervalWithSecondsCapped) {
    // The columns after the peer are bytes received, then bytes sent: 1000 down and 500 up.
    wireguard.set_transfer({"peer\t1000\t500\n"});
    auto options = fast_options();
    // Each tick counts as one second whatever its real length. Nominally 2 s / 5 ms gives 400
    // ticks before the first report, yet it may claim only 30 seconds.
    options.stats_interval = 5ms;
    // Far more than 30 ticks of 5 ms, even on a loaded machine (the Wine run).
    options.usage_interval = 2s;
    connect_to("mainland_2", options);
    ASSERT_EQ(home().active_mode(), ActiveMode::wireguard);
    EXPECT_EQ(usage().reports, 0) << "nothing before the first interval";
    wait_reports(1);
    const auto first = usage();
    EXPECT_EQ(first.online_seconds, 30) << "capped";
    EXPECT_EQ(first.bytes_down, 1000);
    EXPECT_EQ(first.bytes_up, 500);
    // The scripted totals never change, so the difference between two samples is zero.
    EXPECT_TRUE(wait_for([&] { return home().up_speed()->text() == "0.0 B/s"; }))
        << "speeds from the poller's second sample on";
}

TEST_F(UsageTest, SurplusSecondsCarryOverAndFallingTotalsReportNothing) {
    wireguard.set_transfer({"peer\t1000\t500\n"});
    connect_to("mainland_2", fast_options());  // ticks driven by hand below
    wait_totals(1000);
    ASSERT_EQ(home().session_seconds(), 1) << "start_stats ticks once at once";
    // With the tick from start_stats this makes 1 + 39 = 40 seconds.
    for (int i = 0; i < 39; ++i) home().tick();

    // The sums are the service's running totals after the step, not the size of one report; left
    // is what the screen still carries. In the second step 3000 - 1000 = 2000 bytes bring the sum
    // to 3000, and 10 + 5 = 15 seconds bring 30 to 45. In the last, 400 - 100 = 300 bytes give
    // 3300, because the fallen totals became the new baseline.
    struct Step {
        const char* transfer;
        std::int64_t total_down;
        int ticks_before;
        std::int64_t sum_up, sum_down, sum_seconds;
        int left;
    } steps[] = {
        {"peer\t1000\t500\n", 1000, 0, 500, 1000, 30, 10},  // 40 ticks: 30 now, 10 carried
        {"peer\t3000\t800\n", 3000, 5, 800, 3000, 45, 0},   // 10 + 5
        {"peer\t100\t50\n", 100, 0, 800, 3000, 45, 0},      // totals fell: a delta of 0
        {"peer\t400\t70\n", 400, 2, 820, 3300, 47, 0},      // from the lower totals on
    };
    int reports = 0;
    for (const Step& s : steps) {
        SCOPED_TRACE(s.transfer);
        wireguard.set_transfer({s.transfer});
        wait_totals(s.total_down);
        for (int i = 0; i < s.ticks_before; ++i) home().tick();
        home().usage_tick();
        // Every step must produce a report of its own, even the third, which adds neither bytes
        // nor seconds.
        wait_reports(++reports);
        const auto u = usage();
        EXPECT_EQ(u.bytes_up, s.sum_up);
        EXPECT_EQ(u.bytes_down, s.sum_down);
        EXPECT_EQ(u.online_seconds, s.sum_seconds);
        EXPECT_EQ(home().session_seconds(), s.left);
        EXPECT_TRUE(home().usage_job().isActive());
    }
}

TEST_F(UsageTest, ProxyConnectionsAreNeverReported) {
    auto options = fast_options();
    options.stats_interval = 5ms;
    options.usage_interval = 20ms;
    connect_to("overseas", options);
    ASSERT_EQ(home().active_mode(), ActiveMode::proxy) << notice().toStdString();
    EXPECT_TRUE(wait_for([&] { return !home().usage_job().isActive(); }))
        << "the usage tick stops at its first run";
    // Five usage intervals of 20 ms, long enough for a stray report to show up.
    QTest::qWait(100);
    EXPECT_EQ(usage().reports, 0);
    EXPECT_TRUE(home().stats_job().isActive()) << "the speed tick goes on";
}

}  // namespace
}  // namespace home_test
