#include "client/ui/window_fit.h"

#include <algorithm>
#include <cmath>

namespace client::ui {
namespace {

// The drawn size Qt gives a window of `logical` pixels at this scale.
int device_size(int logical, double scale) {
    return static_cast<int>(std::lround(logical * scale));
}

int clamp_into(int at, int size, int start, int length) {
    if (size >= length) return start;
    return std::clamp(at, start, start + length - size);
}

}  // namespace

FitResult fit_window(const FitInput& in) {
    FitResult out{1.0, in.frame_x, in.frame_y};
    if (in.width <= 0 || in.height <= 0 || in.scale <= 0) return out;

    PixelRect usable = in.work_area;
    if (usable == in.screen && in.taskbar_height > 0)
        usable.height -=
            device_size(in.taskbar_height, in.taskbar_scale > 0 ? in.taskbar_scale : in.scale);
    const int room_w = usable.width - in.frame.left - in.frame.right;
    const int room_h = usable.height - in.frame.top - in.frame.bottom;
    if (room_w <= 0 || room_h <= 0) return out;

    const double wanted_w = in.width * in.scale;
    const double wanted_h = in.height * in.scale;
    // At the system's own 100 % the window keeps its size: only a scaled one grows past the
    // screen, and below 100 % the texts would be smaller than the system's own.
    const double system_scale = in.taskbar_scale > 0 ? in.taskbar_scale : in.scale;
    double factor =
        system_scale <= 1.0 ? 1.0 : std::min({1.0, room_w / wanted_w, room_h / wanted_h});
    if (factor < 1.0) {
        // A pixel of slack: at a fractional scale Qt's rounding between its own and device
        // pixels can place the frame one pixel lower than asked.
        const int fit_w = room_w - 1, fit_h = room_h - 1;
        // In thousandths, rounded down, and then checked against Qt's rounding of the size.
        factor = std::floor(std::min(fit_w / wanted_w, fit_h / wanted_h) * 1000.0) / 1000.0;
        // Rounded up to the thousandth Qt is given, so the drawn scale is not a hair below.
        const double floor_factor =
            std::min(1.0, std::ceil(MIN_DRAWN_SCALE / in.scale * 1000.0 - 1e-6) / 1000.0);
        while (factor > floor_factor && (device_size(in.width, in.scale * factor) > fit_w ||
                                         device_size(in.height, in.scale * factor) > fit_h))
            factor -= 0.001;
        factor = std::max(factor, floor_factor);
    }
    out.factor = factor;

    const int frame_w = device_size(in.width, in.scale * factor) + in.frame.left + in.frame.right;
    const int frame_h = device_size(in.height, in.scale * factor) + in.frame.top + in.frame.bottom;
    out.frame_x = clamp_into(in.frame_x, frame_w, usable.x, usable.width);
    out.frame_y = clamp_into(in.frame_y, frame_h, usable.y, usable.height);
    return out;
}

}  // namespace client::ui
