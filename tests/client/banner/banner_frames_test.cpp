/*
 * Checks how a decoded picture becomes banner frames with one common size and a delay for each.
 * The size and delay rules are tested alone first, then prepare_banner runs on flat-coloured
 * frames, whose colour survives resizing and can be compared exactly. Frames without usable pixels
 * drop out together with their delays, and a picture of one frame gets no delays.
 */
#include "client/banner/banner_frames.h"

#include <gtest/gtest.h>

namespace {

using namespace client;

RgbaImage filled(int w, int h, std::uint8_t r, std::uint8_t g, std::uint8_t b) {
    RgbaImage image(w, h);
    for (std::size_t p = 0; p < image.pixels.size(); p += 4) {
        image.pixels[p] = r;
        image.pixels[p + 1] = g;
        image.pixels[p + 2] = b;
        image.pixels[p + 3] = 255;
    }
    return image;
}

TEST(BannerFrames, SizeFollowsAspectWithinBounds) {
    struct Case {
        int w, h, th;
    };
    // The width is fixed at 368 and the height is 368 * h / w held within 48 to 80: 300x50 gives
    // 61.3 and so 61, 1000x100 gives 36.8 and so 48. A width of 0 still gives 80.
    const Case cases[] = {
        {736, 112, 56}, {300, 50, 61}, {368, 368, 80}, {1000, 100, 48},
        {400, 87, 80},  {368, 48, 48}, {368, 47, 48},  {368, 81, 80},
        {1, 1, 80},     {0, 10, 80},   {10000, 1, 48},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.w << "x" << c.h);
        EXPECT_EQ(target_size(c.w, c.h), (BannerSize{368, c.th}));
    }
}

TEST(BannerFrames, DelayRule) {
    struct Case {
        std::optional<double> frame, picture;
        int delay;
    };
    // The frame's own delay wins over the picture's, even when it is 0. A 0 becomes 80, other
    // values below 40 rise to 40, and fractions are cut off, 41.9 to 41.
    const Case cases[] = {
        {0, {}, 80}, {20, {}, 40},  {41, {}, 41}, {100, {}, 100}, {{}, {}, 80}, {{}, 120, 120},
        {{}, 0, 80}, {30, 500, 40}, {0, 500, 80}, {41.9, {}, 41}, {-5, {}, 40},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.frame.value_or(-1) << "/" << c.picture.value_or(-1));
        EXPECT_EQ(frame_delay_ms(c.frame, c.picture), c.delay);
    }
}

TEST(BannerFrames, StillPictureIsResizedOnceWithoutDelays) {
    DecodedPicture picture;
    picture.frames.push_back({filled(736, 112, 200, 40, 10), 100.0});
    const auto prepared = prepare_banner(picture);
    EXPECT_EQ(prepared.size, (BannerSize{368, 56}));
    ASSERT_EQ(prepared.frames.size(), 1u);
    EXPECT_EQ(prepared.frames[0].width, 368);
    EXPECT_EQ(prepared.frames[0].height, 56);
    const std::uint8_t* mid = prepared.frames[0].at(184, 28);
    EXPECT_EQ((std::vector<int>{mid[0], mid[1], mid[2], mid[3]}),
              (std::vector<int>{200, 40, 10, 255}));
    EXPECT_TRUE(prepared.delays_ms.empty());
}

TEST(BannerFrames, AnimationKeepsOrderAndSqueezesEveryFrame) {
    DecodedPicture picture;
    picture.duration_ms = 120;
    picture.frames.push_back({filled(368, 368, 255, 0, 0), 20.0});
    picture.frames.push_back({RgbaImage(), 50.0});  // no pixels: left out
    picture.frames.push_back({filled(368, 368, 0, 0, 255), std::nullopt});
    picture.frames.push_back({filled(368, 80, 0, 255, 0), 0.0});
    const auto prepared = prepare_banner(picture);
    EXPECT_EQ(prepared.size, (BannerSize{368, 80}));
    ASSERT_EQ(prepared.frames.size(), 3u);
    // 20 rises to 40, the missing delay takes the picture's 120, and 0 becomes 80. The 50 of the
    // frame without pixels is gone, so delays and frames still pair up by index.
    EXPECT_EQ(prepared.delays_ms, (std::vector<int>{40, 120, 80}));
    const int reds[] = {255, 0, 0};
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(prepared.frames[i].width, 368);
        EXPECT_EQ(prepared.frames[i].height, 80);
        EXPECT_EQ(prepared.frames[i].at(10, 40)[0], reds[i]);
    }
}

TEST(BannerFrames, NothingUsableGivesNothing) {
    DecodedPicture picture;
    EXPECT_TRUE(prepare_banner(picture).frames.empty());
    picture.frames.push_back({RgbaImage(), std::nullopt});
    RgbaImage inconsistent(4, 4);
    // A 4x4 image needs 64 bytes, so with 3 its size and its buffer disagree.
    inconsistent.pixels.resize(3);
    picture.frames.push_back({inconsistent, std::nullopt});
    const auto prepared = prepare_banner(picture);
    EXPECT_TRUE(prepared.frames.empty());
    EXPECT_TRUE(prepared.delays_ms.empty());
}

}  // namespace
