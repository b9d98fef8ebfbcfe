/*
 * Exercises write_file_atomic on real files: contents and mode after a first and a second write,
 * what a concurrent reader sees, and what remains after a failed replace. Each test works in a
 * TempDir of its own, deleted when the test ends, so counting directory entries shows whether a
 * temporary file stayed behind.
 */
#include "client/platform/atomic_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <fstream>
#include <sstream>
#include <thread>

#include "client/platform/internet_settings.h"

namespace {

namespace fs = std::filesystem;
using client::platform::write_file_atomic;

struct TempDir {
    TempDir() {
        // The process id separates test runs going on at the same time, the counter separates
        // folders within one process.
        path = fs::temp_directory_path() /
               ("pelora-test-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
        fs::create_directories(path);
    }
    ~TempDir() { fs::remove_all(path); }
    fs::path path;
    static inline std::atomic<int> counter{0};
};

std::string read_all(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

TEST(AtomicFile, WritesOwnerOnlyAndCreatesFolders) {
    TempDir dir;
    auto file = dir.path / "a" / "b" / "f.json";
    write_file_atomic(file, "one");
    EXPECT_EQ(read_all(file), "one");
    write_file_atomic(file, "two");
    EXPECT_EQ(read_all(file), "two");
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    // The mask drops the file type bits. This looks at the file after its second write, so a
    // replacement must be owner-only too.
    EXPECT_EQ(st.st_mode & 0777, 0600);
    // No temporary file is left behind.
    EXPECT_EQ(std::distance(fs::directory_iterator(file.parent_path()), fs::directory_iterator()),
              1);
}

TEST(AtomicFile, ReaderNeverSeesAMix) {
    TempDir dir;
    auto file = dir.path / "f";
    const std::string a(100000, 'a'), b(200000, 'b');
    // The file has to exist before the loop starts: read_all gives an empty string for a missing
    // file, which would count as bad.
    write_file_atomic(file, a);
    std::atomic<bool> done{false};
    std::thread writer([&] {
        for (int i = 0; i < 200; ++i) write_file_atomic(file, i % 2 ? a : b);
        done = true;
    });
    int bad = 0;
    while (!done) {
        auto s = read_all(file);
        if (s != a && s != b) ++bad;
    }
    writer.join();
    EXPECT_EQ(bad, 0);
}

TEST(AtomicFile, FailureLeavesTargetAloneAndNoTemporary) {
    TempDir dir;
    // A folder in the target's place makes the final replace fail, also for root.
    auto target = dir.path / "target";
    fs::create_directories(target / "inside");
    EXPECT_THROW(write_file_atomic(target, "lost"), fs::filesystem_error);
    EXPECT_TRUE(fs::is_directory(target / "inside"));
    // The one entry left is the target folder itself.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path), fs::directory_iterator()), 1);
}

}  // namespace
