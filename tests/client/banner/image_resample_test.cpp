/*
 * Checks lanczos_resize on small synthetic images whose right result is known without a reference
 * picture: flat colour, a ramp, an unchanged size, and a hard edge between transparent and opaque
 * pixels. Together they require filter weights that sum to one, colour weighted by its alpha, and
 * an exception for unusable sizes.
 */
#include "client/banner/image_resample.h"

#include <gtest/gtest.h>

#include <cmath>

namespace {

using client::lanczos_resize;
using client::RgbaImage;

RgbaImage filled(int w, int h, std::uint8_t r, std::uint8_t g, std::uint8_t b, std::uint8_t a) {
    RgbaImage img(w, h);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            auto* p = img.at(x, y);
            p[0] = r, p[1] = g, p[2] = b, p[3] = a;
        }
    return img;
}

TEST(LanczosResize, FlatColourStaysFlatAtEverySize) {
    const auto src = filled(37, 23, 200, 100, 50, 255);
    // The sizes cover growing, shrinking, a single pixel, one unchanged axis (37), and one axis
    // growing while the other shrinks (500x3).
    for (auto [w, h] : {std::pair{368, 56}, {10, 5}, {1, 1}, {37, 80}, {500, 3}}) {
        auto out = lanczos_resize(src, w, h);
        ASSERT_EQ(out.width, w);
        ASSERT_EQ(out.height, h);
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x) {
                const auto* p = out.at(x, y);
                ASSERT_EQ(p[0], 200) << w << "x" << h;
                ASSERT_EQ(p[1], 100);
                ASSERT_EQ(p[2], 50);
                ASSERT_EQ(p[3], 255);
            }
    }
}

TEST(LanczosResize, SameSizeIsACopy) {
    auto src = filled(4, 3, 1, 2, 3, 4);
    // One odd pixel betrays a shift that flat colour would hide. At alpha 4, a detour through
    // 8-bit premultiplied colour would show too: 99 * 4 / 255 rounds to 2, which divides back to
    // about 127.
    src.at(2, 1)[0] = 99;
    auto out = lanczos_resize(src, 4, 3);
    EXPECT_EQ(out.pixels, src.pixels);
}

TEST(LanczosResize, GradientKeepsItsShapeWhenHalved) {
    // A horizontal ramp 0..255 over 256 pixels, halved: the mean of each pixel pair.
    RgbaImage src(256, 4);
    for (int y = 0; y < 4; ++y)
        for (int x = 0; x < 256; ++x) {
            auto* p = src.at(x, y);
            p[0] = p[1] = p[2] = static_cast<std::uint8_t>(x);
            p[3] = 255;
        }
    // Output pixel 10 covers source columns 20 and 21, whose mean is 20.5, hence 2 * x + 0.5
    // below. A byte cannot hold the half, so the check allows 1.
    auto out = lanczos_resize(src, 128, 2);
    // Away from the borders the ramp is reproduced within rounding.
    for (int x = 8; x < 120; ++x) EXPECT_NEAR(out.at(x, 1)[0], 2 * x + 0.5, 1.0) << x;
}

TEST(LanczosResize, TransparentNeighboursDoNotTint) {
    // Left half transparent red, right half opaque blue: no red may appear in the result.
    RgbaImage src(8, 8);
    for (int y = 0; y < 8; ++y)
        for (int x = 0; x < 8; ++x) {
            auto* p = src.at(x, y);
            const bool left = x < 4;
            p[0] = left ? 255 : 0, p[1] = 0, p[2] = left ? 0 : 255, p[3] = left ? 0 : 255;
        }
    auto out = lanczos_resize(src, 20, 20);
    for (int y = 0; y < 20; ++y)
        for (int x = 0; x < 20; ++x)
            if (out.at(x, y)[3] > 16) {
                // Nearly transparent pixels are left out, since dividing by a tiny alpha magnifies
                // rounding errors in the colour.
                EXPECT_LT(out.at(x, y)[0], 8) << x << "," << y;
            }
}

TEST(LanczosResize, RejectsBadSizes) {
    EXPECT_THROW(lanczos_resize(filled(2, 2, 0, 0, 0, 0), 0, 5), std::invalid_argument);
    EXPECT_THROW(lanczos_resize(RgbaImage{}, 5, 5), std::invalid_argument);
}

}  // namespace
