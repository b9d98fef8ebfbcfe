#pragma once

#include <optional>
#include <vector>

#include "client/banner/picture.h"

// The banner's sizing and timing rules, kept free of the GUI so they can be checked directly.
namespace client {

inline constexpr int BANNER_WIDTH = 368;
inline constexpr int BANNER_MIN_HEIGHT = 48;
inline constexpr int BANNER_MAX_HEIGHT = 80;
inline constexpr int DEFAULT_FRAME_DELAY_MS = 80;
// Bounds the redraw rate at 25 per second.
inline constexpr int MIN_FRAME_DELAY_MS = 40;

struct BannerSize {
    int width = 0;
    int height = 0;
    friend bool operator==(const BannerSize&, const BannerSize&) = default;
};

// The banner keeps its width and follows the picture's aspect ratio within the height bounds;
// a clamped picture is stretched or squeezed, never cropped.
BannerSize target_size(int width, int height);

// The frame's own duration, else the picture's, else the default; zero also means the default.
int frame_delay_ms(std::optional<double> frame_ms, std::optional<double> picture_ms);

// Frames resized to the banner size once, with their delays (empty for a still picture).
struct PreparedBanner {
    BannerSize size;
    std::vector<RgbaImage> frames;
    std::vector<int> delays_ms;
};

// The frame at exactly `size` (a Lanczos resize, unless it already is).
RgbaImage fit_banner(const RgbaImage& image, BannerSize size);

// A picture with more than one frame becomes an animation, anything else a still picture.
// Frames without pixels are left out; nothing remains when no frame has any, nor for a picture
// beyond the picture limits (the resize of such a picture alone would take seconds).
PreparedBanner prepare_banner(const DecodedPicture& picture);

}  // namespace client
