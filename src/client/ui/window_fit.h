#pragma once

namespace client::ui {

// Screen areas in device pixels.
struct PixelRect {
    int x = 0, y = 0, width = 0, height = 0;
    bool operator==(const PixelRect&) const = default;
};

struct FrameMargins {
    int left = 0, top = 0, right = 0, bottom = 0;
};

// What the fit rule looks at, all in device pixels except the window's own size.
struct FitInput {
    int width = 0, height = 0;  // the window's content, logical pixels
    double scale = 1.0;  // device pixels per logical pixel the system asks for (1.5 at 150 %)
    FrameMargins frame;  // title bar and borders the system draws around it
    PixelRect screen;
    PixelRect work_area;  // the screen without the taskbar
    // The taskbar's height at 100 %: kept free when the system reports a work area that is the
    // whole screen (Wine does, with no taskbar), since a real taskbar would sit there.
    int taskbar_height = 0;
    // The system's own scale, which the taskbar follows; 0: `scale`. They differ once Qt was
    // asked for a smaller scale than the system's.
    double taskbar_scale = 0;
    int frame_x = 0, frame_y = 0;  // where the frame's top-left corner is now
};

struct FitResult {
    double factor = 1.0;  // multiplies `scale`: at most 1, and 1 when the window fits as it is
    int frame_x = 0, frame_y = 0;
    bool operator==(const FitResult&) const = default;
};

// Never fewer device pixels than logical ones: below that Qt's widgets paint at full size into
// clips that did shrink, so part of every screen is simply not drawn. A window that still does
// not fit keeps its title bar on the screen and lets its bottom run under the taskbar.
inline constexpr double MIN_DRAWN_SCALE = 1.0;

// Scales the window down just enough for it and its frame to fit the usable part of the
// screen (down to MIN_DRAWN_SCALE), then moves the frame the least distance that puts it inside
// that part, or its top at the top where it is too tall. At the system's 100 % the size stays. Input that makes no sense (no room at all, no size) leaves
// the window as it is.
FitResult fit_window(const FitInput& in);

}  // namespace client::ui
