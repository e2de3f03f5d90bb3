// Palette ordering: darkest entry first, and every index rewritten so that
// each pixel keeps its colour.
#include <algorithm>
#include <cstring>

#include "engine.hpp"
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

void order_entries(uint8_t* rgba, int32_t entries, uint8_t* remap)
{
    using Entry = std::array<uint8_t, 4>;
    std::array<Entry, MAX_COLOURS> working{};
    std::memcpy(working.data(), rgba, 4 * static_cast<std::size_t>(entries));
    auto key = [](const Entry& e) { return std::pair<int32_t, int32_t>{e[3], e[0] + e[1] + e[2]}; };

    // Stable, so entries of equal keys keep their learnt order and the
    // written bytes do not depend on the standard library.
    std::stable_sort(working.begin(), working.begin() + entries,
                     [&](const Entry& p, const Entry& q) { return key(p) < key(q); });

    // Every old entry is in the sorted table, in the run of its key: its new
    // position is the first of that run with the same colour.
    std::array<std::pair<int32_t, int32_t>, MAX_COLOURS> sorted_keys{};
    for (int32_t j = 0; j < entries; ++j) sorted_keys[static_cast<std::size_t>(j)] = key(working[static_cast<std::size_t>(j)]);
    for (int32_t k = 0; k < MAX_COLOURS; ++k) remap[k] = 0;
    for (int32_t k = 0; k < entries; ++k) {
        Entry entry{};
        std::memcpy(entry.data(), rgba + 4 * k, 4);
        auto at = std::lower_bound(sorted_keys.begin(), sorted_keys.begin() + entries, key(entry)) - sorted_keys.begin();
        while (working[static_cast<std::size_t>(at)] != entry) ++at;
        remap[k] = static_cast<uint8_t>(at);
    }
    std::memcpy(rgba, working.data(), 4 * static_cast<std::size_t>(entries));
}

void order_palette(uint8_t* palette, int32_t colours, uint8_t* remap)
{
    std::array<uint8_t, 4 * MAX_COLOURS> rgba{};
    for (int32_t k = 0; k < colours; ++k) {
        std::memcpy(rgba.data() + 4 * k, palette + 3 * k, 3);
        rgba[static_cast<std::size_t>(4 * k + 3)] = 255;
    }
    order_entries(rgba.data(), colours, remap);
    for (int32_t k = 0; k < colours; ++k) std::memcpy(palette + 3 * k, rgba.data() + 4 * k, 3);
}

void sort_palette(uint8_t* indices, uint8_t* palette, int32_t colours, int32_t width,
                  int32_t height)
{
    std::array<uint8_t, MAX_COLOURS> remap{};
    order_palette(palette, colours, remap.data());
    const int64_t pixel_count = int64_t{width} * height;
    for (int64_t k = 0; k < pixel_count; ++k) indices[k] = remap[indices[k]];
}
