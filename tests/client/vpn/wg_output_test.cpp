/*
 * Pins how the text printed by wg.exe is read, and how two readings become traffic figures. The
 * three readers take peer lines whose fields are split by blanks and pass over lines they cannot
 * use, so damaged text gives false or zero totals instead of an error. parse_transfer() sums the
 * peers, and next_stats() compares such a sum with the previous one.
 */
#include "client/vpn/wg_output.h"

#include <gtest/gtest.h>

namespace client::vpn {
namespace {

constexpr const char* KEY = "xTIBA5rboUvnH4htodjb6e697QjLERt1NAB4mZqp8Dg=";

std::string line(const std::string& rest) { return std::string(KEY) + "\t" + rest; }

TEST(HasWgHandshake, NeedsAPeerLineEndingInAPositiveTime) {
    // The last of at least two fields must be all digits and not zero: `000`, `17x` and `-5` are
    // refused. The 30-digit time is accepted, so the number need not fit an integer type.
    const struct {
        std::string text;
        bool expected;
    } cases[] = {
        {"", false},
        {line("0"), false},
        {line("1700000000"), true},
        {KEY, false},           // one field: skipped
        {"1700000000", false},  // one field: skipped
        {line("0") + "\n" + line("1700000000") + "\n", true},
        {line("0") + "\r\n" + line("000") + "\r\n", false},
        {line("17x"), false},
        {line("-5"), false},
        {std::string(KEY) + " \t  42", true},
        {line("123456789012345678901234567890"), true},
    };
    for (const auto& c : cases) EXPECT_EQ(has_wg_handshake(c.text), c.expected) << c.text;
}

TEST(HasTrafficAbove, AnyCounterAboveTheLimit) {
    // The limit itself does not count: 200 is refused, 201 accepted. A run of digits too long for
    // 64 bits is above it, whereas parse_transfer() skips such a line.
    const struct {
        std::string text;
        bool expected;
    } cases[] = {
        {"", false},
        {line("200\t200"), false},
        {line("201\t0"), true},
        {line("0\t201"), true},
        {line("200\t200") + "\n" + line("5\t201"), true},
        {line("201x\t0"), false},
        {line("99999999999999999999999\t0"), true},
    };
    for (const auto& c : cases) EXPECT_EQ(has_traffic_above(c.text, 200), c.expected) << c.text;
}

TEST(ParseTransfer, SumsThePeerLinesThatHaveNumbers) {
    // A line counts with both numbers or not at all: after 100 and 50, the lines `x 7` and `9` add
    // nothing, so the 7 is not in the sent total.
    const struct {
        std::string text;
        std::int64_t received, sent;
    } cases[] = {
        {"", 0, 0},
        {line("100\t50"), 100, 50},
        {line("100\t50") + "\n" + line("100\t50") + "\n", 200, 100},
        {line("100\t50") + "\n" + line("x\t7") + "\n" + line("9") + "\n", 100, 50},
        {"  \n" + line("100   50") + "\r\n\n", 100, 50},
        {line("99999999999999999999\t1") + "\n" + line("3\t4"), 3, 4},  // does not fit: skipped
    };
    for (const auto& c : cases) {
        const auto totals = parse_transfer(c.text);
        EXPECT_EQ(totals.received, c.received) << c.text;
        EXPECT_EQ(totals.sent, c.sent) << c.text;
    }
}

TEST(NextStats, SpeedsAreTheGrowthSinceThePreviousPoll) {
    // From {100, 50} to {300, 80} the growth is 200 received and 30 sent. When a counter falls,
    // its speed is 0 rather than negative and the new totals are still reported. Zero after zero
    // yields no value.
    const struct {
        TransferTotals previous, now;
        std::optional<TrafficStats> expected;
    } cases[] = {
        // The first poll compares with zero: everything counted so far is its speed.
        {{0, 0}, {100, 50}, TrafficStats{50, 100, 50, 100}},
        {{100, 50}, {300, 80}, TrafficStats{30, 200, 80, 300}},
        // A restarted tunnel counts from zero again.
        {{300, 80}, {10, 5}, TrafficStats{0, 0, 5, 10}},
        {{300, 80}, {0, 0}, TrafficStats{0, 0, 0, 0}},
        {{0, 0}, {0, 0}, std::nullopt},
    };
    for (const auto& c : cases) {
        const auto got = next_stats(c.previous, c.now);
        ASSERT_EQ(got.has_value(), c.expected.has_value());
        if (!got) continue;
        EXPECT_EQ(got->upload_speed, c.expected->upload_speed);
        EXPECT_EQ(got->download_speed, c.expected->download_speed);
        EXPECT_EQ(got->total_up, c.expected->total_up);
        EXPECT_EQ(got->total_down, c.expected->total_down);
    }
}

}  // namespace
}  // namespace client::vpn
