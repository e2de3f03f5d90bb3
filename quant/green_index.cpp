// Green index and pixel mapping: the trained network sorted by green, a
// table from each green value to where its search starts, and a search that
// walks outward from there until the green difference alone rules out a
// closer entry.
#include <cstdlib>
#include <utility>

#include "driver/driver.hpp"
#include "quant.hpp"

std::array<int32_t, MAX_ENTRIES> green_index;

namespace {

constexpr int32_t GREEN_VALUES = 256;
constexpr int32_t FAR_DISTANCE = 1000;   // beyond the largest city-block distance, 3 x 255

}  // namespace

void build_green_index()
{
    int32_t previous = 0;
    int32_t start = 0;
    for (int32_t i = 0; i < entry_count; ++i) {
        int32_t smallest = i;
        for (int32_t k = i + 1; k < entry_count; ++k) {
            if (net_table[k].green < net_table[smallest].green) smallest = k;
        }
        if (smallest != i) std::swap(net_table[i], net_table[smallest]);
        const int32_t v = net_table[i].green;
        if (v != previous) {
            green_index[previous] = (start + i) >> 1;
            for (int32_t x = previous + 1; x < v; ++x) green_index[x] = i;
            previous = v;
            start = i;
        }
    }
    green_index[previous] = (start + entry_count - 1) >> 1;
    for (int32_t x = previous + 1; x < GREEN_VALUES; ++x) green_index[x] = entry_count - 1;
}

int32_t search_palette_index(int32_t b, int32_t g, int32_t r)
{
    int32_t best_distance = FAR_DISTANCE;
    int32_t best = -1;
    int32_t up = green_index[g];
    int32_t down = up - 1;
    while (up < entry_count || down >= 0) {
        if (up < entry_count) {
            const NetworkEntry& e = net_table[up];
            int32_t d = e.green - g;
            if (d >= best_distance) {
                up = entry_count;
            } else {
                ++up;
                d = std::abs(d) + std::abs(e.blue - b);
                if (d < best_distance) {
                    d += std::abs(e.red - r);
                    if (d < best_distance) {
                        best_distance = d;
                        best = e.index;
                    }
                }
            }
        }
        if (down >= 0) {
            const NetworkEntry& e = net_table[down];
            int32_t d = g - e.green;
            if (d >= best_distance) {
                down = -1;
            } else {
                --down;
                d = std::abs(d) + std::abs(e.blue - b);
                if (d < best_distance) {
                    d += std::abs(e.red - r);
                    if (d < best_distance) {
                        best_distance = d;
                        best = e.index;
                    }
                }
            }
        }
    }
    return best;
}

void map_pixels(const uint8_t* pixels, int32_t length, uint8_t* indices)
{
    const int32_t pixel_count = length / 3;
    for (int32_t k = 0; k < pixel_count; ++k) {
        const uint8_t* p = pixels + 3 * static_cast<int64_t>(k);
        indices[k] = static_cast<uint8_t>(search_palette_index(p[0], p[1], p[2]));
    }
}

void quantize_picture(const uint8_t* pixels, int32_t colours, int32_t pixel_count,
                      int32_t sampling_factor)
{
    entry_count = colours;
    const int32_t length = 3 * pixel_count;
    init_network(pixels, length, sampling_factor);
    learn_network();
    unbias_network();
    extract_palette(QuantizedPalette);
    build_green_index();
    map_pixels(pixels, length, QuantizedPicture);
}
