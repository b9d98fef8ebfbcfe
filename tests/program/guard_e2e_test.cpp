// The guard of the real program: however a connected client ends, the user's proxy is back
// within 2 s where it died and untouched where it ended cleanly, and no guard stays behind.
#include <nlohmann/json.hpp>

#include "client/guard/crash_reports.h"
#include "program_fixture.h"

namespace {

using namespace program_test;

class Guard : public Program {
  protected:
    fs::path run_once() const { return home_ / ".config" / "PeloraVPN" / "run-once.json"; }
    std::optional<std::string> run_once_command() const {
        const auto value = nlohmann::json::parse(text_of(run_once()), nullptr, false);
        if (!value.is_object() || !value.contains("PeloraVPN-RestoreProxy")) return std::nullopt;
        return value["PeloraVPN-RestoreProxy"].get<std::string>();
    }
    fs::path crashes() const { return home_ / ".tarnvale" / "crashes"; }
    int records(const std::string& prefix) const {
        int n = 0;
        std::error_code ec;
        for (fs::directory_iterator it(crashes(), ec), end; !ec && it != end; it.increment(ec))
            n += it->path().filename().string().starts_with(prefix);
        return n;
    }
    // The guard of the connected client, once it runs.
    pid_t guard() {
        std::vector<pid_t> found;
        eventually([&] { return !(found = guards_of(first_.pid)).empty(); }, 10s);
        return found.size() == 1 ? found.front() : -1;
    }
};

enum class End { kill, crash, exit, disconnect };

// Each way a connected client ends -> whether it ended cleanly.
TEST_F(Guard, EveryEndGivesTheUsersProxyBackAndLeavesNoGuard) {
    struct Case {
        const char* name;
        End end;
        bool died;
    };
    const Case cases[] = {
        {"kill -9", End::kill, true},
        {"forced crash", End::crash, true},
        {"normal exit", End::exit, false},
        {"disconnect", End::disconnect, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        set_settings(USERS_PROXY);
        const bool crash = c.end == End::crash;
        ASSERT_NO_FATAL_FAILURE(start_connected(crash ? PELORA_CRASH_HOOK_EXE : PELORA_EXE));
        const pid_t client = first_.pid;
        const pid_t watcher = guard();
        ASSERT_GT(watcher, 0) << log("first.log");
        ASSERT_TRUE(run_once_command()) << text_of(run_once());

        const auto ended = std::chrono::steady_clock::now();
        switch (c.end) {
            case End::kill:
                ::kill(client, SIGKILL);
                break;
            case End::crash:
                std::ofstream(home_ / ".tarnvale" / "crash-now") << "segv";
                break;
            case End::disconnect:
                click_ring();
                EXPECT_TRUE(eventually([&] { return text_of(settings_file()) == USERS_PROXY; }))
                    << text_of(settings_file()) << log("first.log");
                EXPECT_TRUE(eventually([&] { return guards_of(client).empty(); }, 10s));
                [[fallthrough]];
            case End::exit:
                ::kill(client, SIGTERM);
                break;
        }
        const int status = first_.wait();
        if (!c.died) {
            EXPECT_EQ(status, 0) << log("first.log");
        }
        // The issue's deadline for a client that died; a clean end restores before it exits.
        EXPECT_TRUE(eventually([&] { return text_of(settings_file()) == USERS_PROXY; }, 2s))
            << text_of(settings_file()) << "\n"
            << log("first.log");
        std::printf("[ %s ] settings back %lld ms after the end\n", c.name,
                    static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                               std::chrono::steady_clock::now() - ended)
                                               .count()));
        EXPECT_TRUE(eventually([&] { return guards_of(client).empty(); }, 10s));
        EXPECT_FALSE(fs::exists(journal()));
        EXPECT_FALSE(run_once_command()) << text_of(run_once());
        EXPECT_EQ(records("unreported-"), crash ? 1 : 0);
        first_.stop();
    }
}

