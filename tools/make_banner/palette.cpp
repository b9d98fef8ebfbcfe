/*
 * Reduces the colours of a set of frames to at most 256 and turns pixels into indices of that
 * palette. build_palette counts each distinct colour, repeatedly splits the box with the widest
 * channel spread near the middle of its pixel count, and averages each box into one entry. The
 * boxes are index ranges over one colour list, so sorting inside one leaves the others intact.
 * map_to_palette then finds the closest entry for each pixel.
 */
#include "palette.h"

#include <algorithm>
#include <unordered_map>

namespace make_banner {
namespace {

std::uint32_t key(const Rgb& c) { return (c[0] << 16) | (c[1] << 8) | c[2]; }

struct Counted {
    Rgb colour;
    std::uint64_t count;
};

// Covers begin up to but not including end; axis and range mean nothing until measure has run.
struct Box {
    std::size_t begin, end;  // into the counted colours
    int axis = 0;
    int range = 0;
};

void measure(Box& box, const std::vector<Counted>& colours) {
    // An empty box keeps -1, and on a tie the earlier channel wins.
    box.range = -1;
    for (int axis = 0; axis < 3; ++axis) {
        int lo = 255, hi = 0;
        for (std::size_t i = box.begin; i < box.end; ++i) {
            lo = std::min<int>(lo, colours[i].colour[axis]);
            hi = std::max<int>(hi, colours[i].colour[axis]);
        }
        if (hi - lo > box.range) {
            box.range = hi - lo;
            box.axis = axis;
        }
    }
}

}  // namespace

Palette build_palette(const std::vector<std::vector<Rgb>>& frames) {
    std::unordered_map<std::uint32_t, Counted> histogram;
    for (const auto& frame : frames)
        for (const auto& c : frame) {
            auto [it, fresh] = histogram.try_emplace(key(c), Counted{c, 0});
            ++it->second.count;
        }
    std::vector<Counted> colours;
    colours.reserve(histogram.size());
    for (const auto& [k, counted] : histogram) colours.push_back(counted);
    // A fixed order keeps the output the same from run to run.
    std::sort(colours.begin(), colours.end(),
              [](const Counted& a, const Counted& b) { return key(a.colour) < key(b.colour); });

    std::vector<Box> boxes{{0, colours.size()}};
    measure(boxes[0], colours);
    while (boxes.size() < 256) {
        auto widest = std::max_element(boxes.begin(), boxes.end(), [](const Box& a, const Box& b) {
            // A box with a single colour cannot be split, so it ranks as -1. The loop therefore
            // stops early only when no box has two colours left, which keeps up to 256 distinct
            // colours exact.
            return (a.end - a.begin > 1 ? a.range : -1) < (b.end - b.begin > 1 ? b.range : -1);
        });
        if (widest->end - widest->begin < 2) break;
        Box box = *widest;
        std::sort(colours.begin() + box.begin, colours.begin() + box.end,
                  [axis = box.axis](const Counted& a, const Counted& b) {
                      return a.colour[axis] < b.colour[axis];
                  });
        std::uint64_t total = 0, seen = 0;
        for (std::size_t i = box.begin; i < box.end; ++i) total += colours[i].count;
        std::size_t split = box.begin + 1;
        // Cuts where the running count reaches half: counts 5, 1, 1, 1 split after the first
        // colour, as 5 * 2 >= 8. Stopping short of the last colour keeps the high box non-empty,
        // so 1, 1, 6 split after the second.
        for (std::size_t i = box.begin; i < box.end - 1; ++i) {
            seen += colours[i].count;
            split = i + 1;
            if (seen * 2 >= total) break;
        }
        Box low{box.begin, split}, high{split, box.end};
        measure(low, colours);
        measure(high, colours);
        *widest = low;
        // Must follow the write through widest, as growing the vector can invalidate that
        // iterator.
        boxes.push_back(high);
    }

    Palette palette{};
    for (std::size_t b = 0; b < boxes.size(); ++b) {
        std::uint64_t sum[3] = {0, 0, 0}, n = 0;
        for (std::size_t i = boxes[b].begin; i < boxes[b].end; ++i) {
            for (int c = 0; c < 3; ++c) sum[c] += colours[i].colour[c] * colours[i].count;
            n += colours[i].count;
        }
        // Happens only when the input has no pixels; entries without a box stay black.
        if (n == 0) continue;
        // Adding n / 2 rounds to nearest: 10 three times and 13 once give (43 + 2) / 4 = 11.
        for (int c = 0; c < 3; ++c) palette[b][c] = static_cast<std::uint8_t>((sum[c] + n / 2) / n);
    }
    return palette;
}

std::vector<std::uint8_t> map_to_palette(const std::vector<Rgb>& pixels, const Palette& palette) {
    // Remembers each colour's answer, so the 256-entry search runs once per distinct colour.
    std::unordered_map<std::uint32_t, std::uint8_t> nearest;
    std::vector<std::uint8_t> indices;
    indices.reserve(pixels.size());
    for (const auto& c : pixels) {
        auto it = nearest.find(key(c));
        if (it == nearest.end()) {
            int best = 0;
            long best_distance = -1;
            for (int i = 0; i < 256; ++i) {
                long d = 0;
                for (int k = 0; k < 3; ++k) {
                    const long diff = long(c[k]) - palette[i][k];
                    d += diff * diff;
                }
                // A negative distance means no candidate yet; on a tie the lowest index stays.
                if (best_distance < 0 || d < best_distance) {
                    best_distance = d;
                    best = i;
                }
            }
            it = nearest.emplace(key(c), static_cast<std::uint8_t>(best)).first;
        }
        indices.push_back(it->second);
    }
    return indices;
}

}  // namespace make_banner
