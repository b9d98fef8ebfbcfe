#include <windows.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "client/platform/single_instance.h"
#include "client/platform/system.h"
#include "client/platform/wide_text_win.h"

namespace client::platform {
namespace {

using namespace std::chrono_literals;

// A holder ended by TerminateProcess (what a crash or a task manager's "end task" does) takes
// its mutex with it: the next start holds the claim.
TEST(SingleInstanceWin, TerminatedHolderNeverBlocks) {
    const std::string name = "pelora-test-held-" + std::to_string(GetCurrentProcessId());
    std::wstring command = L"\"" + (executable_dir() / "argv_probe.exe").wstring() +
                           L"\" hold \"Local\\" + to_wide(name) + L"\" 60000";
    STARTUPINFOW si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    ASSERT_TRUE(CreateProcessW(nullptr, command.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW,
                               nullptr, nullptr, &si, &pi));
    bool held = false;
    for (int i = 0; i < 200 && !held; ++i) {
        held = !SingleInstance(name, {}).primary();
        if (!held) std::this_thread::sleep_for(20ms);
    }
    EXPECT_TRUE(held) << "the helper never took the mutex";

    TerminateProcess(pi.hProcess, 9);
    WaitForSingleObject(pi.hProcess, 10000);
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
    SingleInstance next(name, {});
    ASSERT_TRUE(next.primary());
    int knocks = 0;
    next.listen([&] { ++knocks; });
    EXPECT_TRUE(SingleInstance(name, {}).knock(2s));
    EXPECT_EQ(knocks, 1);
}

}  // namespace
}  // namespace client::platform
