/*
 * Takes the manager through connect, verification, polling, disconnect and start-up clean-up
 * against a fake runner. A connect writes the configuration file, looks for WireGuard, asks whose
 * tunnel is there, then adopts a working one or installs, directly or in one elevated script. It
 * succeeds once the tunnel is verified, and a poller thread then fills the statistics until
 * disconnect. The fixture's admin, counters and config_dir feed options(), so they are set before
 * a manager is built. Tests with tables give each case its own fake and manager, because both keep
 * state.
 */
#include "client/vpn/vpn_manager.h"

#include <algorithm>
#include <cctype>

#include <functional>
#include <thread>

#include <gmock/gmock.h>

#include "vpn_fixture.h"

#ifdef _WIN32
// A constant instead of an #ifdef around the check, so the permission code is compiled on each
// platform even where it is skipped.
constexpr bool ON_WINDOWS = true;
#else
constexpr bool ON_WINDOWS = false;
#endif

namespace client::vpn::testing {
namespace {

// Compared byte for byte with the file on disk, including the last line break.
constexpr const char* CONFIG =
    "[Interface]\nPrivateKey = secret\n[Peer]\nEndpoint = 1.2.3.4:51820\n";
// These texts are compared whole with the error the user sees, so a change of wording in the
// manager has to be repeated here.
constexpr const char* TEXT_NOT_FOUND =
    "未找到 WireGuard 组件，无法建立 VPN 隧道。请重新安装PeloraVPN，或安装官方 WireGuard "
    "客户端后重试。";
constexpr const char* TEXT_NOT_CREATED = "VPN 隧道服务未能成功创建，请确认已授权管理员权限";
constexpr const char* TEXT_HANDSHAKE =
    "WireGuard 握手超时（UDP 51820 可能被网络拦截）。请换手机热点或检查防火墙后重试；"
    "若电脑已无法上网，请在管理员 PowerShell 执行：sc.exe stop 'WireGuardTunnel$Tarnvale'; "
    "sc.exe delete 'WireGuardTunnel$Tarnvale'";
// Follows a connection error of the elevated script. The same failure of a direct install, as an
// administrator, comes without it.
constexpr const char* SCRIPT_HINT =
    "。若持续失败，请检查本机网络是否拦截 UDP 51820，或换手机热点后再试";
// A key, a tab and a time in seconds. The time lies more than two years before the fixture's NOW
// and is still accepted; a time of 0 is not, as the verify table shows.
constexpr const char* HANDSHAKE = "xTIBA5rboUvnH4htodjb6e697QjLERt1NAB4mZqp8Dg=\t1700000000\n";

// Waits for something the poller thread does: up to 2000 looks with at least 1 ms between them, so
// about two seconds or more before it gives up, and one last look after the final sleep.
bool eventually(const std::function<bool()>& condition) {
    for (int i = 0; i < 2000; ++i) {
        if (condition()) return true;
        std::this_thread::sleep_for(1ms);
    }
    return condition();
}

// Binary mode keeps Windows from turning line ends into others, which would hide a difference. A
// file that cannot be opened reads as an empty string.
std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

class VpnManagerTest : public VpnFixture {
  protected:
    // WireGuard is present from the start; the test that needs it missing removes the folder
    // again.
    VpnManagerTest() { add_wireguard(); }
    // Searches the fixture's own runner. A test that uses a fresh fake has to search that one's
    // lines itself.
    bool ran(std::string_view part) const {
        for (const auto& line : runner.command_lines())
            if (line.find(part) != std::string::npos) return true;
        return false;
    }
};

TEST_F(VpnManagerTest, ConnectFailures) {
    // Rows with admin true install directly, the others through the elevated script, and the same
    // fault may read differently on the two routes. setup prepares the fake before the manager
    // exists.
    const struct {
        const char* name;
        bool admin;
        std::function<void(FakeProcessRunner&)> setup;
        std::string error;
    } cases[] = {
        {"installer error text", true,
         [](auto& r) {
             // Standard error wins over standard output and is trimmed: "  boom \n" becomes
             // "boom".
             r.set_install({1, "ignored", "  boom \n"});
         },
         "WireGuard 连接失败: boom"},
        {"installer output text", true,
         [](auto& r) {
             // A standard error of blanks counts as empty after trimming, so standard output
             // supplies the text.
             r.set_install({1, " out text \n", " "});
         },
         "WireGuard 连接失败: out text"},
        {"installer silent", true,
         [](auto& r) {
             // With nothing in either stream a general phrase takes the place of the text, which
             // is why the message repeats itself.
             r.set_install({1, "", ""});
         },
         "WireGuard 连接失败: 连接失败"},
        {"no service after install", true,
         [](auto& r) {
             // The installer reports success but leaves no service. The exit code alone is not
             // trusted; the service is asked for.
             r.set_install({0, "", ""}, ServiceState::absent);
         },
         TEXT_NOT_CREATED},
        {"service never runs", true,
         [](auto& r) {
             // Here the service exists but stays stopped, so the checks run out and the message is
             // about the handshake, not about a missing service.
             r.set_install({0, "", ""}, ServiceState::stopped);
         },
         TEXT_HANDSHAKE},
        {"script time-out", false, [](auto& r) { r.hang("powershell"); },
         "WireGuard 连接超时，请确认已点击 UAC 授权弹窗"},
        {"prompt declined", false, [](auto& r) { r.set_decline_prompts(true); },
         "需要管理员权限才能建立 VPN 连接，请在弹窗中点击「是」"},
        {"script checks ran out", false,
         [](auto& r) {
             // The elevated script itself ends with 1 and says nothing, so the general phrase and
             // the hint are all there is.
             r.set_script({1, "", ""});
         },
         std::string("WireGuard 连接失败: 连接失败") + SCRIPT_HINT},
        {"installer failed in script", false,
         [](auto& r) {
             r.set_script({5, "out", " err "});
         },
         std::string("WireGuard 连接失败: err") + SCRIPT_HINT},
        {"not running after script", false,
         [](auto& r) {
             // The script reports success, yet the manager asks sc again on its own and does not
             // accept a stopped service.
             r.set_script({0, "", ""}, ServiceState::stopped);
         },
         TEXT_NOT_CREATED},
        {"installer fails in the elevated step", false,
         [](auto& r) {
             // The installer's own "no" does not reach the user: what it prints inside the
             // elevated step is not handed back, so the general phrase appears.
             r.set_install({1603, "", "no"});
         },
         std::string("WireGuard 连接失败: 连接失败") + SCRIPT_HINT},
        {"service never runs in the elevated step", false,
         [](auto& r) {
             // The same fault as in the direct case above, but the checks run inside the script,
             // whose failure gives the general phrase and the hint instead of the handshake text.
             r.set_install({0, "", ""}, ServiceState::stopped);
         },
         std::string("WireGuard 连接失败: 连接失败") + SCRIPT_HINT},
        {"prompt answered after the time-out", false, [](auto& r) { r.set_answer_late(true); },
         "WireGuard 连接超时，请确认已点击 UAC 授权弹窗"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeProcessRunner fresh;
        c.setup(fresh);
        fresh.set_elevated(c.admin);
        admin = c.admin;
        auto o = options();
        VpnManager manager(fresh, o);
        const auto result = manager.connect(CONFIG);
        EXPECT_FALSE(result.success);
        EXPECT_EQ(result.error, c.error);
        // mode is filled in on success alone, so it must be empty here.
        EXPECT_EQ(result.mode, "");
        EXPECT_FALSE(manager.connected());
        // The clean-up rule: a service that did not come up is removed.
        EXPECT_EQ(fresh.service(), ServiceState::absent);
    }
}

TEST_F(VpnManagerTest, GuardedErrorsBecomeTheirText) {
    admin = true;
    // The time-out is an exception in the runner. connect catches it and returns its text as the
    // error, so the caller sees a result like any other failure.
    runner.hang("wireguard");
    VpnManager manager(runner, options());
    EXPECT_EQ(manager.connect(CONFIG).error, wireguard_exe() + ": timed out");
}

TEST_F(VpnManagerTest, WithoutWireguardNothingRuns) {
    std::filesystem::remove_all(wg_dir);
    VpnManager manager(runner, options());
    const auto result = manager.connect(CONFIG);
    EXPECT_FALSE(result.success);
    EXPECT_EQ(result.error, TEXT_NOT_FOUND);
    EXPECT_TRUE(runner.calls().empty());
    // The configuration is written before WireGuard is looked for, so the file is there even
    // though nothing was run.
    EXPECT_EQ(read_file(config_dir / "Tarnvale.conf"), CONFIG);
}

TEST_F(VpnManagerTest, ElevatedConnect) {
    admin = true;
    runner.set_handshakes(HANDSHAKE);
    VpnManager manager(runner, options());
    const auto result = manager.connect(CONFIG);
    EXPECT_TRUE(result.success);
    EXPECT_EQ(result.mode, "wireguard");
    EXPECT_TRUE(manager.connected());
    const auto conf = (config_dir / "Tarnvale.conf").string();
    const auto lines = runner.command_lines();
    // At least seven and not exactly: the poller thread is already running and may have added its
    // own commands. The comparison below stops after the seventh for the same reason.
    ASSERT_GE(lines.size(), 7u);
    // Whose tunnel first; once installed it starts only on demand, never at boot.
    EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.begin() + 7),
              (std::vector<std::string>{sc_exe() + " qc WireGuardTunnel$Tarnvale", sc_query(),
                                        wireguard_exe() + " /installtunnelservice " + conf,
                                        sc_exe() + " config WireGuardTunnel$Tarnvale start= demand",
                                        sc_query(), sc_query(),
                                        wg_exe() + " show Tarnvale latest-handshakes"}));
    EXPECT_EQ(runner.start_type(), "demand");
    EXPECT_EQ(runner.prompts(), 0);
    manager.disconnect();
}

TEST_F(VpnManagerTest, NotElevatedConnectChecksTheHandshakeInsideItsOnePrompt) {
    // A profile folder with a space, as C:\Users\John Smith.
    config_dir = root / "John Smith" / ".tarnvale";
    // The handshake is visible to the elevated wg.exe alone, so a success within one prompt means
    // that the script did the checking.
    runner.set_handshakes(HANDSHAKE);
    VpnManager manager(runner, options());
    EXPECT_TRUE(manager.connect(CONFIG).success);
    EXPECT_EQ(runner.prompts(), 1);
    const auto calls = runner.calls();
    ASSERT_GE(calls.size(), 4u);
    // The two calls before this one ask for the owner and the state, neither of which needs a
    // prompt.
    EXPECT_EQ(calls[2].argv[0], powershell_exe());
    // Shorter than the 60 s of a plain elevated run.
    EXPECT_EQ(calls[2].options.timeout, 45s);
    const auto conf = (config_dir / "Tarnvale.conf").string();
    // The elevated PowerShell installs with the path as one argument, then asks sc and wg.exe:
    // one running answer and a handshake are enough, which only an elevated wg.exe shows.
    const auto elevated = runner.elevated_lines();
    // PowerShell itself and the four commands it runs. A path broken at the blank in the folder
    // name would show in the install line.
    ASSERT_EQ(elevated.size(), 5u);
    EXPECT_THAT(elevated[0],
                ::testing::StartsWith(powershell_exe() + " -NoProfile -EncodedCommand "));
    // The start on demand is set in the same elevated step: no second prompt.
    EXPECT_EQ(
        std::vector<std::string>(elevated.begin() + 1, elevated.end()),
        (std::vector<std::string>{wireguard_exe() + " /installtunnelservice " + conf,
                                  sc_exe() + " config WireGuardTunnel$Tarnvale start= demand",
                                  sc_query(), wg_exe() + " show Tarnvale latest-handshakes"}));
    EXPECT_EQ(runner.start_type(), "demand");
    // The checks end 3 s before the 45 s time-out of NOW.
    EXPECT_THAT(runner.last_script(), ::testing::HasSubstr(";$end=1767225642000;"));
    // Back outside the prompt, the manager confirms the result with its own query, which needs no
    // elevation.
    EXPECT_EQ(calls[3].argv,
              (std::vector<std::string>{sc_exe(), "query", "WireGuardTunnel$Tarnvale"}));
    manager.disconnect();
}

TEST_F(VpnManagerTest, LateAnswerToThePromptInstallsNothing) {
    // The prompt is accepted after connect has given up. A tunnel installed then would be one that
    // this manager neither polls nor takes down.
    runner.set_answer_late(true);
    VpnManager manager(runner, options());
    EXPECT_EQ(manager.connect(CONFIG).error, "WireGuard 连接超时，请确认已点击 UAC 授权弹窗");
    EXPECT_EQ(runner.service(), ServiceState::absent);
    // No run of wireguard at all, which also rules out a tunnel that was installed and then
    // removed again.
    EXPECT_EQ(runner.count("wireguard"), 0);
}

TEST_F(VpnManagerTest, RunningServiceThatWorksIsKept) {
    std::filesystem::create_directories(config_dir);
    // The old text is of another length on purpose: remains of it would show if the file were not
    // cut. The temporary stream closes at the end of this statement, so the text is on disk before
    // connect starts.
    std::ofstream(config_dir / "Tarnvale.conf") << "old and longer than the new text";
    runner.set_service(ServiceState::running);
    runner.set_handshakes(HANDSHAKE);
    VpnManager manager(runner, options());
    EXPECT_TRUE(manager.connect(CONFIG).success);
    // A running tunnel of ours that passes the checks is adopted without an install or a prompt,
    // but its configuration file is still replaced by the new text.
    EXPECT_FALSE(ran("/installtunnelservice"));
    EXPECT_EQ(runner.prompts(), 0);
    EXPECT_EQ(read_file(config_dir / "Tarnvale.conf"), CONFIG);
    manager.disconnect();
}

// One tunnel name serves every Windows account of the PC: the configuration file the service
// names tells whose it is. Another account's tunnel is neither adopted nor removed, at connect,
// disconnect or start-up.
TEST_F(VpnManagerTest, TunnelOwnerDecidesAdoptAndRemove) {
    const auto mine = (config_dir / "Tarnvale.conf").string();
    std::string shouting = mine;  // Windows compares paths without regard to case or slashes
    // The parameter is unsigned because toupper is undefined for negative values, which a plain
    // char can hold for bytes outside ASCII.
    std::transform(shouting.begin(), shouting.end(), shouting.begin(),
                   [](unsigned char c) { return c == '/' ? '\\' : std::toupper(c); });
    // installs says whether connect runs the installer. Neither of our own tunnels is installed
    // again; another account's makes connect fail with a text of its own.
    const struct {
        const char* name;
        std::optional<std::string> owner;  // none: no service installed
        bool installs, success;
        const char* error;
        ServiceState after_disconnect;
    } cases[] = {
        {"none", std::nullopt, true, true, "", ServiceState::absent},
        {"mine", mine, false, true, "", ServiceState::absent},
        {"mine, spelt as Windows may", shouting, false, true, "", ServiceState::absent},
        {"another account's", std::string("C:\\Users\\bob\\.tarnvale\\Tarnvale.conf"), false, false,
         "另一个 Windows 账户正在使用 VPN 连接，请先在该账户中断开", ServiceState::running},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeProcessRunner fresh;
        admin = true;
        auto opts = options();
        fresh.set_elevated(true);
        if (c.owner) {
            fresh.set_service(ServiceState::running);
            // The path that the fake's qc answer will name as the service's configuration file.
            fresh.set_owner_config(*c.owner);
        }
        fresh.set_handshakes(HANDSHAKE);
        // Another account's tunnel is running on this PC, yet the answer for this user is no:
        // running alone is not enough, the owner counts too.
        VpnManager manager(fresh, opts);
        // The home screen's question: is this user connected?
        EXPECT_EQ(manager.is_tunnel_running(), c.owner && c.success);
        manager.cleanup_stale_tunnel();  // at start-up: removes only a tunnel of ours
        EXPECT_EQ(fresh.service(),
                  c.owner && !c.success ? ServiceState::running : ServiceState::absent);
        if (c.owner) {
            // The clean-up has just removed a tunnel of ours, so it is put back; otherwise connect
            // would find nothing to adopt and would install.
            fresh.set_service(ServiceState::running);  // ours again, for the connect
            fresh.set_owner_config(*c.owner);
        }
        const auto result = manager.connect(CONFIG);
        EXPECT_EQ(result.success, c.success);
        EXPECT_EQ(result.error, c.error);
        const auto lines = fresh.command_lines();
        EXPECT_EQ(std::any_of(lines.begin(), lines.end(),
                              [](const std::string& l) {
                                  return l.find("/installtunnelservice") != std::string::npos;
                              }),
                  c.installs);
        // For another account's tunnel connect has failed, so there is nothing of ours to end and
        // the service must still be running afterwards.
        manager.disconnect();
        EXPECT_EQ(fresh.service(), c.after_disconnect);
    }
}

TEST_F(VpnManagerTest, RunningServiceThatFailsIsReplaced) {
    admin = true;
    runner.set_service(ServiceState::stopped);
    // Running when first asked, then never again during the eight checks and the last look.
    std::vector<ServiceState> answers{ServiceState::running};
    // Ten answers in all: 1 running for the first question, then 9 stopped for the eight checks
    // and the last look. With fewer, a later query would fall through to the real state of the
    // fake.
    answers.resize(10, ServiceState::stopped);
    runner.queue_service(answers);
    runner.set_handshakes(HANDSHAKE);
    VpnManager manager(runner, options());
    EXPECT_TRUE(manager.connect(CONFIG).success);
    const auto lines = runner.command_lines();
    // Gives the index of the first line containing part, or the number of lines when there is
    // none.
    const auto at = [&](std::string_view part) {
        return std::find_if(
                   lines.begin(), lines.end(),
                   [&](const std::string& l) { return l.find(part) != std::string::npos; }) -
               lines.begin();
    };
    EXPECT_LT(at("/uninstalltunnelservice"), at("/installtunnelservice"));
    // A missing install would get the index past the end and still pass the comparison above, so
    // its presence is checked separately.
    EXPECT_LT(at("/installtunnelservice"), static_cast<long>(lines.size()));
    manager.disconnect();
}

TEST_F(VpnManagerTest, FailedConnectLeavesARunningServiceAlone) {
    admin = true;
    runner.set_service(ServiceState::running);
    // One queued answer hides the running service from the first query. connect therefore tries to
    // install, fails, and then meets a service that is up.
    runner.queue_service({ServiceState::absent});
    runner.set_install({1, "", "exists already"});
    VpnManager manager(runner, options());
    EXPECT_EQ(manager.connect(CONFIG).error, "WireGuard 连接失败: exists already");
    // The clean-up after a failed connect spares a service that runs: it removes what did not come
    // up, not what somebody already uses.
    EXPECT_EQ(runner.service(), ServiceState::running);
    EXPECT_FALSE(ran("uninstall"));
    // The blanks on both sides pick out the sc verb and avoid a match inside a longer word.
    EXPECT_FALSE(ran(" stop "));
}

TEST_F(VpnManagerTest, ConfigFileIsExactAndOwnerOnly) {
    // A declined prompt ends connect early. The file must be complete and closed to others by
    // then, since it is written first.
    runner.set_decline_prompts(true);
    VpnManager manager(runner, options());
    manager.connect(CONFIG);
    EXPECT_EQ(manager.config_path(), config_dir / "Tarnvale.conf");
    EXPECT_EQ(read_file(manager.config_path()), CONFIG);
    // Mode bits mean nothing on Windows; its owner-only access list is checked there.
    if (!ON_WINDOWS) {
        const auto perms = std::filesystem::status(manager.config_path()).permissions();
        // The mask drops special bits such as set-group-id and leaves the nine access bits, which
        // must be exactly 0600.
        EXPECT_EQ(perms & std::filesystem::perms::all,
                  std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    }
}

TEST_F(VpnManagerTest, UnwritableConfigIsThrownBeforeAnythingRuns) {
    // A plain file stands where a parent folder is needed, so the folder cannot be created.
    std::ofstream(root / "blocker") << "x";
    config_dir = root / "blocker" / ".tarnvale";
    VpnManager manager(runner, options());
    // Unlike a time-out of the installer, this failure leaves connect as an exception. Callers
    // must be ready for both forms.
    EXPECT_THROW(manager.connect(CONFIG), std::filesystem::filesystem_error);
    EXPECT_TRUE(runner.calls().empty());
}

TEST_F(VpnManagerTest, VerifyAcceptsTrafficAbove200AtAnEarlyCheck) {
    // Traffic must exceed 200 in one direction: 201/0 passes but 200/200 does not, so the two
    // directions are not added up. A handshake is enough without traffic, unless its time is 0.
    const struct {
        std::string handshakes, transfer;
        bool accepted;
    } cases[] = {
        {"", "k\t200\t200\n", false}, {"", "k\t201\t0\n", true},
        {"", "k\t0\t201\n", true},    {"", "k\t200\t200\nl\t5\t201\n", true},
        {"k\t0\n", "", false},        {HANDSHAKE, "", true},
    };
    for (const auto& c : cases) {
        FakeProcessRunner fresh;
        fresh.set_elevated(true);
        fresh.set_service(ServiceState::running);
        fresh.set_handshakes(c.handshakes);
        fresh.set_transfer({c.transfer});
        // One running check, then not running for the last look.
        fresh.queue_service({ServiceState::running, ServiceState::stopped});
        VpnManager manager(fresh, options());
        // verify_tunnel is called here without connect, which would have done the lookup. wg_show
        // does not search on its own and would return nothing.
        manager.control().resolve_wg();
        EXPECT_EQ(manager.verify_tunnel(1), c.accepted) << c.handshakes << "|" << c.transfer;
    }
}

TEST_F(VpnManagerTest, VerifyWithoutElevationTakesTheAdapterCounters) {
    // The same limit as for the figures of wg.exe: 200 in both directions is refused, 201 in
    // either is accepted. With no adapter to read there is no evidence and the answer is no.
    const struct {
        std::optional<platform::AdapterCounters> counters;
        bool accepted;
    } cases[] = {
        {std::nullopt, false},
        {platform::AdapterCounters{200, 200}, false},
        {platform::AdapterCounters{201, 0}, true},
        {platform::AdapterCounters{0, 201}, true},
    };
    for (const auto& c : cases) {
        FakeProcessRunner fresh;
        fresh.set_elevated(false);  // wg.exe answers nothing
        fresh.set_service(ServiceState::running);
        // A good handshake is there but cannot be seen without elevation, so the first two rows
        // still fail and the counters decide.
        fresh.set_handshakes(HANDSHAKE);
        fresh.queue_service({ServiceState::running, ServiceState::stopped});
        counters = c.counters;
        VpnManager manager(fresh, options());
        manager.control().resolve_wg();
        EXPECT_EQ(manager.verify_tunnel(1), c.accepted);
    }
}

TEST_F(VpnManagerTest, VerifyRunningStreak) {
    using S = ServiceState;
    // No handshake or traffic is set, so running answers alone decide. In the second row two of
    // them are lost to a stopped one and three more are needed: 6 queries, 5 waits. In the third,
    // five checks each wait and the last look makes the sixth query. In the fourth both checks
    // fail, but the last look finds the service running.
    const struct {
        std::vector<S> answers;
        S state;
        int checks;
        bool accepted;
        int queries, waits;
    } cases[] = {
        {{}, S::running, 8, true, 3, 2},                                    // three in a row
        {{S::running, S::running, S::stopped}, S::running, 8, true, 6, 5},  // streak restarts
        {{}, S::stopped, 5, false, 6, 5},                                   // every check waits
        {{S::stopped, S::stopped}, S::running, 2, true, 3, 2},              // the last look
    };
    for (const auto& c : cases) {
        FakeProcessRunner fresh;
        fresh.set_service(c.state);
        fresh.queue_service(c.answers);
        // The fixture collects the waits of all managers, so those of the case before have to go.
        sleeps.clear();
        VpnManager manager(fresh, options());
        manager.control().resolve_wg();
        EXPECT_EQ(manager.verify_tunnel(c.checks), c.accepted);
        EXPECT_EQ(fresh.count("sc"), c.queries);
        // Checks the number of waits and their length at once: as many entries as expected, each
        // of exactly one second.
        EXPECT_EQ(sleeps, std::vector<std::chrono::milliseconds>(c.waits, 1s));
    }
}

TEST_F(VpnManagerTest, DisconnectWhenNotConnectedRunsNothing) {
    // The service runs, but this manager did not connect it. disconnect therefore reports success
    // without even asking sc.
    runner.set_service(ServiceState::running);
    VpnManager manager(runner, options());
    const auto result = manager.disconnect();
    EXPECT_TRUE(result.success);
    EXPECT_EQ(result.error, "");
    EXPECT_TRUE(runner.calls().empty());
    const auto stats = manager.get_stats();
    EXPECT_EQ(stats.upload_speed + stats.download_speed + stats.total_up + stats.total_down, 0);
}

TEST_F(VpnManagerTest, FirstPollReportsTheTotalsAsSpeeds) {
    // There is no earlier total to subtract at the first poll, so the totals appear as speeds.
    // They are not divided by the interval either, which is an hour here.
    const struct {
        const char* name;
        bool admin;
        std::optional<platform::AdapterCounters> adapter;
        std::int64_t down, up;
        bool asks_wg;
    } cases[] = {
        // wg.exe counts for an elevated caller when there is no adapter to read.
        {"elevated, wg.exe", true, std::nullopt, 200, 100, true},
        // A standard user's wg.exe answers nothing; the adapter's counters need no elevation.
        {"standard user, adapter", false, platform::AdapterCounters{1000, 500}, 1000, 500, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeProcessRunner fresh;
        fresh.set_elevated(c.admin);
        fresh.set_handshakes(HANDSHAKE);
        // Peers are added up: 100 + 100 down and 50 + 50 up. The third line has no number in its
        // first figure and is dropped whole; its 1 does not turn 100 up into 101.
        fresh.set_transfer({"k\t100\t50\nl\t100\t50\nm\tx\t1\n"});
        admin = c.admin;
        counters = c.adapter;
        adapter_names.clear();
        auto o = options();
        // A second poll would have a total to compare with and would change the speeds under test.
        o.poll_interval = 1h;  // the first poll only
        VpnManager manager(fresh, o);
        ASSERT_TRUE(manager.connect(CONFIG).success);
        // The first poll happens on another thread, so connect may return before its figures are
        // there.
        ASSERT_TRUE(eventually([&] { return manager.get_stats().total_down != 0; }));
        const auto stats = manager.get_stats();
        EXPECT_EQ(stats.total_down, c.down);
        EXPECT_EQ(stats.total_up, c.up);
        EXPECT_EQ(stats.download_speed, c.down);
        EXPECT_EQ(stats.upload_speed, c.up);
        const auto lines = fresh.command_lines();
        // When the adapter can be read, wg.exe is not asked for transfer figures at all.
        EXPECT_EQ(std::count(lines.begin(), lines.end(), wg_exe() + " show Tarnvale transfer") > 0,
                  c.asks_wg);
        EXPECT_EQ(adapter_names.back(), "Tarnvale");
        manager.disconnect();
    }
}

TEST_F(VpnManagerTest, DisconnectStopsThePollerAndRemovesTheTunnel) {
    admin = true;
    runner.set_handshakes(HANDSHAKE);
    runner.set_transfer({"k\t100\t50\n", "k\t300\t80\n"});
    VpnManager manager(runner, options());
    ASSERT_TRUE(manager.connect(CONFIG).success);
    // Reaching 300 shows that the poller went on past its first answer of 100, so it is a running
    // loop that disconnect has to stop.
    ASSERT_TRUE(eventually([&] { return manager.get_stats().total_down == 300; }));
    EXPECT_TRUE(manager.disconnect().success);
    EXPECT_FALSE(manager.connected());
    EXPECT_EQ(runner.service(), ServiceState::absent);
    const auto polls = runner.count("wg");
    std::this_thread::sleep_for(30ms);
    // One more run is allowed for a poll that was already under way when the count was taken; a
    // poller still alive would add more in 30 ms.
    EXPECT_LE(runner.count("wg"), polls + 1);
    const auto stats = manager.get_stats();
    // The totals stood at 300 and 80 before, so zeros here mean that disconnect cleared them.
    EXPECT_EQ(stats.upload_speed + stats.download_speed + stats.total_up + stats.total_down, 0);
}

TEST_F(VpnManagerTest, StaleTunnelIsRemovedAndFailuresStayInside) {
    admin = true;
    VpnManager manager(runner, options());
    manager.cleanup_stale_tunnel();
    // With no service installed the start-up clean-up costs one query and goes no further.
    EXPECT_EQ(runner.command_lines(), std::vector<std::string>{sc_query()});
    // A stopped service counts as stale too; existing is enough for removal, running is not
    // required.
    runner.set_service(ServiceState::stopped);
    manager.cleanup_stale_tunnel();
    EXPECT_EQ(runner.service(), ServiceState::absent);
    // force_cleanup lets this error through, but at start-up it must not reach the caller, and the
    // question whether the tunnel runs becomes a plain no.
    runner.fail_start("sc");
    EXPECT_NO_THROW(manager.cleanup_stale_tunnel());
    EXPECT_FALSE(manager.is_tunnel_running());
}

TEST_F(VpnManagerTest, ConnectWaitsForTheStaleCleanUp) {
    admin = true;
    runner.set_service(ServiceState::stopped);
    runner.set_handshakes(HANDSHAKE);
    GateRunner gate(runner);
    VpnManager manager(gate, options());
    // Armed before the thread starts, so that the clean-up's very first process call is the one
    // held.
    gate.arm();
    std::thread cleanup([&] { manager.cleanup_stale_tunnel(); });
    gate.wait_entered();  // the clean-up has asked sc once and is held
    ConnectionResult result;
    std::thread connect([&] { result = manager.connect(CONFIG); });
    // Gives connect time to run something if it did not wait. A slow machine can hide such a fault
    // but cannot make a correct manager fail.
    std::this_thread::sleep_for(20ms);
    // The one call is the clean-up's own, recorded before it was held; connect has not reached the
    // runner.
    EXPECT_EQ(runner.calls().size(), 1u);
    gate.release();
    cleanup.join();
    // result is written on the connect thread, so it may be read only after this join.
    connect.join();
    // Had they overlapped, the clean-up could remove the tunnel connect just brought up.
    EXPECT_TRUE(result.success);
    EXPECT_EQ(runner.service(), ServiceState::running);
    const auto lines = runner.command_lines();
    ASSERT_GE(lines.size(), 7u);
    const auto qc = sc_exe() + " qc WireGuardTunnel$Tarnvale";
    // The clean-up asks twice and whose it is, uninstalls and looks again; connect only then.
    EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.begin() + 7),
              (std::vector<std::string>{sc_query(), sc_query(), qc,
                                        wireguard_exe() + " /uninstalltunnelservice Tarnvale",
                                        sc_query(), qc, sc_query()}));
    manager.disconnect();
}

}  // namespace
}  // namespace client::vpn::testing
