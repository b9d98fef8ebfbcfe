#include <gtest/gtest.h>

#include <filesystem>

#include "client/paths.h"
#include "client/platform/system.h"

namespace client::platform {
namespace {

namespace fs = std::filesystem;

TEST(SystemWin, FoldersOfTheProcessAndTheUser) {
    const fs::path exe_dir = executable_dir();
    EXPECT_TRUE(exe_dir.is_absolute());
    // The test programs and their helper are built into one folder.
    EXPECT_TRUE(fs::is_regular_file(exe_dir / "argv_probe.exe")) << exe_dir;
    EXPECT_EQ(app_root(), exe_dir);

    const fs::path home = home_dir();
    EXPECT_TRUE(home.is_absolute());
    EXPECT_TRUE(fs::is_directory(home)) << home;
    EXPECT_EQ(data_dir(), home / ".tarnvale");
}

}  // namespace
}  // namespace client::platform
