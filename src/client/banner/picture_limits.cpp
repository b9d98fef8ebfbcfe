#include "client/banner/picture_limits.h"

namespace client {

PictureRefusal check_canvas(int width, int height, const PictureLimits& limits) {
    if (width <= 0 || height <= 0) return PictureRefusal::canvas;
    if (static_cast<std::int64_t>(width) * height > limits.max_canvas_pixels)
        return PictureRefusal::canvas;
    const double aspect = static_cast<double>(width) / height;
    if (aspect < limits.min_aspect || aspect > limits.max_aspect) return PictureRefusal::aspect;
    return PictureRefusal::none;
}

PictureRefusal FrameBudget::take(int width, int height) {
    if (const PictureRefusal canvas = check_canvas(width, height, limits_);
        canvas != PictureRefusal::none)
        return canvas;
    if (++frames_ > limits_.max_frames) return PictureRefusal::frames;
    // At most 4 MP a frame, so this never overflows.
    bytes_ += static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 4;
    if (bytes_ > limits_.max_decoded_bytes) return PictureRefusal::bytes;
    return PictureRefusal::none;
}

}  // namespace client
