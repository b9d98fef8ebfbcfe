#include "client/ui/qt_picture.h"

#include <QBuffer>
#include <QByteArray>
#include <QImageReader>
#include <algorithm>
#include <cstdint>
#include <cstring>

#include "client/banner/banner_frames.h"
#include "client/banner/gif_delays.h"

namespace client::ui {

namespace {

// Qt's own cap on one decoded image, in MiB: a frame of the largest allowed canvas fits.
int allocation_limit_mib(const PictureLimits& limits) {
    const std::int64_t bytes = limits.max_canvas_pixels * 4;
    return static_cast<int>(std::min<std::int64_t>(bytes / (1 << 20) + 1, 1024));
}

template <class Shape>
std::optional<DecodedPicture> decode_frames(std::string_view bytes, const PictureLimits& limits,
                                            Shape&& shape) {
    QByteArray data(bytes.data(), static_cast<qsizetype>(bytes.size()));
    QBuffer buffer(&data);
    if (!buffer.open(QIODevice::ReadOnly)) return std::nullopt;
    QImageReader reader(&buffer);
    reader.setDecideFormatFromContent(true);
    reader.setAllocationLimit(allocation_limit_mib(limits));
    // The header's canvas decides before any frame is decoded; a format that does not tell is
    // checked on its first frame.
    if (const QSize canvas = reader.size(); canvas.isValid()) {
        if (check_canvas(canvas.width(), canvas.height(), limits) != PictureRefusal::none)
            return std::nullopt;
        // A GIF's frames are counted without decoding them: a picture that would run out of
        // budget is refused before its first frame costs anything.
        FrameBudget ahead(limits);
        for (int i = 0, n = std::max(0, reader.imageCount()); i < n; ++i)
            if (ahead.take(canvas.width(), canvas.height()) != PictureRefusal::none)
                return std::nullopt;
    }
    const bool animated = reader.supportsAnimation();
    const auto stored_delays = gif_frame_delays(bytes);

    FrameBudget budget(limits);
    DecodedPicture picture;
    for (;;) {
        if (!picture.frames.empty() && !reader.canRead()) break;
        const QImage image = reader.read();
        // A damaged later frame ends the animation with the frames read so far.
        if (image.isNull()) break;
        if (budget.take(image.width(), image.height()) != PictureRefusal::none) return std::nullopt;
        PictureFrame frame{shape(to_rgba(image)), std::nullopt};
        const std::size_t index = picture.frames.size();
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

}  // namespace

std::optional<DecodedPicture> decode_picture(std::string_view bytes, const PictureLimits& limits) {
    return decode_frames(bytes, limits, [](RgbaImage image) { return image; });
}

std::optional<DecodedPicture> decode_banner_picture(std::string_view bytes) {
    std::optional<BannerSize> size;
    return decode_frames(bytes, PictureLimits{}, [&size](RgbaImage image) {
        if (!size) size = target_size(image.width, image.height);
        return fit_banner(image, *size);
    });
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
