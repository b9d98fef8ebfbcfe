#pragma once

#include <cstdint>
#include <vector>

namespace client {

// 8-bit RGBA pixels, row by row, no padding.
struct RgbaImage {
    int width = 0;
    int height = 0;
    std::vector<std::uint8_t> pixels;  // width * height * 4

    RgbaImage() = default;
    RgbaImage(int w, int h) : width(w), height(h), pixels(static_cast<std::size_t>(w) * h * 4) {}
    std::uint8_t* at(int x, int y) {
        return &pixels[(static_cast<std::size_t>(y) * width + x) * 4];
    }
    const std::uint8_t* at(int x, int y) const {
        return &pixels[(static_cast<std::size_t>(y) * width + x) * 4];
    }
};

// Separable Lanczos-3 resampling to exactly width x height. When shrinking, the kernel widens
// with the scale so every source pixel contributes. Works on premultiplied alpha, so
// transparent pixels do not bleed their colour into opaque neighbours.
RgbaImage lanczos_resize(const RgbaImage& source, int width, int height);

}  // namespace client
