/*
 * Builds animated GIFs as byte strings in memory and draws one banner with them. make_banner_gif
 * computes pixels as palette indices and hands the frames to encode_gif, which writes the header,
 * palette and loop extension and then passes the pixels of each frame to lzw. That function emits
 * its codes through a CodeWriter appending to the same output string. No state survives a call.
 */
#include "gif.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace dev_service {

namespace {

// Packs variable-width codes LSB first into 255-byte sub-blocks.
class CodeWriter {
  public:
    explicit CodeWriter(std::string& out) : out_(out) {}
    void put(unsigned code, int width) {
        // Fewer than 8 bits remain from the previous call, so with codes of up to 12 bits no more
        // than 19 are held here. The clear code, 256 in 9 bits, gives byte 0x00 and leaves a
        // single 1 bit; code 5 after it gives 0x0B.
        bits_ |= static_cast<std::uint32_t>(code) << nbits_;
        nbits_ += width;
        while (nbits_ >= 8) {
            byte(static_cast<char>(bits_ & 255));
            bits_ >>= 8;
            nbits_ -= 8;
        }
    }
    void finish() {
        if (nbits_ > 0) byte(static_cast<char>(bits_ & 255));
        flush();
        out_ += '\0';  // block terminator
    }

  private:
    void byte(char c) {
        block_ += c;
        if (block_.size() == 255) flush();
    }
    void flush() {
        // A length byte of 0 would end the image data early, so an empty block must write nothing.
        if (block_.empty()) return;
        out_ += static_cast<char>(block_.size());
        out_ += block_;
        block_.clear();
    }
    std::string& out_;
    std::string block_;
    std::uint32_t bits_ = 0;
    int nbits_ = 0;
};

void lzw(const std::vector<std::uint8_t>& pixels, std::string& out) {
    constexpr unsigned kClear = 256, kEnd = 257, kMaxCodes = 4096;
    out += static_cast<char>(8);  // minimum code size
    CodeWriter w(out);
    // table[prefix * 256 + byte] = code + 1 (0: no entry)
    std::vector<std::uint16_t> table(kMaxCodes * 256, 0);
    unsigned next = 258;
    int width = 9;
    w.put(kClear, width);
    if (pixels.empty()) {
        w.put(kEnd, width);
        w.finish();
        return;
    }
    unsigned prefix = pixels[0];
    // For pixels 7, 7, 7 the first pair is unknown, so 7 is written and the pair becomes code 258.
    // The third pixel then extends prefix to 258, which is written after the loop.
    for (std::size_t i = 1; i < pixels.size(); ++i) {
        unsigned c = pixels[i];
        std::uint16_t& slot = table[prefix * 256 + c];
        if (slot) {
            prefix = slot - 1u;
            continue;
        }
        w.put(prefix, width);
        slot = static_cast<std::uint16_t>(next + 1);
        ++next;
        // The decoder lags one entry behind, so it widens when it reaches 2^width itself.
        if (next > (1u << width) && width < 12) ++width;
        // Code 4095 has just been given out and codes cannot grow past 12 bits, so the dictionary
        // starts afresh. The pixel that becomes the new prefix needs no table entry and stays
        // valid.
        if (next == kMaxCodes) {
            w.put(kClear, width);
            std::fill(table.begin(), table.end(), 0);
            next = 258;
            width = 9;
        }
        prefix = c;
    }
    w.put(prefix, width);
    w.put(kEnd, width);
    w.finish();
}

void u16(std::string& out, int v) {
    out += static_cast<char>(v & 255);
    out += static_cast<char>((v >> 8) & 255);
}

}  // namespace

std::string encode_gif(int width, int height,
                       const std::array<std::array<std::uint8_t, 3>, 256>& palette,
                       const std::vector<GifFrame>& frames) {
    if (width <= 0 || height <= 0 || width > 65535 || height > 65535)
        throw std::invalid_argument("bad GIF size");
    std::string out = "GIF89a";
    u16(out, width);
    u16(out, height);
    out += static_cast<char>(0xF7);  // global table of 256 entries, 8 bits per primary
    out += '\0';                     // background index
    out += '\0';                     // square pixels
    for (const auto& rgb : palette)
        for (auto c : rgb) out += static_cast<char>(c);
    // NETSCAPE2.0 extension: loop forever.
    out += "\x21\xFF\x0BNETSCAPE2.0\x03\x01";
    // A loop count of 0 means endless. Zero bytes are appended on their own because += with a
    // string literal stops at its first NUL.
    u16(out, 0);
    out += '\0';
    for (const auto& f : frames) {
        // lzw takes no dimensions, so a wrong pixel count has to be caught here. The cast keeps
        // the product out of int, which 65535 x 65535 would overflow.
        if (f.pixels.size() != static_cast<std::size_t>(width) * height)
            throw std::invalid_argument("GIF frame size differs from the picture's");
        out += "\x21\xF9\x04";
        out += static_cast<char>(0x04);  // leave the frame in place
        u16(out, f.delay_cs);
        out += '\0';
        out += '\0';
        out += static_cast<char>(0x2C);
        u16(out, 0);
        u16(out, 0);
        u16(out, width);
        u16(out, height);
        out += '\0';  // no local table, not interlaced
        lzw(f.pixels, out);
    }
    out += static_cast<char>(0x3B);
    return out;
}

