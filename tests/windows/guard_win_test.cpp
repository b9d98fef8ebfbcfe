/*
 * Checks three helpers against real Windows: the RunOnce value a logon task keeps, a child process
 * followed to its end, and a lock file with one holder at a time. stored() reads the value
 * straight from the registry, so the task's own reading does not vouch for its writing. The value
 * sits in the user's real RunOnce key, so that test clears it first and last.
 */
#include <windows.h>

#include <gtest/gtest.h>

#include "client/platform/guard_process.h"
#include "client/platform/logon_task.h"
#include "client/platform/system.h"
#include "support/scratch_dir.h"

namespace client::platform {
namespace {

using namespace std::chrono_literals;

constexpr const wchar_t* RUN_ONCE = L"Software\\Microsoft\\Windows\\CurrentVersion\\RunOnce";

// The value as Windows stores it, read without our own code.
std::optional<std::wstring> stored() {
    wchar_t data[1024];
    DWORD size = sizeof data;
    DWORD type = 0;
    if (RegGetValueW(HKEY_CURRENT_USER, RUN_ONCE, L"PeloraVPN-RestoreProxy", RRF_RT_ANY, &type,
                     data, &size) != ERROR_SUCCESS)
        return std::nullopt;
    EXPECT_EQ(type, static_cast<DWORD>(REG_SZ));
    return std::wstring(data);
}

// The user's RunOnce key of this prefix: a program path outside ASCII comes back whole.
TEST(LogonTaskWin, TheRunOnceValueComesAndGoes) {
    auto task = make_logon_task();
    task->clear();
    EXPECT_EQ(task->read(), std::nullopt);
    const std::string command = "\"C:\\程序\\Pelora VPN\\PeloraVPN.exe\" --restore-proxy";
    task->set(command);
    EXPECT_EQ(task->read(), command);
    // The escapes spell 程序 as UTF-16 units, so a value stored in the wrong encoding differs here.
    EXPECT_EQ(stored(), L"\"C:\\\u7a0b\u5e8f\\Pelora VPN\\PeloraVPN.exe\" --restore-proxy");
    task->clear();
    EXPECT_EQ(stored(), std::nullopt);
    EXPECT_NO_THROW(task->clear());
}

TEST(GuardProcessWin, AChildIsWatchedToItsEnd) {
    auto child = GuardChild::start(executable_dir() / "argv_probe.exe", {"guard"});
    // The wait has to come before running(), which could still be true while the child exits.
    EXPECT_TRUE(wait_for_process_end(child->pid()));
    EXPECT_FALSE(child->running());
    child->stop();  // nothing left to end
    EXPECT_TRUE(own_executable().filename() == "windows_tests.exe");
    EXPECT_THROW(GuardChild::start("C:\\nowhere\\missing.exe", {}), std::system_error);
}

TEST(GuardProcessWin, OneClaimAtATime) {
    test_support::ScratchDir dir;
    const auto file = dir.path() / "guard.lock";
    auto first = GuardClaim::take(file, 0ms);
    ASSERT_TRUE(first);
    EXPECT_FALSE(GuardClaim::take(file, 100ms));
    // Giving up the first claim frees the file, so the next one needs no waiting time.
    first.reset();
    EXPECT_TRUE(GuardClaim::take(file, 0ms));
}

}  // namespace
}  // namespace client::platform
