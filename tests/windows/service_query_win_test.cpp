#include <gtest/gtest.h>

#include <chrono>

#include "client/platform/process_runner.h"
#include "client/vpn/service_query.h"

namespace client::vpn {
namespace {

using namespace std::chrono_literals;

// The real sc.exe, read by the same rules as the tunnel service. Windows prints error 1060
// for a missing service; Wine prints nothing and exits with 1: both read as absent.
TEST(ServiceQueryWin, RealScAnswersReadByTheExistenceRules) {
    auto runner = platform::make_process_runner();

    const auto missing = runner->run({"sc", "query", "PeloraNoSuchService"});
    EXPECT_NE(missing.exit_code, 0);
    EXPECT_FALSE(sc_says_exists(missing)) << missing.out << missing.err;
    EXPECT_FALSE(sc_says_running(missing));

    // The event log service runs on every Windows, and under Wine.
    const auto eventlog = runner->run({"sc", "query", "eventlog"});
    EXPECT_TRUE(sc_says_exists(eventlog)) << eventlog.out << eventlog.err;
    EXPECT_TRUE(sc_says_running(eventlog)) << eventlog.out;

    // No tunnel is installed on a test machine.
    EXPECT_FALSE(tunnel_service_exists(*runner));
    EXPECT_FALSE(tunnel_service_running(*runner, 10s));
    EXPECT_FALSE(is_tunnel_running(*runner, 10s));
}

}  // namespace
}  // namespace client::vpn
