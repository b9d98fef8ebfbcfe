#include <windows.h>

#include <gtest/gtest.h>

#include <atomic>

#include "client/platform/network_watch.h"

namespace client::platform {
namespace {

// Windows tells every top-level window of a resume; the watch's hidden one hands it on, and
// once the watch is gone nothing is called any more.
TEST(NetworkWatchWin, ResumeFromSleepIsHeard) {
    // Wine without a display creates no windows at all; Windows always does.
    if (HWND probe = CreateWindowExW(0, L"STATIC", L"", WS_POPUP, 0, 0, 0, 0, nullptr, nullptr,
                                     GetModuleHandleW(nullptr), nullptr)) {
        DestroyWindow(probe);
    } else {
        GTEST_SKIP() << "no window can be created here";
    }
    std::atomic<int> heard{0};
    auto watch = watch_network([&] { ++heard; });
    HWND window = FindWindowW(L"PeloraVPN.NetworkWatch", nullptr);
    ASSERT_NE(window, nullptr);
    EXPECT_EQ(SendMessageW(window, WM_POWERBROADCAST, PBT_APMRESUMEAUTOMATIC, 0), TRUE);
    EXPECT_EQ(heard, 1);
    SendMessageW(window, WM_POWERBROADCAST, PBT_APMSUSPEND, 0);  // going to sleep: nothing
    EXPECT_EQ(heard, 1);
    watch.reset();
    EXPECT_EQ(FindWindowW(L"PeloraVPN.NetworkWatch", nullptr), nullptr);
}

}  // namespace
}  // namespace client::platform
