#include "client/proxy/connect_deadline.h"

#include <gtest/gtest.h>

#include <thread>

namespace client::proxy::os {
namespace {

// A connect tries each resolved address with what is left of one budget: once it has run out,
// every later address gets nothing rather than a fresh time-out.
TEST(ConnectDeadline, OneBudgetRunsOutForEveryLaterAddress) {
    const Deadline budget(0.05);
    ASSERT_TRUE(budget.left());
    EXPECT_LE(*budget.left(), 0.05);
    EXPECT_FALSE(budget.passed());
    std::this_thread::sleep_for(std::chrono::milliseconds(80));
    EXPECT_TRUE(budget.passed());
    EXPECT_EQ(budget.left(), 0.0);

    const Deadline none(std::nullopt);
    EXPECT_FALSE(none.left());
    EXPECT_FALSE(none.passed());
    EXPECT_FALSE(Deadline(1e300).passed());  // an absurd time-out is no overflow
}

}  // namespace
}  // namespace client::proxy::os