TEST_F(Guard, ACrashIsRecordedAndToldAtTheNextStartOnce) {
    ASSERT_NO_FATAL_FAILURE(start_connected(PELORA_CRASH_HOOK_EXE));
    std::ofstream(home_ / ".tarnvale" / "crash-now") << "throw";
    first_.wait();
    ASSERT_TRUE(eventually([&] { return records("unreported-") == 1; }, 5s));
    for (const auto& e : fs::directory_iterator(crashes())) {
        const std::string text = text_of(e.path());
        EXPECT_NE(text.find("\nversion=1.0.0\n"), std::string::npos) << text;
        EXPECT_NE(text.find("\nsignal=6 "), std::string::npos) << text;  // terminate -> abort
        EXPECT_NE(text.find("\nstack=0x"), std::string::npos) << text;
    }

    const std::string notice = client::guard::CRASH_NOTICE;
    for (const std::string name : {"second.log", "third.log"}) {
        start(second_, name, true);
        // Up once its window shows; the notice is told while the window is built.
        EXPECT_FALSE(x({"search", "--sync", "--onlyvisible", "--name", "^PeloraVPN$"}).empty());
        EXPECT_EQ(records("crash-"), 1);
        ::kill(second_.pid, SIGTERM);
        EXPECT_EQ(second_.wait(), 0) << log(name);
        EXPECT_EQ(log(name).find(notice) != std::string::npos, name == "second.log") << log(name);
    }
    EXPECT_EQ(records("unreported-"), 0);
}

TEST_F(Guard, SettingsTheUserChangedWhileConnectedStayAfterAKill) {
    ASSERT_NO_FATAL_FAILURE(start_connected());
    const pid_t client = first_.pid;
    ASSERT_GT(guard(), 0);
    const std::string changed = R"({"ProxyEnable": 1, "ProxyServer": "home-proxy:8080"})";
    set_settings(changed);
    ::kill(client, SIGKILL);
    first_.wait();
    EXPECT_TRUE(eventually([&] { return guards_of(client).empty(); }, 10s));
    EXPECT_EQ(text_of(settings_file()), changed);
    EXPECT_FALSE(fs::exists(journal()));
}

// A guard ended from outside while connected (a task manager) is started again, and still
// gives the settings back when the client dies afterwards.
TEST_F(Guard, AGuardThatEndsWhileConnectedIsStartedAgain) {
    ASSERT_NO_FATAL_FAILURE(start_connected());
    const pid_t client = first_.pid;
    const pid_t watcher = guard();
    ASSERT_GT(watcher, 0);
    ::kill(watcher, SIGKILL);
    std::vector<pid_t> now;
    ASSERT_TRUE(eventually([&] {
        now = guards_of(client);
        return now.size() == 1 && now.front() != watcher;
    }, 10s)) << log("first.log");
    ::kill(client, SIGKILL);
    first_.wait();
    EXPECT_TRUE(eventually([&] { return text_of(settings_file()) == USERS_PROXY; }, 2s))
        << text_of(settings_file());
    EXPECT_TRUE(eventually([&] { return guards_of(client).empty(); }, 10s));
}

// A power loss takes the guard along: the logon's command gives the settings back and ends.
TEST_F(Guard, TheLogonCommandRestoresWhatAPowerLossLeft) {
    ASSERT_NO_FATAL_FAILURE(start_connected());
    const pid_t watcher = guard();
    ASSERT_GT(watcher, 0);
    // Stopped first, so the client cannot start a new guard between the two kills.
    ::kill(first_.pid, SIGSTOP);
    ::kill(watcher, SIGKILL);
    ::kill(first_.pid, SIGKILL);
    first_.wait();
    ASSERT_TRUE(settings_hold_ours());
    const auto command = run_once_command();
    ASSERT_TRUE(command);
    ASSERT_EQ(command->front(), '"');
    const std::string program = command->substr(1, command->find('"', 1) - 1);
    EXPECT_EQ(program, PELORA_EXE);
    EXPECT_EQ(command->substr(program.size() + 2), " --restore-proxy");

    Child restore;
    restore.pid = spawn({program, "--restore-proxy"}, env(false), scratch_.path() / "restore.log");
    EXPECT_EQ(restore.wait(), 0) << log("restore.log");
    EXPECT_EQ(text_of(settings_file()), USERS_PROXY);
    EXPECT_FALSE(fs::exists(journal()));
    EXPECT_FALSE(run_once_command());
    // Run again with nothing to do, as the uninstaller may: still 0, nothing touched.
    Child again;
    again.pid = spawn({program, "--restore-proxy"}, env(false), scratch_.path() / "again.log");
    EXPECT_EQ(again.wait(), 0);
    EXPECT_EQ(text_of(settings_file()), USERS_PROXY);
}

}  // namespace
