#include <windows.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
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
    next.listen([&] {
        ++knocks;
        return true;
    });
    EXPECT_TRUE(SingleInstance(name, {}).knock(2s));
    EXPECT_EQ(knocks, 1);
}

// A copy started with other rights (elevated, by an installer) holds a mutex whose rights keep
// this start out: CreateMutexW fails with ERROR_ACCESS_DENIED, which means another copy runs.
TEST(SingleInstanceWin, AMutexThisStartMayNotOpenMeansAnotherCopyRuns) {
    const std::string name = "pelora-test-denied-" + std::to_string(GetCurrentProcessId());
    // An empty access list grants nobody anything.
    SECURITY_DESCRIPTOR sd;
    ASSERT_TRUE(InitializeSecurityDescriptor(&sd, SECURITY_DESCRIPTOR_REVISION));
    alignas(DWORD) unsigned char acl_bytes[64];
    auto* acl = reinterpret_cast<PACL>(acl_bytes);
    ASSERT_TRUE(InitializeAcl(acl, sizeof acl_bytes, ACL_REVISION));
    ASSERT_TRUE(SetSecurityDescriptorDacl(&sd, TRUE, acl, FALSE));
    SECURITY_ATTRIBUTES sa{sizeof sa, &sd, FALSE};
    const std::wstring full = L"Local\\" + to_wide(name);
    HANDLE held = CreateMutexW(&sa, FALSE, full.c_str());
    ASSERT_NE(held, nullptr);

    SetLastError(ERROR_SUCCESS);
    HANDLE again = CreateMutexW(nullptr, FALSE, full.c_str());
    const DWORD error = GetLastError();
    if (again) CloseHandle(again);
    if (again) {
        CloseHandle(held);
        GTEST_SKIP() << "this system lets the same account open the mutex (error " << error
                     << "); the rule itself is checked by MutexClaim";
    }
    EXPECT_EQ(error, static_cast<DWORD>(ERROR_ACCESS_DENIED));
    std::unique_ptr<SingleInstance> later;
    ASSERT_NO_THROW(later = std::make_unique<SingleInstance>(name, std::filesystem::path{}));
    EXPECT_FALSE(later->primary());
    CloseHandle(held);
}

}  // namespace
}  // namespace client::platform
