#include "client/banner/gif_delays.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using client::gif_frame_delays;
using Delays = std::vector<std::optional<int>>;

std::string u16(int v) { return {char(v & 255), char((v >> 8) & 255)}; }

// A GIF whose frames carry the given delays (in 1/100 s; none: no control block), with a global
// and a local colour table and the extensions real files hold. The pixel data is not decodable,
// which the scanner must not care about.
std::string gif(const std::vector<std::optional<int>>& delays_cs) {
    std::string out = "GIF89a" + u16(4) + u16(2) + char(0x81) + '\0' + '\0';
    out += std::string(12, '\x7f');  // 4-entry global table
    out += std::string("\x21\xFF\x0BNETSCAPE2.0\x03\x01", 16) + u16(0) + '\0';  // loop
    for (const auto& d : delays_cs) {
        out += std::string("\x21\xFE\x03hi!\x00", 7);  // comment
        if (d) out += std::string("\x21\xF9\x04\x04", 4) + u16(*d) + '\0' + '\0';
        out += "\x2C" + u16(0) + u16(0) + u16(4) + u16(2) + char(0x80);  // local 2-entry table
        out += std::string(6, '\x01');
        out += std::string("\x02\x03\x2C\x00\x01\x00", 6);  // code size, one sub-block, end
    }
    return out + ";";
}

TEST(GifDelays, ReadsEachFramesStoredDelay) {
    EXPECT_EQ(gif_frame_delays(gif({0, 3, std::nullopt, 12})), (Delays{0, 30, std::nullopt, 120}));
    EXPECT_EQ(gif_frame_delays(gif({})), Delays{});
    EXPECT_EQ(gif_frame_delays(std::string("GIF87a") + gif({7}).substr(6)), Delays{70});
}

TEST(GifDelays, DamageKeepsTheFramesBeforeIt) {
    const std::string whole = gif({5, 6, 7});
    const std::string two = gif({5, 6});
    EXPECT_EQ(gif_frame_delays(whole.substr(0, two.size() + 12)), (Delays{50, 60}));
    std::string stray = two.substr(0, two.size() - 1) + "\x99" + whole.substr(two.size() - 1);
    EXPECT_EQ(gif_frame_delays(stray), (Delays{50, 60}));
}

TEST(GifDelays, OtherBytesAreNoGif) {
    EXPECT_FALSE(gif_frame_delays(""));
    EXPECT_FALSE(gif_frame_delays("\x89PNG\r\n\x1a\n0000000000000"));
    EXPECT_FALSE(gif_frame_delays("GIF89a"));
}

}  // namespace
