/*
 * Pins how answers of sc turn into decisions: whether the service exists, whether it runs and
 * whose tunnel it is. The sc_says functions work on a finished answer alone and are fed by tables,
 * while the others start sc through a runner and are tested with a fake. Failures split in two:
 * the tunnel_service functions let them through, and is_tunnel_running answers false.
 */
#include "client/vpn/service_query.h"

#include "client/platform/system.h"

#include <gtest/gtest.h>

#include "support/fake_process_runner.h"

namespace client::vpn {
namespace {

using namespace std::chrono_literals;
using platform::ProcessResult;
using test_support::FakeProcessRunner;
using test_support::ServiceState;

TEST(ScQuery, MatchingRules) {
    // exists wants exit code 0 and the word state in either stream, unless the answer also says
    // the service is missing. running wants exit code 0 and the word running on standard output.
    // The two are judged apart: "STATE : 4 RUNNING (1060)" gives exists false but running true, so
    // do not derive one from the other.
    const struct {
        ProcessResult result;
        bool exists, running;
    } cases[] = {
        {{0, "SERVICE_NAME: x\r\n  STATE : 4  RUNNING\r\n", ""}, true, true},
        {{0, "  STATE : 1  STOPPED", ""}, true, false},
        {{0, "  STATE : 2  START_PENDING", ""}, true, false},
        {{0, "  STATE : 3  STOP_PENDING", ""}, true, false},
        {{0, "  State : 4  running", ""}, true, true},
        {{1060, "OpenService FAILED 1060:\r\nThe specified service does not exist", ""},
         false,
         false},
        // 1060 or "does not exist" anywhere, in any case, wins over exit code 0.
        {{0, "STATE : 4 RUNNING (1060)", ""}, false, true},
        {{0, "", "The Service DOES NOT EXIST; state"}, false, false},
        {{0, "no such word", ""}, false, false},
        {{0, "", "STATE : 4 RUNNING"}, true, false},  // running reads standard output only
        {{1, "STATE : 4 RUNNING", ""}, false, false},
    };
    for (const auto& c : cases) {
        // The rows have no names, so both streams are printed to show which one failed.
        EXPECT_EQ(sc_says_exists(c.result), c.exists) << c.result.out << "|" << c.result.err;
        EXPECT_EQ(sc_says_running(c.result), c.running) << c.result.out << "|" << c.result.err;
    }
}

TEST(ScQuery, AsksScOfTheSystemFolderWithTheRunningTimeOutOnly) {
    FakeProcessRunner runner;
    runner.set_service(ServiceState::stopped);
    // This query has no time limit, while tunnel_service_running uses 10 s unless told otherwise
    // and is_tunnel_running passes on the 3 s it is given.
    EXPECT_TRUE(tunnel_service_exists(runner));
    EXPECT_FALSE(tunnel_service_running(runner));
    runner.set_service(ServiceState::running);
    EXPECT_TRUE(is_tunnel_running(runner, 3s));
    const auto calls = runner.calls();
    ASSERT_EQ(calls.size(), 3u);
    for (const auto& call : calls)
        EXPECT_EQ(call.argv, (std::vector<std::string>{(platform::system_dir() / "sc.exe").string(),
                                                       "query", "WireGuardTunnel$Tarnvale"}));
    EXPECT_FALSE(calls[0].options.timeout);
    EXPECT_EQ(calls[1].options.timeout, 10s);
    EXPECT_EQ(calls[2].options.timeout, 3s);
}

TEST(ScQuery, FailuresOfTheRunningQuery) {
    FakeProcessRunner hung;
    hung.hang("sc");
    EXPECT_THROW(tunnel_service_running(hung), platform::ProcessTimeout);
    // With the same hung sc this returns false, so its false means "not known to run" and not
    // "stopped".
    EXPECT_FALSE(is_tunnel_running(hung));

    // An sc that cannot start is a different error from one that hangs; is_tunnel_running turns
    // both into false.
    FakeProcessRunner missing;
    missing.fail_start("sc");
    EXPECT_THROW(tunnel_service_exists(missing), platform::ProcessError);
    EXPECT_FALSE(is_tunnel_running(missing));
}

// Whose tunnel an sc qc answer shows, by the configuration file its command line names.
TEST(ScQuery, OwnerFromTheServiceCommandLine) {
    const std::string mine = R"(C:\Users\alice\.tarnvale\Tarnvale.conf)";
    // Builds a full qc answer around one command line. The service and display names also contain
    // the tunnel name, so a match on the name alone would call each of these tunnels ours.
    const auto qc = [](const std::string& binary) {
        return "[SC] QueryServiceConfig SUCCESS\r\n\r\nSERVICE_NAME: WireGuardTunnel$Tarnvale\r\n"
               "        BINARY_PATH_NAME   : " +
               binary + "\r\n        DISPLAY_NAME       : WireGuard Tunnel: Tarnvale\r\n";
    };
    // Ends in a blank, so that the configuration path can follow either quoted or bare.
    const std::string exe = R"("C:\Program Files\WireGuard\wireguard.exe" /tunnelservice )";
    // The whole path must match, apart from case, slash direction and quotes: adding .bak to our
    // path already makes it another's. A successful answer that names no configuration file counts
    // as ours, which lets the clean-up remove it, and the answer for a missing service gives none.
    const struct {
        const char* name;
        ProcessResult answer;
        TunnelOwner owner;
    } cases[] = {
        {"ours", {0, qc(exe + "\"" + mine + "\""), ""}, TunnelOwner::mine},
        {"ours in another case and with slashes",
         {0, qc(exe + R"("c:/users/ALICE/.tarnvale/tarnvale.conf")"), ""},
         TunnelOwner::mine},
        {"ours unquoted", {0, qc(exe + mine), ""}, TunnelOwner::mine},
        {"another account's",
         {0, qc(exe + R"("C:\Users\bob\.tarnvale\Tarnvale.conf")"), ""},
         TunnelOwner::other},
        {"a longer path that starts like ours",
         {0, qc(exe + "\"" + mine + ".bak\""), ""},
         TunnelOwner::other},
        {"not installed",
         {1060, "[SC] OpenService FAILED 1060:\r\n\r\nThe specified service does not exist", ""},
         TunnelOwner::none},
        {"an answer without a tunnel file",
         {0, qc(R"("C:\x\wireguard.exe")"), ""},
         TunnelOwner::mine},
    };
    for (const auto& c : cases) EXPECT_EQ(sc_says_owner(c.answer, mine), c.owner) << c.name;
}

}  // namespace
}  // namespace client::vpn
