// The banner's picture bytes: the GIF frame delays read from the file, then the sizing and the
// frame timing of the decoded frames.
#include <cstdint>
#include <cstring>
#include <optional>

#include "client/banner/banner_frames.h"
#include "client/banner/gif_delays.h"
#include "stubs/fuzz_input.h"

namespace {

// A small number read from the input; a whole double for the frame durations.
std::optional<double> duration(fuzz::Input& in) {
    const std::uint8_t kind = in.byte();
    if (kind % 4 == 0) return std::nullopt;
    double value = 0;
    std::uint8_t raw[8] = {};
    for (auto& b : raw) b = in.byte();
    std::memcpy(&value, raw, sizeof value);
    return value;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::Input in(data, size);
    if (in.byte() & 1) {
        if (auto delays = client::gif_frame_delays(in.rest())) {
            for (const auto& d : *delays) {
                (void)client::frame_delay_ms(d ? std::optional<double>(*d) : std::nullopt,
                                             std::nullopt);
            }
        }
        return 0;
    }
    // Sizes from the whole int range go through the sizing; small ones through the frames.
    std::int32_t w = 0, h = 0;
    for (int i = 0; i < 4; ++i)
        w = static_cast<std::int32_t>((static_cast<std::uint32_t>(w) << 8) | in.byte());
    for (int i = 0; i < 4; ++i)
        h = static_cast<std::int32_t>((static_cast<std::uint32_t>(h) << 8) | in.byte());
    const client::BannerSize size_of = client::target_size(w, h);
    if (size_of.width != client::BANNER_WIDTH || size_of.height < client::BANNER_MIN_HEIGHT ||
        size_of.height > client::BANNER_MAX_HEIGHT) {
        __builtin_trap();
    }
    const int delay = client::frame_delay_ms(duration(in), duration(in));
    if (delay < client::MIN_FRAME_DELAY_MS) __builtin_trap();

    client::DecodedPicture picture;
    picture.duration_ms = duration(in);
    const int frames = in.byte() % 3;
    for (int f = 0; f < frames; ++f) {
        const int fw = in.byte() % 24;
        const int fh = in.byte() % 24;
        client::PictureFrame frame{client::RgbaImage(fw, fh), duration(in)};
        for (auto& p : frame.image.pixels) p = in.byte();
        picture.frames.push_back(std::move(frame));
    }
    const client::PreparedBanner banner = client::prepare_banner(picture);
    // One delay per frame of an animation; a still picture has none.
    if (banner.frames.size() > 1 ? banner.delays_ms.size() != banner.frames.size()
                                 : !banner.delays_ms.empty()) {
        __builtin_trap();
    }
    return 0;
}
