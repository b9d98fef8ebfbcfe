#include "client/banner/picture_limits.h"

#include <gtest/gtest.h>

namespace {

using client::FrameBudget;
using client::PictureRefusal;

TEST(PictureLimits, CanvasesAtAndPastEachBound) {
    struct Case {
        int width, height;
        PictureRefusal refusal;
    } cases[] = {
        {368, 56, PictureRefusal::none},
        {2000, 2000, PictureRefusal::none},  // exactly 4 MP
        {2000, 2001, PictureRefusal::canvas},
        {4000, 4000, PictureRefusal::canvas},
        {100, 400, PictureRefusal::none},  // a quarter as wide as high
        {100, 401, PictureRefusal::aspect},
        {6400, 100, PictureRefusal::none},  // 64 times as wide
        {6401, 100, PictureRefusal::aspect},
        {1, 65535, PictureRefusal::aspect},
        {65535, 1, PictureRefusal::aspect},
        {0, 56, PictureRefusal::canvas},
        {368, -1, PictureRefusal::canvas},
    };
    for (const Case& c : cases)
        EXPECT_EQ(client::check_canvas(c.width, c.height), c.refusal) << c.width << "x" << c.height;
}

TEST(PictureLimits, TheBudgetCountsFramesAndTheirBytes) {
    // 200 banner-sized frames pass, the 201st does not.
    FrameBudget frames;
    for (int i = 0; i < 200; ++i) ASSERT_EQ(frames.take(368, 56), PictureRefusal::none) << i;
    EXPECT_EQ(frames.take(368, 56), PictureRefusal::frames);

    // 4 frames of 4 MP are 64,000,000 bytes, within 64 MiB; a fifth is not.
    FrameBudget bytes;
    for (int i = 0; i < 4; ++i) ASSERT_EQ(bytes.take(2000, 2000), PictureRefusal::none) << i;
    EXPECT_EQ(bytes.take(2000, 2000), PictureRefusal::bytes);

    // A frame larger than the canvas it claimed is refused as a canvas would be.
    FrameBudget odd;
    EXPECT_EQ(odd.take(5000, 5000), PictureRefusal::canvas);
}

}  // namespace
