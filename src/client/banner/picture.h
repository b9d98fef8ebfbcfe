#pragma once

#include <functional>
#include <optional>
#include <string_view>
#include <vector>

#include "client/banner/image_resample.h"

namespace client {

// One decoded frame, already composed onto the full picture.
struct PictureFrame {
    RgbaImage image;
    std::optional<double> duration_ms;  // how long the frame wants to be shown, when it says
};

// A decoded picture: one frame for a still image, several for an animation.
struct DecodedPicture {
    std::vector<PictureFrame> frames;
    std::optional<double> duration_ms;  // a picture-wide frame duration, when the format has one
};

// Turns encoded bytes (PNG, GIF, ...) into a picture; nothing when they cannot be decoded.
// Called on worker threads, so it must not touch the GUI.
using PictureDecoder = std::function<std::optional<DecodedPicture>(std::string_view bytes)>;

}  // namespace client
