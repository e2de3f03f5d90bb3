// Palette ordering: darkest entry first, and every index rewritten so that
// each pixel keeps its colour.
#include <algorithm>
#include <cstring>

#include "quant.hpp"
#include "quant_internal.hpp"

namespace {

constexpr int32_t NO_MATCH = 2000000;   // beyond the largest squared distance, 3 x 255^2

}  // namespace

int compare_brightness(const uint8_t* p, const uint8_t* q)
{
    const int32_t sp = p[0] + p[1] + p[2];
    const int32_t sq = q[0] + q[1] + q[2];
    if (sp == sq) return 0;
    return sp > sq ? 1 : -1;
}

int32_t nearest_palette_entry(const PaletteSlot* table, int32_t entries, int32_t c0, int32_t c1,
                              int32_t c2)
{
    int32_t best = 255;
    int32_t best_distance = NO_MATCH;
    for (int32_t i = 0; i < entries; ++i) {
        const int32_t d0 = table[i][0] - c0;
        const int32_t d1 = table[i][1] - c1;
        const int32_t d2 = table[i][2] - c2;
        const int32_t d = d0 * d0 + d1 * d1 + d2 * d2;
        if (d < best_distance) {
            best_distance = d;
            best = i;
        }
    }
    return best;
}

void order_palette(uint8_t* palette, int32_t colours, uint8_t* remap)
{
    std::array<PaletteSlot, MAX_COLOURS> working{};
    std::memcpy(working.data(), palette, 3 * static_cast<std::size_t>(colours));

    // Stable, so entries of equal brightness keep their network order and the
    // written bytes do not depend on the standard library.
    std::stable_sort(working.begin(), working.begin() + colours,
                     [](const PaletteSlot& p, const PaletteSlot& q) {
                         return compare_brightness(p.data(), q.data()) < 0;
                     });

    // Every old colour is in the sorted table, so its nearest entry is the
    // first one of the same colour; equal colours have equal brightness, so
    // that entry lies in the run of the colour's brightness, and the search
    // over that run alone gives the same position as over the whole table.
    auto brightness = [](const uint8_t* p) { return p[0] + p[1] + p[2]; };
    std::array<int32_t, MAX_COLOURS> sorted_brightness{};
    for (int32_t j = 0; j < colours; ++j) sorted_brightness[j] = brightness(working[j].data());
    for (int32_t k = 0; k < MAX_COLOURS; ++k) remap[k] = 0;
    for (int32_t k = 0; k < colours; ++k) {
        const uint8_t* colour = palette + 3 * k;
        const auto run = std::equal_range(sorted_brightness.begin(), sorted_brightness.begin() + colours, brightness(colour));
        const auto first = static_cast<int32_t>(run.first - sorted_brightness.begin());
        const auto length = static_cast<int32_t>(run.second - run.first);
        remap[k] = static_cast<uint8_t>(
            first + nearest_palette_entry(working.data() + first, length, colour[0], colour[1], colour[2]));
    }
    std::memcpy(palette, working.data(), 3 * static_cast<std::size_t>(colours));
}

void sort_palette(uint8_t* indices, uint8_t* palette, int32_t colours, int32_t width,
                  int32_t height)
{
    std::array<uint8_t, MAX_COLOURS> remap{};
    order_palette(palette, colours, remap.data());
    const int64_t pixel_count = int64_t{width} * height;
    for (int64_t k = 0; k < pixel_count; ++k) indices[k] = remap[indices[k]];
}
