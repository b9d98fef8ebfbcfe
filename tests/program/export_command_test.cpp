// The export support scripts run: the real executable, no window, no display.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "client/file_text.h"
#include "support/scratch_dir.h"
#include "support/shell_command.h"
#include "support/zip_reader.h"

namespace fs = std::filesystem;

// Runs the built executable in a scratch home with a planted password, then checks the zip from
// both sides: its entries and an outside tool.
TEST(ExportCommand, WritesTheZipIntoTheFolderGivenAndPrintsItsPath) {
    test_support::ScratchDir home, out;
    fs::create_directories(home.path() / ".tarnvale");
    std::ofstream(home.path() / ".tarnvale" / "crash-1.txt") << "password=hunter2\n";
    // env -i empties the environment, so the program sees no DISPLAY and no settings beyond HOME.
    const std::string env = "env -i HOME='" + home.path().string() + "' ";
    const auto run = test_support::run_shell_command(
        env + "'" PELORA_EXE "' --export-diagnostics '" + out.path().string() + "' </dev/null");
    ASSERT_EQ(run.status, 0) << run.out;
    const fs::path file = run.out.substr(0, run.out.find('\n'));
    EXPECT_EQ(file.parent_path(), out.path());
    ASSERT_TRUE(fs::is_regular_file(file)) << run.out;
    // at() throws when an entry is missing, so a lost file also fails the test.
    const auto entries = test_support::read_zip(*client::read_file_text(file));
    EXPECT_NE(entries.at("report.txt").find("version: "), std::string::npos);
    // The crash text must be in the zip, but without the planted password.
    EXPECT_EQ(entries.at("crash/crash-1.txt").find("hunter2"), std::string::npos);
    const auto check = test_support::run_shell_command("unzip -t '" + file.string() + "'");
    EXPECT_EQ(check.status, 0) << check.out;

    // A folder that cannot be written: a failing status, nothing on standard output.
    const auto refused = test_support::run_shell_command(
        env + "'" PELORA_EXE "' --export-diagnostics '" + file.string() + "/sub' 2>/dev/null");
    // The target lies below the zip, a regular file, so no folder can be made there.
    EXPECT_NE(refused.status, 0);
    EXPECT_EQ(refused.out, "");
}
