/*
 * Checks the GIF encoder by reading its output back with a small separate decoder. decode walks
 * the blocks of the file, remembers the latest delay and hands the joined data of each image to
 * lzw_decode, which returns palette indices. The tests compare those indices, the delays and the
 * loop count with what went in; colours are skipped.
 */
#include "gif.h"

#include <gtest/gtest.h>

#include <random>

namespace {

// A plain GIF reader for what encode_gif writes: global table, one image per frame.
struct Decoded {
    // loops stays -1 when the file has no loop extension, which tells that apart from 0, loop
    // forever.
    int width = 0, height = 0, loops = -1;
    std::vector<std::vector<std::uint8_t>> frames;
    std::vector<int> delays;
};

std::vector<std::uint8_t> lzw_decode(const std::string& data, int min_size) {
    std::vector<std::vector<std::uint8_t>> dict;
    const unsigned clear = 1u << min_size, end = clear + 1;
    auto reset = [&] {
        // The two extra empty slots stand for the clear and end codes, so the first learned string
        // gets index clear + 2, which is 258 for min_size 8.
        dict.assign(clear + 2, {});
        for (unsigned i = 0; i < clear; ++i) dict[i] = {static_cast<std::uint8_t>(i)};
    };
    reset();
    int width = min_size + 1;
    std::size_t bit = 0;
    std::vector<std::uint8_t> out;
    int prev = -1;
    for (;;) {
        if (bit + width > data.size() * 8)
            throw std::runtime_error("LZW data ends without an end code");
        unsigned code = 0;
        // Codes are packed from the lowest bit up. With width 9, the first code is all of byte 0
        // plus the lowest bit of byte 1 as its bit 8.
        for (int i = 0; i < width; ++i, ++bit)
            code |= ((static_cast<std::uint8_t>(data[bit / 8]) >> (bit % 8)) & 1u) << i;
        if (code == clear) {
            reset();
            width = min_size + 1;
            prev = -1;
            continue;
        }
        if (code == end) return out;
        std::vector<std::uint8_t> entry;
        if (code < dict.size()) {
            entry = dict[code];
        } else if (code == dict.size() && prev >= 0) {
            // The code names the string that is about to be added. Pixels 7 7 7 arrive as codes 7
            // and 258: entry 258 does not exist yet, so it is built as {7} plus its own first
            // byte, {7, 7}.
            entry = dict[prev];
            entry.push_back(dict[prev][0]);
        } else {
            throw std::runtime_error("LZW code out of range");
        }
        // The first code after a clear has no predecessor and adds nothing. At 4096 entries the
        // table is full, because codes have at most 12 bits.
        if (prev >= 0 && dict.size() < 4096) {
            auto added = dict[prev];
            added.push_back(entry[0]);
            dict.push_back(added);
        }
        if (dict.size() == (1u << width) && width < 12) ++width;
        out.insert(out.end(), entry.begin(), entry.end());
        prev = static_cast<int>(code);
    }
}

Decoded decode(const std::string& gif) {
    Decoded d;
    EXPECT_EQ(gif.substr(0, 6), "GIF89a");
    auto u8 = [&](std::size_t i) { return static_cast<std::uint8_t>(gif.at(i)); };
    auto u16 = [&](std::size_t i) { return u8(i) | u8(i + 1) << 8; };
    d.width = u16(6);
    d.height = u16(8);
    // The fixed header takes 13 bytes. Low flag bits of 7 mean 2 << 7 = 256 colours of 3 bytes, so
    // the first block starts at 13 + 768 = 781.
    std::size_t p = 13 + (u8(10) & 0x80 ? 3 * (2 << (u8(10) & 7)) : 0);
    int delay = 0;
    for (;;) {
        std::uint8_t kind = u8(p);
        if (kind == 0x3B) return d;
        // Follows a chain of length-prefixed pieces up to the zero length and returns the position
        // after it; a chain 3 a b c 0 at q gives q + 5.
        auto sub_blocks = [&](std::size_t q, std::string* data) {
            while (u8(q)) {
                if (data) *data += gif.substr(q + 1, u8(q));
                q += 1 + u8(q);
            }
            return q + 1;
        };
        if (kind == 0x21) {
            std::uint8_t label = u8(p + 1);
            if (label == 0xF9) delay = u16(p + 4);
            if (label == 0xFF && gif.substr(p + 3, 11) == "NETSCAPE2.0") d.loops = u16(p + 16);
            p = sub_blocks(p + 2, nullptr);
        } else if (kind == 0x2C) {
            EXPECT_EQ(u16(p + 5), d.width);
            EXPECT_EQ(u16(p + 7), d.height);
            int min_size = u8(p + 10);
            std::string data;
            p = sub_blocks(p + 11, &data);
            d.frames.push_back(lzw_decode(data, min_size));
            d.delays.push_back(delay);
        } else {
            ADD_FAILURE() << "unexpected block " << int(kind);
            return d;
        }
    }
}

TEST(Gif, EncodedFramesDecodeToTheSamePixels) {
    std::array<std::array<std::uint8_t, 3>, 256> palette{};
    std::mt19937 rng(3);
    // Noise fills the code table and forces the clear code; runs give long codes.
    std::vector<dev_service::GifFrame> frames(3);
    const int w = 301, h = 97;
    for (std::size_t f = 0; f < frames.size(); ++f) {
        frames[f].delay_cs = static_cast<int>(5 + f);
        frames[f].pixels.resize(w * h);
        // Frame 0 is noise, frame 1 has runs of 50 equal pixels, and frame 2 repeats one 255 and
        // six zeros.
        for (int i = 0; i < w * h; ++i)
            frames[f].pixels[i] = f == 0 ? rng() : f == 1 ? (i / 50) % 256 : (i % 7 == 0 ? 255 : 0);
    }
    auto d = decode(dev_service::encode_gif(w, h, palette, frames));
    EXPECT_EQ(d.width, w);
    EXPECT_EQ(d.height, h);
    EXPECT_EQ(d.loops, 0);
    ASSERT_EQ(d.frames.size(), frames.size());
    for (std::size_t f = 0; f < frames.size(); ++f) {
        EXPECT_TRUE(d.frames[f] == frames[f].pixels) << "frame " << f;
        EXPECT_EQ(d.delays[f], frames[f].delay_cs);
    }
}

TEST(Gif, BannerIsAnAnimatedLoop) {
    auto d = decode(dev_service::make_banner_gif());
    EXPECT_EQ(d.width, 368);
    EXPECT_EQ(d.height, 56);
    EXPECT_EQ(d.loops, 0);
    ASSERT_GT(d.frames.size(), 1u);
    EXPECT_NE(d.frames[0], d.frames[1]);
}

}  // namespace
