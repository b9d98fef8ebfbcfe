#include "client/vpn/stats_poller.h"

#include <thread>

#include "vpn_fixture.h"

namespace client::vpn::testing {
namespace {

TEST(StatsPoller, APollUnderWayWhenStoppedWritesNothing) {
    FakeProcessRunner fake;
    fake.set_service(ServiceState::running);
    fake.set_transfer({"k\t100\t50\n", "k\t900\t900\n"});
    GateRunner gate(fake);
    // Long enough that the second poll cannot slip in before the gate is armed.
    StatsPoller poller(gate, 300ms);
    poller.start(std::filesystem::path("/w/wg.exe"), "/w");
    for (int i = 0; i < 2000 && poller.stats().total_down == 0; ++i)
        std::this_thread::sleep_for(1ms);
    ASSERT_EQ(poller.stats().total_down, 100);

    gate.arm();
    gate.wait_entered();  // the next poll has read 900/900 and waits to write it
    poller.stop();
    poller.reset();
    gate.release();
    // A new start waits for the earlier poller to end; without wg.exe the new one runs nothing.
    poller.start(std::nullopt, "/w");
    EXPECT_EQ(poller.stats().total_down, 0);
    EXPECT_EQ(poller.stats().upload_speed, 0);
}

}  // namespace
}  // namespace client::vpn::testing
