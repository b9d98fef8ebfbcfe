/*
 * Drives the service control through a fake process runner, so the tests decide what sc,
 * PowerShell and WireGuard answer and then read back which processes were asked for. A call takes
 * one of two routes: directly, or through a PowerShell prompt when elevation is wanted and the
 * user is not an administrator. The fixture's admin flag and the files in wg_dir choose the route
 * and the working folder. Direct calls show up in calls(), while commands run behind a prompt are
 * read from elevated_lines(). The folder of WireGuard is remembered after a lookup, so the order
 * of lookup and call matters in several tests.
 */
#include "client/vpn/service_control.h"

#include "client/vpn/errors.h"
#include "vpn_fixture.h"

namespace client::vpn::testing {
namespace {

class ServiceControlTest : public VpnFixture {
  protected:
    // Built before the test body sets admin or adds WireGuard, so both have to be read at the time
    // of a call and not at construction.
    ServiceControl control{runner, options()};
};

TEST_F(ServiceControlTest, RunWgDirectlyInItsFolder) {
    add_wireguard();
    // No elevation is asked for here, so the call is direct although admin is not yet set. The
    // second call does ask for it, but an administrator already has it and no PowerShell appears.
    control.run_wg({"/installtunnelservice", "C:\\conf"});
    admin = true;
    control.run_wg({"/uninstalltunnelservice", "Tarnvale"}, true);
    const auto calls = runner.calls();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].argv,
              (std::vector<std::string>{wireguard_exe(), "/installtunnelservice", "C:\\conf"}));
    EXPECT_EQ(calls[0].options.cwd, wg_dir.string());
    EXPECT_EQ(calls[0].options.timeout, 120s);
    EXPECT_EQ(calls[1].argv,
              (std::vector<std::string>{wireguard_exe(), "/uninstalltunnelservice", "Tarnvale"}));
    // run_wg has done the lookup itself and kept the folder, so no separate resolve_wg is needed
    // before this.
    EXPECT_EQ(control.wg_dir(), wg_dir);
}

TEST_F(ServiceControlTest, RunWgElevatedGoesThroughOnePowerShellPrompt) {
    add_wireguard();
    runner.set_service(ServiceState::running);
    const auto result = control.run_wg({"/uninstalltunnelservice", "Tarnvale"}, true);
    EXPECT_EQ(result.exit_code, 0);
    const auto calls = runner.calls();
    // The control started a single process, PowerShell. The uninstall it carries is recorded
    // apart, in elevated_lines().
    ASSERT_EQ(calls.size(), 1u);
    ASSERT_EQ(calls[0].argv.size(), 4u);
    EXPECT_EQ(std::vector<std::string>(calls[0].argv.begin(), calls[0].argv.begin() + 3),
              (std::vector<std::string>{powershell_exe(), "-NoProfile", "-Command"}));
    // The script carries its arguments as single-quoted values; the third, index 2, is the folder
    // the elevated program starts in.
    EXPECT_EQ(FakeProcessRunner::single_quoted_values(calls[0].argv[3])[2], wg_dir.string());
    // The elevated route has 60 s, half of the 120 s a direct run gets.
    EXPECT_EQ(calls[0].options.timeout, 60s);
    EXPECT_EQ(runner.elevated_lines(),
              std::vector<std::string>{wireguard_exe() + " /uninstalltunnelservice Tarnvale"});
    EXPECT_EQ(runner.service(), ServiceState::absent);
}

TEST_F(ServiceControlTest, RunWgWithoutWireguard) {
    // A try block rather than EXPECT_THROW, because the text shown to the user is checked as well
    // as the type. FAIL() returns from the test when nothing was thrown.
    try {
        control.run_wg({"/uninstalltunnelservice", "Tarnvale"});
        FAIL() << "no error";
    } catch (const WireGuardNotFound& e) {
        EXPECT_STREQ(e.what(), "未找到内置 WireGuard");
    }
    // The error comes before any process is started, and a failed lookup leaves both the program
    // and its folder empty.
    EXPECT_TRUE(runner.calls().empty());
    EXPECT_FALSE(control.resolve_wg());
    EXPECT_FALSE(control.wg_dir());
}

