/*
 * Resizes an image in two one-dimensional passes, first along the rows and then down the columns.
 * make_taps works out once per axis which source pixels feed each output pixel and with what
 * weight, and both passes just sum with those tables. Colours are multiplied by alpha before the
 * first pass and divided by it after the second, with floats in between so that rounding to bytes
 * happens once.
 */
#include "client/banner/image_resample.h"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <stdexcept>

namespace client {
namespace {

constexpr double kSupport = 3.0;

double sinc(double x) {
    // The limit at zero, where the formula would divide zero by zero.
    if (x == 0.0) return 1.0;
    const double px = std::numbers::pi * x;
    return std::sin(px) / px;
}

double lanczos3(double x) { return std::abs(x) < kSupport ? sinc(x) * sinc(x / kSupport) : 0.0; }

// For each output coordinate, the first contributing source index and the normalised weights.
struct Taps {
    std::vector<int> first;
    std::vector<int> count;
    std::vector<float> weights;  // count[i] entries per output, at stride `stride`
    int stride = 0;
};

Taps make_taps(int in_size, int out_size) {
    const double scale = static_cast<double>(in_size) / out_size;
    // Enlarging keeps the kernel at three source pixels to each side; shrinking widens it, so 1000
    // to 250 pixels has scale 4 and a support of 12.
    const double filter_scale = std::max(scale, 1.0);
    const double support = kSupport * filter_scale;
    Taps t;
    // Room for the widest window once its ends are rounded outwards: a support of 12 gives 25
    // entries.
    t.stride = static_cast<int>(std::ceil(support)) * 2 + 1;
    t.first.resize(out_size);
    t.count.resize(out_size);
    t.weights.assign(static_cast<std::size_t>(out_size) * t.stride, 0.0f);
    for (int i = 0; i < out_size; ++i) {
        // Positions are measured at pixel centres. At scale 2, output 0 is centred on 1.0, midway
        // between source pixels 0 and 1 at 0.5 and 1.5; without the halves the picture would
        // shift.
        const double center = (i + 0.5) * scale;
        const int lo = std::max(0, static_cast<int>(std::floor(center - support)));
        const int hi = std::min(in_size, static_cast<int>(std::ceil(center + support)));
        double sum = 0.0;
        int n = 0;
        std::vector<double> w;
        for (int s = lo; s < hi && n < t.stride; ++s, ++n) {
            w.push_back(lanczos3((s + 0.5 - center) / filter_scale));
            sum += w.back();
        }
        t.first[i] = lo;
        t.count[i] = n;
        // Dividing by the sum makes the weights add up to 1, so a flat area keeps its brightness
        // even at the borders, where part of the kernel is cut off.
        for (int k = 0; k < n; ++k)
            t.weights[static_cast<std::size_t>(i) * t.stride + k] =
                static_cast<float>(sum != 0.0 ? w[k] / sum : 0.0);
    }
    return t;
}

std::uint8_t to_byte(float v) {
    // The kernel has negative parts, so sums can leave the byte range; without the clamp 260 would
    // wrap to 4.
    return static_cast<std::uint8_t>(std::clamp(std::lround(v), 0L, 255L));
}

}  // namespace

RgbaImage lanczos_resize(const RgbaImage& source, int width, int height) {
    if (width <= 0 || height <= 0) throw std::invalid_argument("target size must be positive");
    if (source.width <= 0 || source.height <= 0 ||
        source.pixels.size() != static_cast<std::size_t>(source.width) * source.height * 4)
        throw std::invalid_argument("source image is empty or inconsistent");
    if (width == source.width && height == source.height) return source;

    // Premultiplied float copy of the source.
    const int sw = source.width, sh = source.height;
    std::vector<float> pre(static_cast<std::size_t>(sw) * sh * 4);
    for (std::size_t p = 0; p < pre.size(); p += 4) {
        // Only the colours are scaled, and alpha stays in 0 to 255: a colour of 200 at alpha 128
        // is stored as about 100.4.
        const float a = source.pixels[p + 3] / 255.0f;
        for (int c = 0; c < 3; ++c) pre[p + c] = source.pixels[p + c] * a;
        pre[p + 3] = source.pixels[p + 3];
    }

    // Horizontal pass: sw x sh -> width x sh.
    const Taps tx = make_taps(sw, width);
    // Values stay unclamped here, so overshoot from the first pass can still cancel out in the
    // second.
    std::vector<float> mid(static_cast<std::size_t>(width) * sh * 4);
    for (int y = 0; y < sh; ++y) {
        const float* row = &pre[static_cast<std::size_t>(y) * sw * 4];
        float* out = &mid[static_cast<std::size_t>(y) * width * 4];
        for (int x = 0; x < width; ++x) {
            const float* w = &tx.weights[static_cast<std::size_t>(x) * tx.stride];
            float acc[4] = {0, 0, 0, 0};
            for (int k = 0; k < tx.count[x]; ++k) {
                const float* px = row + static_cast<std::size_t>(tx.first[x] + k) * 4;
                for (int c = 0; c < 4; ++c) acc[c] += px[c] * w[k];
            }
            std::copy(acc, acc + 4, out + static_cast<std::size_t>(x) * 4);
        }
    }

    // Vertical pass: width x sh -> width x height, then un-premultiply.
    const Taps ty = make_taps(sh, height);
    RgbaImage result(width, height);
    for (int y = 0; y < height; ++y) {
        const float* w = &ty.weights[static_cast<std::size_t>(y) * ty.stride];
        for (int x = 0; x < width; ++x) {
            float acc[4] = {0, 0, 0, 0};
            for (int k = 0; k < ty.count[y]; ++k) {
                const float* px = &mid[(static_cast<std::size_t>(ty.first[y] + k) * width + x) * 4];
                for (int c = 0; c < 4; ++c) acc[c] += px[c] * w[k];
            }
            std::uint8_t* dst = result.at(x, y);
            // Clamped before it serves as the divisor, so the colours are restored with the same
            // alpha range that is stored.
            const float a = std::clamp(acc[3], 0.0f, 255.0f);
            dst[3] = to_byte(a);
            // A fully transparent pixel has no colour to recover and becomes black, which also
            // avoids dividing by zero.
            for (int c = 0; c < 3; ++c) dst[c] = a > 0.0f ? to_byte(acc[c] / (a / 255.0f)) : 0;
        }
    }
    return result;
}

}  // namespace client
