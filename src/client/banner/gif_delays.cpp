/*
 * Walks the block structure of a GIF without decoding pixels and collects the stored delays. A
 * delay read from a control block waits in pending until the next image has been skipped
 * completely, so an image cut short adds no entry.
 */
#include "client/banner/gif_delays.h"

#include <cstdint>

namespace client {
namespace {

class Reader {
  public:
    explicit Reader(std::string_view bytes) : bytes_(bytes) {}
    // The subtraction cannot wrap while pos_ stays within the bytes; byte and peek do not check,
    // so callers must ask has first.
    bool has(std::size_t n) const { return bytes_.size() - pos_ >= n; }
    std::uint8_t byte() { return static_cast<std::uint8_t>(bytes_[pos_++]); }
    std::uint8_t peek(std::size_t ahead) const {
        return static_cast<std::uint8_t>(bytes_[pos_ + ahead]);
    }
    bool skip(std::size_t n) {
        if (!has(n)) return false;
        pos_ += n;
        return true;
    }
    // A run of sub-blocks up to its empty terminator.
    bool skip_sub_blocks() {
        for (;;) {
            if (!has(1)) return false;
            const std::uint8_t size = byte();
            if (size == 0) return true;
            if (!skip(size)) return false;
        }
    }

  private:
    std::string_view bytes_;
    std::size_t pos_ = 0;
};

std::size_t colour_table_bytes(std::uint8_t packed) {
    // The top bit says whether a table follows and the low three bits give its size: 0x87 means 2
    // << 7 = 256 colours, 768 bytes.
    return (packed & 0x80) ? 3u * (2u << (packed & 0x07)) : 0u;
}

}  // namespace

std::optional<std::vector<std::optional<int>>> gif_frame_delays(std::string_view bytes) {
    if (bytes.size() < 13 || (bytes.substr(0, 6) != "GIF87a" && bytes.substr(0, 6) != "GIF89a"))
        return std::nullopt;
    Reader in(bytes);
    // Passes the six signature bytes and the screen's width and height.
    in.skip(10);
    const std::uint8_t screen_packed = in.byte();
    in.skip(2);
    std::vector<std::optional<int>> delays;
    if (!in.skip(colour_table_bytes(screen_packed))) return delays;

    std::optional<int> pending;
    while (in.has(1)) {
        const std::uint8_t kind = in.byte();
        if (kind == 0x3B) break;  // trailer
        if (kind == 0x21) {
            if (!in.has(1)) break;
            const std::uint8_t label = in.byte();
            if (label == 0xF9 && in.has(5) && in.peek(0) >= 4) {
                // Peeking leaves the position at the block's size byte, where skip_sub_blocks must
                // start. The delay is stored low byte first: 0A 00 is 10 hundredths, so 100 ms.
                pending = (in.peek(2) | (in.peek(3) << 8)) * 10;  // stored in 1/100 s
            }
            if (!in.skip_sub_blocks()) break;
        } else if (kind == 0x2C) {
            if (!in.has(9)) break;
            in.skip(8);
            const std::uint8_t packed = in.byte();
            if (!in.skip(colour_table_bytes(packed)) || !in.skip(1) || !in.skip_sub_blocks()) break;
            delays.push_back(pending);
            // A control block applies to one image only, so the next image must not inherit its
            // delay.
            pending.reset();
        } else {
            break;  // not a block a GIF can hold
        }
    }
    return delays;
}

}  // namespace client
