#include "client/banner/banner_frames.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "client/banner/picture_limits.h"

namespace client {
namespace {

bool has_pixels(const RgbaImage& image) {
    return image.width > 0 && image.height > 0 &&
           image.pixels.size() == static_cast<std::size_t>(image.width) * image.height * 4;
}

}  // namespace

RgbaImage fit_banner(const RgbaImage& image, BannerSize size) {
    if (image.width == size.width && image.height == size.height) return image;
    return lanczos_resize(image, size.width, size.height);
}

BannerSize target_size(int width, int height) {
    // The product is formed in 64 bits so a large height cannot overflow: 736 x 120 gives 120 *
    // 368 / 736 = 60. A width of zero is raised to 1 to avoid dividing by zero.
    const long long scaled = static_cast<long long>(height) * BANNER_WIDTH / std::max(width, 1);
    const long long clamped = std::clamp<long long>(scaled, BANNER_MIN_HEIGHT, BANNER_MAX_HEIGHT);
    return {BANNER_WIDTH, static_cast<int>(clamped)};
}

int frame_delay_ms(std::optional<double> frame_ms, std::optional<double> picture_ms) {
    double d = frame_ms ? *frame_ms : picture_ms ? *picture_ms : DEFAULT_FRAME_DELAY_MS;
    if (d == 0.0 || std::isnan(d)) d = DEFAULT_FRAME_DELAY_MS;
    // Capped before the cast, since converting a double beyond the int range is undefined; the
    // next line raises negative values to 0 and then to the minimum.
    d = std::min(std::trunc(d), static_cast<double>(std::numeric_limits<int>::max()));
    return std::max(MIN_FRAME_DELAY_MS, static_cast<int>(std::max(d, 0.0)));
}

PreparedBanner prepare_banner(const DecodedPicture& picture) {
    std::vector<const PictureFrame*> usable;
    FrameBudget budget;
    for (const auto& frame : picture.frames) {
        if (!has_pixels(frame.image)) continue;
        if (budget.take(frame.image.width, frame.image.height) != PictureRefusal::none) return {};
        usable.push_back(&frame);
    }

    PreparedBanner prepared;
    if (usable.empty()) return prepared;
    prepared.size = target_size(usable.front()->image.width, usable.front()->image.height);
    for (const PictureFrame* frame : usable) {
        prepared.frames.push_back(fit_banner(frame->image, prepared.size));
        if (usable.size() > 1)
            prepared.delays_ms.push_back(frame_delay_ms(frame->duration_ms, picture.duration_ms));
    }
    return prepared;
}

}  // namespace client
