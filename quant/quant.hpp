// Colour quantization: a colour network learns a palette from a sample of
// the pixels, a green-ordered index maps every pixel to its closest entry,
// and the palette is finally ordered by brightness.
#pragma once

#include <array>
#include <cstdint>

struct NetworkEntry {
    int32_t blue;
    int32_t green;
    int32_t red;
    int32_t index;   // position before the green sort: the palette index
};

constexpr int32_t MAX_ENTRIES = 256;

// The network as entries: the starting ramp after init_network, the trained
// colours (0 ... 255) after unbias_network, sorted by green after
// build_green_index. Learning itself works on its own copy.
extern std::array<NetworkEntry, MAX_ENTRIES> net_table;
extern std::array<int32_t, MAX_ENTRIES> green_index;
extern int32_t entry_count;

// Learning (network.cpp).
void init_network(const uint8_t* pixels, int32_t length, int32_t sampling_factor);
void learn_network();
int32_t find_winner(int32_t b, int32_t g, int32_t r);
void move_winner(int32_t alpha, int32_t j, int32_t b, int32_t g, int32_t r);
void move_neighbours(int32_t rad, int32_t j, int32_t b, int32_t g, int32_t r);
void unbias_network();
void extract_palette(uint8_t* palette);

// What the last learning run did, for checks of its schedule.
struct LearningTrace {
    int32_t alpha_decrement;
    int32_t step;
    int32_t sample_count;
    int32_t decay_interval;
    int32_t decays;
    int32_t first_rad0_decay;    // 0 when rad never became 0 at a decay
    int32_t first_rad0_radius;
    int32_t final_alpha;
    int32_t final_radius;
    int32_t initial_rad;
};
const LearningTrace& learning_trace();
const std::array<int32_t, 32>& neighbour_weights();
int32_t bias_of(int32_t i);
int32_t frequency_of(int32_t i);

// Index and mapping (green_index.cpp). quantize_picture writes the palette
// (network order) to QuantizedPalette and every pixel's index to
// QuantizedPicture, which the caller has allocated.
void quantize_picture(const uint8_t* pixels, int32_t colours, int32_t pixel_count,
                      int32_t sampling_factor);

// The same work split for the pipelined run: learn_palette leaves the palette
// (network order) and the green index ready; start_mapping then maps the rows
// in the background, each index passed through `remap` (256 entries);
// wait_for_mapped_rows returns once the first `rows` rows are written,
// helping with the mapping meanwhile.
void learn_palette(const uint8_t* pixels, int32_t colours, int32_t pixel_count,
                   int32_t sampling_factor, uint8_t* palette);
void start_mapping(const uint8_t* pixels, int32_t width, int32_t height, const uint8_t* remap,
                   uint8_t* indices);
void wait_for_mapped_rows(int32_t rows);
void build_green_index();
int32_t search_palette_index(int32_t b, int32_t g, int32_t r);
void map_pixels(const uint8_t* pixels, int32_t length, uint8_t* indices);

// Brightness ordering (palette_order.cpp). order_palette sorts the palette
// table alone and gives remap[old position] = new position; sort_palette
// also rewrites every index.
void order_palette(uint8_t* palette, int32_t colours, uint8_t* remap);
void sort_palette(uint8_t* indices, uint8_t* palette, int32_t colours, int32_t width,
                  int32_t height);
int compare_brightness(const uint8_t* p, const uint8_t* q);
using PaletteSlot = std::array<uint8_t, 3>;   // red, green, blue
static_assert(sizeof(PaletteSlot) == 3, "palette slots are packed bytes");
int32_t nearest_palette_entry(const PaletteSlot* table, int32_t entries, int32_t c0, int32_t c1,
                              int32_t c2);
