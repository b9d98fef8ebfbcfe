#pragma once

#include <cstddef>
#include <cstdint>

// Bounds on a banner picture from the network: a few hundred bytes of GIF can ask for gigabytes
// of decoded frames, so the canvas, the frame count and the decoded bytes are all capped.
namespace client {

struct PictureLimits {
    std::int64_t max_canvas_pixels = 4'000'000;
    // Width over height. The banner is 4.6 to 7.7 times as wide as high; a square picture is
    // squeezed into it, a needle of a picture is no banner.
    double min_aspect = 0.25;
    double max_aspect = 64.0;
    int max_frames = 200;
    // All frames as decoded, 4 bytes a pixel.
    std::size_t max_decoded_bytes = std::size_t{64} << 20;
};

enum class PictureRefusal { none, canvas, aspect, frames, bytes };

// Whether a canvas of width x height may be decoded at all.
PictureRefusal check_canvas(int width, int height, const PictureLimits& limits = {});

// Counts decoded frames against the limits, one call per frame as it comes out of the decoder.
class FrameBudget {
  public:
    explicit FrameBudget(const PictureLimits& limits = {}) : limits_(limits) {}
    PictureRefusal take(int width, int height);

  private:
    PictureLimits limits_;
    int frames_ = 0;
    std::size_t bytes_ = 0;
};

}  // namespace client
