#pragma once

#include <array>
#include <cstdint>
#include <vector>

namespace make_banner {

using Rgb = std::array<std::uint8_t, 3>;
using Palette = std::array<Rgb, 256>;

// One palette for every frame of an animation: the exact colours when there are few enough,
// else a median cut weighted by how often each colour occurs.
Palette build_palette(const std::vector<std::vector<Rgb>>& frames);

// Every pixel mapped to its nearest palette entry.
std::vector<std::uint8_t> map_to_palette(const std::vector<Rgb>& pixels, const Palette& palette);

}  // namespace make_banner
