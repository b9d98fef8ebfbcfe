#pragma once

#include <optional>
#include <string_view>
#include <vector>

namespace client {

// The delay each frame of a GIF asks for, in milliseconds, in frame order; nothing for a frame
// without a graphic control block. Picture decoders tend to rewrite short delays (0 becomes
// 100 ms in Qt), so the banner reads the stored values itself. A damaged file gives the frames
// before the damage; bytes that are not a GIF give nothing.
std::optional<std::vector<std::optional<int>>> gif_frame_delays(std::string_view bytes);

}  // namespace client
