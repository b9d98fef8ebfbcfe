// How the real program hands the user's proxy back: at its next start after a kill, on the
// system's exit signals, and past a damaged journal.
#include "program_fixture.h"

namespace {

using namespace program_test;

// Killed together with its guard (as by a power loss): the next start gives the settings back.
TEST_F(Program, KilledWhileConnectedGivesTheUsersProxyBackAtTheNextStart) {
    ASSERT_NO_FATAL_FAILURE(start_connected());
    // The guard first, so that nothing restores before the next start.
    std::vector<pid_t> guards;
    ASSERT_TRUE(eventually([&] { return !(guards = guards_of(first_.pid)).empty(); }));
    for (const pid_t guard : guards) ::kill(guard, SIGKILL);
    ::kill(first_.pid, SIGKILL);
    first_.wait();
    EXPECT_TRUE(settings_hold_ours()) << "nothing restored while both were gone";

    start(second_, "second.log");
    // The settings first, the journal after them.
    EXPECT_TRUE(eventually([&] {
        return text_of(settings_file()) == USERS_PROXY && !fs::exists(journal());
    })) << text_of(settings_file())
        << "\n"
        << log("second.log");
    EXPECT_TRUE(second_.running()) << log("second.log");
    ::kill(second_.pid, SIGTERM);
    EXPECT_EQ(second_.wait(), 0) << log("second.log");
}

// The second start of a connected client hands over and leaves the ports and settings alone;
// a termination signal then restores the user's proxy before the first one exits.
TEST_F(Program, SecondStartHandsOverAndSigtermRestoresBeforeExit) {
    ASSERT_NO_FATAL_FAILURE(start_connected());
    const std::string ours = text_of(settings_file());

    start(second_, "second.log", true);
    EXPECT_EQ(second_.wait(), 0) << log("second.log");
    EXPECT_NE(log("second.log").find("PeloraVPN 已在运行，已切换到它的窗口"), std::string::npos)
        << log("second.log");
    EXPECT_TRUE(eventually([&] {
        return log("first.log").find("又一次启动，已显示本窗口") != std::string::npos;
    })) << log("first.log");
    EXPECT_EQ(text_of(settings_file()), ours);
    // One line per visible window, so a single newline means the second start left no window of
    // its own.
    const std::string windows = x({"search", "--onlyvisible", "--name", "^PeloraVPN$"});
    EXPECT_EQ(std::count(windows.begin(), windows.end(), '\n'), 1) << windows;

    ASSERT_TRUE(first_.running());
    ::kill(first_.pid, SIGTERM);
    EXPECT_EQ(first_.wait(), 0) << log("first.log");
    // Checked without polling: the process has exited, so the restore must already be complete.
    EXPECT_EQ(text_of(settings_file()), USERS_PROXY);
    EXPECT_FALSE(fs::exists(journal()));
}

TEST_F(Program, InterruptAndHangUpRestoreBeforeExitToo) {
    // The second round relies on the first having restored the user's proxy. Otherwise
    // start_connected would find the program's address at once and take an unclicked ring for
    // connected.
    for (const int number : {SIGINT, SIGHUP}) {
        SCOPED_TRACE(number);
        ASSERT_NO_FATAL_FAILURE(start_connected());
        ::kill(first_.pid, number);
        EXPECT_EQ(first_.wait(), 0) << log("first.log");
        EXPECT_EQ(text_of(settings_file()), USERS_PROXY);
        EXPECT_FALSE(fs::exists(journal()));
    }
}

TEST_F(Program, DamagedJournalIsSetAsideAndTheStaleProxyCleared) {
    // The state a crash leaves behind: the proxy is on and points at the program's own address,
    // with no program there to serve it.
    const std::string stale = R"({"ProxyEnable": 1, "ProxyServer": ")" +
                              client::proxy::PROXY_SERVER + R"(", "ProxyOverride": "<local>"})";
    set_settings(stale);
    fs::create_directories(journal().parent_path());
    // JSON cut off in the middle, so what the user had before can't be recovered from it.
    std::ofstream(journal()) << "{\"saved\": [";

    start(first_, "first.log");
    auto aside = journal();
    // += extends the file name to "proxy-journal.json.damaged", where /= would add a directory
    // level.
    aside += ".damaged";
    EXPECT_TRUE(eventually([&] { return fs::exists(aside); })) << log("first.log");
    // With the user's former settings unknown, the stale proxy is switched off, not replaced.
    EXPECT_TRUE(eventually([&] {
        return text_of(settings_file()).find(R"("ProxyEnable": 0)") != std::string::npos;
    })) << text_of(settings_file());
    // The damaged text must be kept unchanged under the new name.
    EXPECT_EQ(text_of(aside), "{\"saved\": [");
    EXPECT_TRUE(eventually([&] {
        return log("first.log").find("代理设置记录已损坏") != std::string::npos;
    })) << log("first.log");
    EXPECT_TRUE(first_.running());
    ::kill(first_.pid, SIGTERM);
    EXPECT_EQ(first_.wait(), 0) << log("first.log");
}

}  // namespace
