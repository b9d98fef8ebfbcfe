#include "client/platform/single_instance.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>

#include "support/scratch_dir.h"

namespace {

using namespace std::chrono_literals;
using client::platform::MutexClaim;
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

    std::atomic<int> knocks{0};
    first->listen([&] {
        ++knocks;
        return true;
    });
    EXPECT_TRUE(second.knock(2s));
    EXPECT_TRUE(SingleInstance(name, dir.path()).knock(2s));
    EXPECT_EQ(knocks, 2);
    EXPECT_THROW(second.listen([] { return true; }), std::system_error);

    first.reset();
    EXPECT_TRUE(SingleInstance(name, dir.path()).primary()) << "the claim went with its holder";
}

// A holder whose window does not come forward (its UI thread hangs, or says no) gets no
// answer through: the later start gives up after its step instead of waiting for ever, and
// the holder's channel still serves the next start once it answers again.
TEST(SingleInstance, AHolderThatDoesNotAnswerIsGivenUpOn) {
    test_support::ScratchDir dir;
    const auto name = unique_name();
    SingleInstance first(name, dir.path());
    ASSERT_TRUE(first.primary());
    enum Mode { hang, refuse, answer };
    // Shared with the holder's thread, which outlives the test.
    struct Window {
        std::mutex m;
        std::condition_variable cv;
        Mode mode = hang;
        void set(Mode next) {
            {
                std::lock_guard lock(m);
                mode = next;
            }
            cv.notify_all();
        }
    };
    auto window = std::make_shared<Window>();
    first.listen(
        [window] {
            std::unique_lock lock(window->m);
            // Hangs until the test moves on: a frozen window.
            window->cv.wait(lock, [&] { return window->mode != hang; });
            return window->mode == answer;
        },
        30s);

    SingleInstance later(name, dir.path());
    EXPECT_FALSE(later.knock(300ms)) << "frozen holder";
    window->set(refuse);
    EXPECT_FALSE(later.knock(5s)) << "a holder that says no";
    window->set(answer);
    EXPECT_TRUE(later.knock(5s));
}

TEST(MutexClaim, AnExistingOrForbiddenMutexMeansAnotherCopyRuns) {
    struct Case {
        bool handle_made;
        std::uint32_t last_error;
        MutexClaim expected;
    } cases[] = {
        {true, 0, MutexClaim::ours},            // new
        {true, 183, MutexClaim::another_copy},  // ERROR_ALREADY_EXISTS
        {false, 5, MutexClaim::another_copy},   // ERROR_ACCESS_DENIED: held with other rights
        {false, 123, MutexClaim::failed},       // ERROR_INVALID_NAME
        {false, 0, MutexClaim::failed},
    };
    for (const Case& c : cases)
        EXPECT_EQ(client::platform::read_mutex_claim(c.handle_made, c.last_error), c.expected)
            << c.handle_made << " " << c.last_error;
}

}  // namespace
