/*
 * Checks that format_speed steps its units by 1024 and prints one decimal.
 */
#include "client/vpn/format_speed.h"

#include <gtest/gtest.h>

namespace client::vpn {
namespace {

// 1048575 is below 1024 * 1024, so it stays in KB and rounds to 1024.0. TB is the last unit, hence
// 4096.0 TB/s.
TEST(FormatSpeed, PicksTheUnitBeforeRounding) {
    const struct {
        double bps;
        const char* text;
    } cases[] = {
        {0, "0.0 B/s"},
        {1023, "1023.0 B/s"},
        {1024, "1.0 KB/s"},
        {1536, "1.5 KB/s"},
        {1048575, "1024.0 KB/s"},
        {1048576, "1.0 MB/s"},
        {1073741824, "1.0 GB/s"},
        {1099511627776, "1.0 TB/s"},
        {1099511627776.0 * 4096, "4096.0 TB/s"},
    };
    for (const auto& c : cases) EXPECT_EQ(format_speed(c.bps), c.text) << c.bps;
}

}  // namespace
}  // namespace client::vpn