TEST_F(ServiceControlTest, RunElevatedPassesTheExitCodeAndThrowsOnADeclinedPrompt) {
    runner.set_service(ServiceState::stopped);
    // Stopping a service that is already stopped makes sc end with 1062. The code travels back
    // through the prompt as a result, not as an exception, so the caller has to look at it.
    EXPECT_EQ(control
                  .run_elevated(
                      {"C:\\Windows\\System32\\sc.exe", "stop", "WireGuardTunnel$Tarnvale"}, "C:\\")
                  .exit_code,
              1062);
    runner.set_decline_prompts(true);
    try {
        control.run_elevated({"x.exe"}, "C:\\");
        FAIL() << "no error";
    } catch (const ElevationDeclined& e) {
        EXPECT_STREQ(e.what(), "需要管理员权限才能建立 VPN 连接，请在弹窗中点击「是」");
    }
    // Prompts are still being declined, yet a PowerShell that hangs surfaces as a ProcessTimeout.
    // Callers can tell a refusal from a prompt left unanswered.
    runner.hang("powershell");
    EXPECT_THROW(control.run_elevated({"x.exe"}, "C:\\"), platform::ProcessTimeout);
}

TEST_F(ServiceControlTest, RunScNamesTheSystemProgramAndFallsBackToTheSystemFolder) {
    runner.set_service(ServiceState::running);
    // No lookup has happened and the user is no administrator, so this goes through a prompt and
    // starts in the system folder.
    control.run_sc("stop");
    add_wireguard();
    // The lookup supplies the folder that the delete below runs in; sc itself is still named by
    // its full system path.
    control.resolve_wg();
    admin = true;
    control.run_sc("delete");
    const auto calls = runner.calls();
    ASSERT_EQ(calls.size(), 2u);
    // One line, not two: the delete ran directly once admin was set.
    EXPECT_EQ(runner.elevated_lines(),
              std::vector<std::string>{sc_exe() + " stop WireGuardTunnel$Tarnvale"});
    EXPECT_EQ(FakeProcessRunner::single_quoted_values(calls[0].argv[3])[2],
              std::filesystem::path("C:\\Windows\\System32").string());
    EXPECT_EQ(calls[1].argv,
              (std::vector<std::string>{sc_exe(), "delete", "WireGuardTunnel$Tarnvale"}));
    EXPECT_EQ(calls[1].options.cwd, wg_dir.string());
    // A direct sc call has no time limit, unlike run_wg with its 120 s.
    EXPECT_FALSE(calls[1].options.timeout);
    EXPECT_EQ(runner.service(), ServiceState::absent);
}

TEST_F(ServiceControlTest, ForceCleanupWithoutAServiceAsksOnce) {
    add_wireguard();
    control.force_cleanup();
    // The first query already answers that there is no service, so neither an uninstall, a wait
    // nor a prompt follows.
    EXPECT_EQ(runner.command_lines(), std::vector<std::string>{sc_query()});
    EXPECT_TRUE(sleeps.empty());
}

// UAC prompts a removal costs: one elevated step does the uninstall and the sc rounds, and a
// declined prompt is not asked again; an administrator sees none.
TEST_F(ServiceControlTest, ForceCleanupPromptsPerPath) {
    // after is the service state expected at the end. A declined prompt leaves it running, and
    // force_cleanup still returns without an exception, so a caller learns the outcome by asking
    // for the service again.
    const struct {
        const char* name;
        bool admin, wireguard, decline;
        int prompts;
        ServiceState after;
    } cases[] = {
        {"standard user accepts", false, true, false, 1, ServiceState::absent},
        {"standard user declines", false, true, true, 1, ServiceState::running},
        {"standard user without WireGuard accepts", false, false, false, 1, ServiceState::absent},
        {"standard user without WireGuard declines", false, false, true, 1, ServiceState::running},
        {"administrator", true, true, false, 0, ServiceState::absent},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new fake for each case, because prompts() and the recorded lines add up over its
        // lifetime.
        FakeProcessRunner fresh;
        admin = c.admin;
        // The folder on disk outlives a case. Without emptying it, the cases without WireGuard
        // would find the program left by the ones before.
        std::filesystem::remove_all(wg_dir);
        std::filesystem::create_directories(wg_dir);
        if (c.wireguard) add_wireguard();
        fresh.set_service(ServiceState::running);
        fresh.set_decline_prompts(c.decline);
        // The fake has its own idea of elevation, which must agree with the admin flag the control
        // reads.
        fresh.set_elevated(c.admin);
        auto opts = options();
        ServiceControl own(fresh, opts);
        EXPECT_NO_THROW(own.force_cleanup());
        EXPECT_EQ(fresh.prompts(), c.prompts);
        EXPECT_EQ(fresh.service(), c.after);
        if (!c.admin && !c.decline) {
            const auto elevated = fresh.elevated_lines();
            ASSERT_FALSE(elevated.empty());
            // The first elevated line is PowerShell itself, so index 1 is the first command it
            // runs: the uninstall when WireGuard is there, something else when it is not. The size
            // test comes first to keep the index in range.
            EXPECT_EQ(elevated.size() > 1 &&
                          elevated[1] == wireguard_exe() + " /uninstalltunnelservice Tarnvale",
                      c.wireguard);
        }
    }
}

