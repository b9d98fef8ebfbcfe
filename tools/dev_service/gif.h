#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace dev_service {

struct GifFrame {
    std::vector<std::uint8_t> pixels;  // width * height palette indices, row by row
    int delay_cs = 10;                 // hundredths of a second
};

// An endlessly looping GIF89a with one global 256-colour palette, LZW-compressed frames.
std::string encode_gif(int width, int height,
                       const std::array<std::array<std::uint8_t, 3>, 256>& palette,
                       const std::vector<GifFrame>& frames);

// The banner picture: 368 x 56, a light sweeping across the project's name.
std::string make_banner_gif();

}  // namespace dev_service
