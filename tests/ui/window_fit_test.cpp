#include "client/ui/window_fit.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>

using namespace client::ui;

namespace {

int drawn(int logical, double scale) { return static_cast<int>(std::lround(logical * scale)); }

// The frame, drawn at `factor`, lies inside `area`.
bool inside(const FitInput& in, const FitResult& out, const PixelRect& area) {
    const int w = drawn(in.width, in.scale * out.factor) + in.frame.left + in.frame.right;
    const int h = drawn(in.height, in.scale * out.factor) + in.frame.top + in.frame.bottom;
    return out.frame_x >= area.x && out.frame_y >= area.y &&
           out.frame_x + w <= area.x + area.width && out.frame_y + h <= area.y + area.height;
}

// Windows' own frame of a fixed-size window: a title bar and thin borders, scaled.
FrameMargins frame_at(double scale, int title = 31) {
    const int border = drawn(1, scale);
    return {border, drawn(title, scale), border, border};
}

}  // namespace

// The 400 x 680 window on the screens and scalings people have, with a taskbar (Windows) and
// without one (Wine reports the whole screen as the work area).
TEST(WindowFit, ScalesDownJustEnoughAndPlacesTheFrameInsideTheUsableArea) {
    struct Case {
        const char* name;
        double scale;
        PixelRect screen, work_area;
        int at_x, at_y;
        double factor;  // expected, to the thousandth
        PixelRect usable;
        int title = 31;  // the title bar at 100 %
        bool fits = true;  // false: too tall even at one device pixel per pixel
    } cases[] = {
        // clang-format off
        // 100 %: fits as it is, nothing moves.
        {"1080p 100% taskbar", 1.0, {0, 0, 1920, 1080}, {0, 0, 1920, 1032}, 760, 176, 1.0, {0, 0, 1920, 1032}},
        {"768p 100% no taskbar", 1.0, {0, 0, 1366, 768}, {0, 0, 1366, 768}, 483, 4, 1.0, {0, 0, 1366, 720}},
        // The laptops: 600 x 1020 at y = 81 on 1080 lines, 500 x 850 on 768.
        {"1080p 150% no taskbar", 1.5, {0, 0, 1920, 1080}, {0, 0, 1920, 1080}, 660, 81, 0.939, {0, 0, 1920, 1008}},
        {"1080p 150% taskbar", 1.5, {0, 0, 1920, 1080}, {0, 0, 1920, 1008}, 660, 81, 0.939, {0, 0, 1920, 1008}},
        {"1080p 175% no taskbar", 1.75, {0, 0, 1920, 1080}, {0, 0, 1920, 1080}, 610, 40, 0.789, {0, 0, 1920, 996}},
        // 768 lines above 100 %: one device pixel per pixel at least, the title bar at the top.
        {"768p 125% no taskbar", 1.25, {0, 0, 1366, 768}, {0, 0, 1366, 768}, 433, 0, 0.8, {0, 0, 1366, 708}, 31, false},
        {"768p 175% no taskbar", 1.75, {0, 0, 1366, 768}, {0, 0, 1366, 768}, 300, 40, 0.572, {0, 0, 1366, 684}, 31, false},
        {"768p 175% tall title", 1.75, {0, 0, 1366, 768}, {0, 0, 1366, 768}, 508, 90, 0.572, {0, 0, 1366, 684}, 51, false},
        // Fits, but not where it was put: moved up just enough.
        {"768p 100% placed low", 1.0, {0, 0, 1366, 768}, {0, 0, 1366, 768}, 483, 20, 1.0, {0, 0, 1366, 720}},
        // A taskbar at the top, and a second screen to the right of the first.
        {"taskbar on top", 1.5, {0, 0, 1920, 1080}, {0, 72, 1920, 1008}, 660, 0, 0.939, {0, 72, 1920, 1008}},
        {"second screen", 1.25, {1920, 0, 1366, 768}, {1920, 0, 1366, 728}, 1800, 300, 0.808, {1920, 0, 1366, 728}},
        // Narrower than the window: the width decides.
        {"portrait 480 wide", 1.25, {0, 0, 480, 2000}, {0, 0, 480, 1950}, 0, 0, 0.954, {0, 0, 480, 1950}},
        // clang-format on
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FitInput in;
        in.width = 400;
        in.height = 680;
        in.scale = c.scale;
        in.frame = frame_at(c.scale, c.title);
        in.screen = c.screen;
        in.work_area = c.work_area;
        in.taskbar_height = 48;
        in.frame_x = c.at_x;
        in.frame_y = c.at_y;
        const FitResult out = fit_window(in);
        EXPECT_NEAR(out.factor, c.factor, 0.0005);
        EXPECT_GE(c.scale * out.factor, MIN_DRAWN_SCALE);
        if (!c.fits) {
            EXPECT_FALSE(inside(in, out, c.usable));
            EXPECT_EQ(out.frame_y, c.usable.y) << "the title bar stays on the screen";
            EXPECT_GE(out.frame_x, c.usable.x);
            continue;
        }
        EXPECT_TRUE(inside(in, out, c.usable))
            << out.factor << " at " << out.frame_x << "," << out.frame_y;
        if (out.factor < 1.0) {
            FitResult bigger = out;
            // Three pixels more each way: the pixel of slack and Qt's rounding stay inside.
            bigger.factor += 3.0 / (std::min(in.width, in.height) * in.scale);
            EXPECT_FALSE(inside(in, bigger, c.usable)) << "scaled down more than needed";
        } else if (c.at_y == 20) {
            EXPECT_EQ(out.frame_y, 720 - (680 + 32)) << "the least move up";
        } else {
            EXPECT_EQ(out.frame_x, c.at_x) << "a window that fits stays where it is";
            EXPECT_EQ(out.frame_y, c.at_y);
        }
    }
}