TEST_F(ServiceControlTest, ForceCleanupWithoutWireguardUsesSc) {
    admin = true;
    runner.set_service(ServiceState::running);
    // One round is enough here: after the existence and owner questions it queries before stop and
    // before delete, and a last query finds the service gone, which ends the loop.
    control.force_cleanup();
    EXPECT_EQ(
        runner.command_lines(),
        (std::vector<std::string>{sc_query(), sc_exe() + " qc WireGuardTunnel$Tarnvale", sc_query(),
                                  sc_exe() + " stop WireGuardTunnel$Tarnvale", sc_query(),
                                  sc_exe() + " delete WireGuardTunnel$Tarnvale", sc_query()}));
    EXPECT_EQ(runner.service(), ServiceState::absent);
}

TEST_F(ServiceControlTest, ForceCleanupGivesUpQuietlyAfterThreeRounds) {
    admin = true;
    runner.set_service(ServiceState::running);
    // The service survives both stop and delete, so the loop can end only by its limit of three
    // rounds.
    runner.set_removable(false);
    EXPECT_NO_THROW(control.force_cleanup());
    EXPECT_EQ(runner.count("sc"), 2 + 3 * 4);  // query, qc, then query, stop, query, delete
    // Six pauses over three rounds; the tests record them instead of waiting.
    EXPECT_EQ(sleeps.size(), 6u);
}

TEST_F(ServiceControlTest, ForceCleanupPassesOnAnUnstartableSc) {
    // A declined prompt is swallowed by force_cleanup, but an sc that cannot be started is not.
    // VpnManager's cleanup_stale_tunnel catches this case for its callers.
    runner.fail_start("sc");
    EXPECT_THROW(control.force_cleanup(), platform::ProcessError);
}

TEST_F(ServiceControlTest, WgShowNeedsWgExeBesideWireguard) {
    runner.set_elevated(true);
    runner.set_service(ServiceState::running);
    // The blanks in front and the empty lines behind are there to be trimmed; the tab between key
    // and time has to survive, since it separates the fields.
    runner.set_handshakes("  key\t1700000000\n\n");
    add_wireguard();
    EXPECT_EQ(control.wg_show({"latest-handshakes"}), "");  // no lookup yet: does not search
    EXPECT_TRUE(runner.calls().empty());
    control.resolve_wg();
    EXPECT_EQ(control.wg_show({"latest-handshakes"}), "key\t1700000000");
    const auto calls = runner.calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].argv,
              (std::vector<std::string>{wg_exe(), "show", "Tarnvale", "latest-handshakes"}));
    EXPECT_EQ(calls[0].options.cwd, wg_dir.string());
    EXPECT_FALSE(calls[0].options.timeout);
    EXPECT_EQ(calls[0].options.encoding, platform::OutputEncoding::utf8);

    // The folder is still remembered, but wg.exe is looked for at each call. With it gone the
    // answer is an empty string and the count of processes stays at one.
    std::filesystem::remove(wg_dir / "wg.exe");
    EXPECT_EQ(control.wg_show({"transfer"}), "");
    EXPECT_EQ(runner.calls().size(), 1u);
}

}  // namespace
}  // namespace client::vpn::testing
