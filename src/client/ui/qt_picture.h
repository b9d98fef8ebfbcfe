#pragma once

#include <QImage>
#include <optional>
#include <string_view>

#include "client/banner/picture.h"
#include "client/banner/picture_limits.h"

namespace client::ui {

// Decodes any picture QImageReader reads (PNG, GIF, JPEG, ...). Every GIF frame comes fully
// composed, with its own delay. A picture beyond `limits` gives nothing; its canvas is checked
// before the first frame is decoded. Uses no widget, so it may run on a worker thread.
std::optional<DecodedPicture> decode_picture(std::string_view bytes,
                                             const PictureLimits& limits = {});

// decode_picture, with every frame resized to the banner as it is decoded: the worker does the
// resampling, and only banner-sized frames are kept.
std::optional<DecodedPicture> decode_banner_picture(std::string_view bytes);

// Straight-alpha RGBA in both directions.
RgbaImage to_rgba(const QImage& image);
QImage to_qimage(const RgbaImage& image);

}  // namespace client::ui