// Measured again once Qt draws at the smaller scale: the window now fits, and the taskbar's
// room still follows the system's scale, not the drawn one.
TEST(WindowFit, ASecondLookAtTheScaledWindowOnlyPlacesIt) {
    FitInput in;
    in.width = 400;
    in.height = 680;
    in.scale = 1.5;
    in.frame = frame_at(1.5);
    in.screen = in.work_area = {0, 0, 1920, 1080};
    in.taskbar_height = 48;
    in.frame_x = 660;
    in.frame_y = 81;
    const double factor = fit_window(in).factor;
    ASSERT_LT(factor, 1.0);
    in.scale = 1.5 * factor;
    in.taskbar_scale = 1.5;
    const FitResult again = fit_window(in);
    EXPECT_EQ(again.factor, 1.0);
    EXPECT_TRUE(inside(in, again, {0, 0, 1920, 1008}));
    in.taskbar_scale = 0;  // as if the taskbar had shrunk with the window
    EXPECT_FALSE(inside(in, fit_window(in), {0, 0, 1920, 1008}));
}

TEST(WindowFit, InputWithoutRoomOrSizeLeavesTheWindowAlone) {
    struct Case {
        const char* name;
        int width, height;
        double scale;
        PixelRect work_area;
    } cases[] = {
        {"no work area", 400, 680, 1.5, {0, 0, 0, 0}},
        {"frame wider than the screen", 400, 680, 1.0, {0, 0, 1, 2000}},
        {"no window size", 0, 0, 1.5, {0, 0, 1920, 1040}},
        {"no scale", 400, 680, 0.0, {0, 0, 1920, 1040}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FitInput in;
        in.width = c.width;
        in.height = c.height;
        in.scale = c.scale;
        in.frame = frame_at(1.0);
        in.screen = {0, 0, 1920, 1080};
        in.work_area = c.work_area;
        in.frame_x = 12;
        in.frame_y = 34;
        EXPECT_EQ(fit_window(in), (FitResult{1.0, 12, 34}));
    }
    // At 100 % the size stays even where the frame does not fit (Wine's title bar with some
    // fonts is 53 px): only the title bar is kept on the screen.
    FitInput full;
    full.width = 400;
    full.height = 680;
    full.scale = 1.0;
    full.frame = {0, 53, 0, 0};
    full.screen = full.work_area = {0, 0, 1024, 768};
    full.taskbar_height = 48;
    full.frame_x = 300;
    full.frame_y = 40;
    EXPECT_EQ(fit_window(full), (FitResult{1.0, 300, 0}));

    // A screen far too small still gets a window Qt draws whole, at the floor.
    FitInput tiny;
    tiny.width = 400;
    tiny.height = 680;
    tiny.scale = 1.5;
    tiny.screen = tiny.work_area = {0, 0, 320, 240};
    EXPECT_EQ(fit_window(tiny).factor, 0.667);
}
