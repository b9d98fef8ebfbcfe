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

TEST(SystemWin, SystemProgramsAndInstallFoldersComeFromTheSystem) {
    const fs::path system = system_dir();
    EXPECT_TRUE(system.is_absolute()) << system;
    EXPECT_TRUE(fs::is_regular_file(system / "sc.exe")) << system;
    EXPECT_TRUE(fs::is_directory(program_files_dir())) << program_files_dir();
    EXPECT_TRUE(program_files_x86_dir().is_absolute());
    // No WireGuard for Windows on a test machine; the candidates end with the standard installs.
    EXPECT_FALSE(registered_wireguard_dir());
    const auto installs = installed_wireguard_dirs();
    ASSERT_EQ(installs.size(), 2u);
    EXPECT_EQ(installs[0], program_files_dir() / "WireGuard");
}

}  // namespace
}  // namespace client::platform
