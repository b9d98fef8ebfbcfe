#include "client/platform/single_instance.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>

#include "support/scratch_dir.h"

namespace {

using namespace std::chrono_literals;
using client::platform::SingleInstance;

// A holder stopped (as in a debugger) gets knocks it never answers: a later start gives up.
// Killed outright it leaves its lock file and socket behind; neither blocks the next start,
// which then serves knocks itself.
TEST(SingleInstancePosix, KilledHolderNeverBlocks) {
    test_support::ScratchDir dir;
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        SingleInstance held("app", dir.path());
        held.listen([] { return true; });
        const char ok = held.primary() ? 'y' : 'n';
        (void)!::write(ready[1], &ok, 1);
        ::pause();
        ::_exit(0);
    }
    char ok = 0;
    ASSERT_EQ(::read(ready[0], &ok, 1), 1);
    ASSERT_EQ(ok, 'y');
    EXPECT_FALSE(SingleInstance("app", dir.path()).primary());
    EXPECT_TRUE(SingleInstance("app", dir.path()).knock(5s));

    ::kill(child, SIGSTOP);
    EXPECT_FALSE(SingleInstance("app", dir.path()).knock(300ms)) << "a stopped holder";
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    EXPECT_TRUE(std::filesystem::exists(dir.path() / "app.sock"));
    SingleInstance next("app", dir.path());
    ASSERT_TRUE(next.primary());
    int knocks = 0;
    next.listen([&] {
        ++knocks;
        return true;
    });
    EXPECT_TRUE(SingleInstance("app", dir.path()).knock(2s));
    EXPECT_EQ(knocks, 1);
}

}  // namespace
