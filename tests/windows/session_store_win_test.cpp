/*
 * Checks the session store on a real Windows folder: fields come back, clearing resets them, and
 * saves from several threads lose nothing. The fixture redirects the data folder to a temporary
 * root with a Chinese name and undoes this afterwards, so the user's own session file is not
 * involved. The override belongs to the whole process, so tests of this kind cannot run side by
 * side within it.
 */
#include <windows.h>

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "client/api/session_store.h"
#include "client/paths.h"

namespace client::api {
namespace {

namespace fs = std::filesystem;

// The data folder below a profile-like folder with a Chinese name, as many users have.
class SessionStoreWin : public ::testing::Test {
  protected:
    void SetUp() override {
        root_ = fs::temp_directory_path() / (L"用户 " + std::to_wstring(GetCurrentProcessId()) +
                                             L"-" + std::to_wstring(GetTickCount64()));
        // Neither root_ nor the folder below it is created here; the first save has to do that.
        client::testing::set_data_dir_override(root_ / ".tarnvale");
    }
    void TearDown() override {
        // The override ends before the folder is deleted, so the data folder does not point at a
        // removed path.
        client::testing::set_data_dir_override({});
        std::error_code ec;
        fs::remove_all(root_, ec);
    }
    fs::path root_;
};

TEST_F(SessionStoreWin, RoundTripInTheDataFolder) {
    EXPECT_FALSE(is_logged_in());
    save_session("tok", "小明", "a@example.com", "mainland_2");
    EXPECT_EQ(session_file(), root_ / ".tarnvale" / "session.json");
    EXPECT_TRUE(fs::is_regular_file(session_file()));
    EXPECT_EQ(load_token(), "tok");
    EXPECT_EQ(load_username(), "小明");
    EXPECT_EQ(load_email(), "a@example.com");
    EXPECT_EQ(load_region_id(), "mainland_2");

    // Changing the region rewrites one field of the shared file; the name saved earlier has to
    // survive.
    save_region_id("overseas_3");
    EXPECT_EQ(load_region_id(), "overseas_3");
    EXPECT_EQ(load_username(), "小明");
    // Only the session file is left: no temporary beside it.
    EXPECT_EQ(std::distance(fs::directory_iterator(root_ / ".tarnvale"), fs::directory_iterator()),
              1);

    clear_session();
    EXPECT_FALSE(is_logged_in());
    // With no session file left, the region falls back to its default.
    EXPECT_EQ(load_region_id(), "overseas");
}

// Two threads save the region and two save the session, all into one file. Each save has to keep
// the fields it does not set, so reading the old content and writing the new one must not
// interleave with another save.
TEST_F(SessionStoreWin, ConcurrentWritersKeepEveryField) {
    save_session("tok", "user");
    std::vector<std::thread> writers;
    std::atomic<int> failures{0};
    for (int t = 0; t < 4; ++t) {
        writers.emplace_back([&, t] {
            try {
                for (int i = 0; i < 10; ++i) {
                    if (t % 2)
                        save_region_id("overseas_" + std::to_string(i));
                    else
                        save_session("tok", "user", "u" + std::to_string(i) + "@example.com");
                }
            } catch (...) {
                // An exception that left the thread function would end the whole test program, so
                // it is counted and checked after the join.
                ++failures;
            }
        });
    }
    for (auto& w : writers) w.join();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(load_token(), "tok");
    // The result is certain although the order is not: each thread writes 9 last, so the last
    // region write overall is overseas_9, and likewise the last email is u9.
    EXPECT_EQ(load_region_id(), "overseas_9");
    EXPECT_EQ(load_email(), "u9@example.com");
}

}  // namespace
}  // namespace client::api
