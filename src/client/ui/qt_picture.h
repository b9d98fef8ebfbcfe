#pragma once

#include <QImage>
#include <optional>
#include <string_view>

#include "client/banner/picture.h"

namespace client::ui {

// Decodes any picture QImageReader reads (PNG, GIF, JPEG, ...). Every GIF frame comes fully
// composed, with its own delay. Uses no widget, so it may run on a worker thread.
std::optional<DecodedPicture> decode_picture(std::string_view bytes);

// Straight-alpha RGBA in both directions.
RgbaImage to_rgba(const QImage& image);
QImage to_qimage(const RgbaImage& image);

}  // namespace client::ui
