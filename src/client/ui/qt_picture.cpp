/*
 * Turns encoded picture bytes into RGBA frames with QImageReader and copies pixels between QImage
 * and RgbaImage. decode_picture sends every image it reads through to_rgba and pairs it with a
 * delay where one is known; to_qimage goes the other way. Pixels are copied row by row, because a
 * QImage may pad its lines while RgbaImage is packed at four bytes per pixel.
 */
#include "client/ui/qt_picture.h"

#include <QBuffer>
#include <QByteArray>
#include <QImageReader>
#include <cstring>

#include "client/banner/gif_delays.h"

namespace client::ui {

std::optional<DecodedPicture> decode_picture(std::string_view bytes) {
    // Must outlive buffer and reader, which read from it without a copy of their own.
    QByteArray data(bytes.data(), static_cast<qsizetype>(bytes.size()));
    QBuffer buffer(&data);
    if (!buffer.open(QIODevice::ReadOnly)) return std::nullopt;
    QImageReader reader(&buffer);
    reader.setDecideFormatFromContent(true);
    const bool animated = reader.supportsAnimation();
    const auto stored_delays = gif_frame_delays(bytes);

    DecodedPicture picture;
    for (;;) {
        // The first read is tried unconditionally; canRead() decides only whether another frame
        // follows.
        if (!picture.frames.empty() && !reader.canRead()) break;
        const QImage image = reader.read();
        // A damaged later frame ends the animation with the frames read so far.
        if (image.isNull()) break;
        PictureFrame frame{to_rgba(image), std::nullopt};
        const std::size_t index = picture.frames.size();
        // Delays parsed from the GIF win. With three of them, a fourth frame (index 3) falls back
        // to the reader's delay, and a still picture keeps none.
        if (stored_delays && index < stored_delays->size()) {
            frame.duration_ms = (*stored_delays)[index];
        } else if (animated) {
            frame.duration_ms = reader.nextImageDelay();  // the delay of the frame just read
        }
        picture.frames.push_back(std::move(frame));
    }
    if (picture.frames.empty()) return std::nullopt;
    return picture;
}

RgbaImage to_rgba(const QImage& image) {
    const QImage rgba = image.convertToFormat(QImage::Format_RGBA8888);
    RgbaImage out(rgba.width(), rgba.height());
    const std::size_t row = static_cast<std::size_t>(rgba.width()) * 4;
    for (int y = 0; y < rgba.height(); ++y) std::memcpy(out.at(0, y), rgba.constScanLine(y), row);
    return out;
}

QImage to_qimage(const RgbaImage& image) {
    // A 2 x 3 picture must hold exactly 24 bytes, or the row copies below would read out of
    // bounds.
    if (image.width <= 0 || image.height <= 0 ||
        image.pixels.size() != static_cast<std::size_t>(image.width) * image.height * 4)
        return {};
    QImage out(image.width, image.height, QImage::Format_RGBA8888);
    if (out.isNull()) return out;
    const std::size_t row = static_cast<std::size_t>(image.width) * 4;
    for (int y = 0; y < image.height; ++y) std::memcpy(out.scanLine(y), image.at(0, y), row);
    return out;
}

}  // namespace client::ui