namespace {

// 5 x 7 glyphs, one row per byte, bit 4 is the leftmost column.
struct Glyph {
    char c;
    std::array<std::uint8_t, 7> rows;
};
constexpr std::array<Glyph, 8> kFont{{
    {'P', {0x1E, 0x11, 0x11, 0x1E, 0x10, 0x10, 0x10}},
    {'E', {0x1F, 0x10, 0x10, 0x1E, 0x10, 0x10, 0x1F}},
    {'L', {0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x1F}},
    {'O', {0x0E, 0x11, 0x11, 0x11, 0x11, 0x11, 0x0E}},
    {'R', {0x1E, 0x11, 0x11, 0x1E, 0x14, 0x12, 0x11}},
    {'A', {0x0E, 0x11, 0x11, 0x1F, 0x11, 0x11, 0x11}},
    {'V', {0x11, 0x11, 0x11, 0x11, 0x11, 0x0A, 0x04}},
    {'N', {0x11, 0x19, 0x15, 0x13, 0x11, 0x11, 0x11}},
}};

// Maps a pixel, relative to the text's top left corner, to a glyph bit. At scale 4 a character
// takes 24 pixels, the last 4 blank: x = 30 is character 1, column 1. Negative positions are
// refused first because division rounds towards zero and would put them in character 0. Characters
// without a glyph leave a gap.
bool ink(const std::string& text, int scale, int x, int y) {
    if (x < 0 || y < 0) return false;
    int advance = 6 * scale;
    int i = x / advance, col = (x % advance) / scale, row = y / scale;
    if (i < 0 || i >= static_cast<int>(text.size()) || col >= 5 || row < 0 || row >= 7)
        return false;
    for (const auto& g : kFont)
        if (g.c == text[i]) return (g.rows[row] >> (4 - col)) & 1;
    return false;
}

}  // namespace

std::string make_banner_gif() {
    constexpr int kW = 368, kH = 56, kFrames = 12, kScale = 4;
    // Palette: a 6 x 7 x 6 colour cube; pixels snap to its nearest entry.
    std::array<std::array<std::uint8_t, 3>, 256> palette{};
    // The cube fills entries 0 to 251; the last four stay black and index_of cannot return them.
    for (int r = 0; r < 6; ++r)
        for (int g = 0; g < 7; ++g)
            for (int b = 0; b < 6; ++b)
                palette[(r * 7 + g) * 6 + b] = {static_cast<std::uint8_t>(r * 51),
                                                static_cast<std::uint8_t>(g * 255 / 6),
                                                static_cast<std::uint8_t>(b * 51)};
    auto index_of = [](double r, double g, double b) {
        // Rounds to the nearest level. The left edge colour 59, 130, 246 gives levels 1, 3, 5 and
        // so index (1 * 7 + 3) * 6 + 5 = 65.
        auto q = [](double v, int levels) {
            return std::clamp(static_cast<int>(std::lround(v / 255.0 * (levels - 1))), 0,
                              levels - 1);
        };
        return static_cast<std::uint8_t>((q(r, 6) * 7 + q(g, 7)) * 6 + q(b, 6));
    };
    const std::string text = "PELORAVPN";
    const int text_w = static_cast<int>(text.size()) * 6 * kScale - kScale;
    const int tx = (kW - text_w) / 2, ty = (kH - 7 * kScale) / 2;
    std::vector<GifFrame> frames;
    for (int f = 0; f < kFrames; ++f) {
        GifFrame frame;
        frame.delay_cs = 10;
        frame.pixels.resize(kW * kH);
        // Centre of the band on the top row, moving about 40.7 pixels a frame from -60 to about
        // 387. Dividing by kFrames leaves out the end position, which the loop's restart takes
        // over.
        double sweep = -60.0 + (kW + 120.0) * f / kFrames;
        for (int y = 0; y < kH; ++y) {
            for (int x = 0; x < kW; ++x) {
                double t = static_cast<double>(x) / (kW - 1);
                // Blue to indigo, with a soft light band moving right.
                double r = 59 + (99 - 59) * t, g = 130 + (102 - 130) * t, b = 246 + (241 - 246) * t;
                double d = (x + y * 0.5 - sweep) / 28.0;
                double light = std::exp(-d * d) * 0.45;
                // Set before the light is blended in: white cannot get lighter, so the band seems
                // to pass behind the letters.
                if (ink(text, kScale, x - tx, y - ty)) r = g = b = 255;
                r += (255 - r) * light;
                g += (255 - g) * light;
                b += (255 - b) * light;
                frame.pixels[y * kW + x] = index_of(r, g, b);
            }
        }
        frames.push_back(std::move(frame));
    }
    return encode_gif(kW, kH, palette, frames);
}

}  // namespace dev_service
