/*
 * Follows one claim through its life with several SingleInstance objects in one process: taken,
 * refused to later ones, answering knocks, and free again once the holder is destroyed. The order
 * matters, as a knock fails until the holder listens.
 */
#include "client/platform/single_instance.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>

#include "support/scratch_dir.h"

namespace {

using namespace std::chrono_literals;
using client::platform::SingleInstance;

// A claim name of this test's own: the Windows name space is shared by the whole session.
std::string unique_name() {
    return "pelora-test-" +
           std::to_string(std::chrono::steady_clock::now().time_since_epoch().count());
}

TEST(SingleInstance, LaterStartsKnockOnTheHolderUntilItIsGone) {
    test_support::ScratchDir dir;
    const auto name = unique_name();
    auto first = std::make_unique<SingleInstance>(name, dir.path());
    ASSERT_TRUE(first->primary());

    SingleInstance second(name, dir.path());
    EXPECT_FALSE(second.primary());
    EXPECT_FALSE(second.knock(200ms)) << "nobody listens yet";

    // Atomic because the callback may run on another thread than the test.
    std::atomic<int> knocks{0};
    first->listen([&] { ++knocks; });
    EXPECT_TRUE(second.knock(2s));
    EXPECT_TRUE(SingleInstance(name, dir.path()).knock(2s));
    EXPECT_EQ(knocks, 2);
    EXPECT_THROW(second.listen([] {}), std::system_error);

    // The second object is still alive here, so a refused instance must not keep the name taken.
    first.reset();
    EXPECT_TRUE(SingleInstance(name, dir.path()).primary()) << "the claim went with its holder";
}

}  // namespace
