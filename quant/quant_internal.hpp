// The quantizer's own tables and routines, shared between the files of this
// folder: the network and its learning, the green index and the search, the
// whole-picture mapping and the palette ordering. Other folders include
// quant.hpp; tests include this header and quant_testing.hpp too.
#pragma once

#include <array>
#include <cstdint>

#include "driver/state.hpp"
#include "search_kernels.hpp"

struct NetworkEntry {
    int32_t blue;
    int32_t green;
    int32_t red;
    int32_t index;   // position before the green sort: the palette index
};

// The network as entries: the starting ramp after init_network, the trained
// colours (0 ... 255) after unbias_network, sorted by green after
// build_green_index. Learning itself works on its own copy.
extern std::array<NetworkEntry, MAX_COLOURS> net_table;
extern int32_t entry_count;
// For each green value, the sorted position where its search starts.
extern std::array<int32_t, GREEN_VALUES> green_index;

// Learning (network.cpp).
void init_network(const uint8_t* pixels, int32_t length, int32_t sampling_factor);
void learn_network();
int32_t find_winner(int32_t b, int32_t g, int32_t r);
// The winner j by the learning rate and its neighbours within rad (none
// for rad 0) by their weights.
void move_entries(int32_t rad, int32_t j, int32_t b, int32_t g, int32_t r);
void unbias_network();
void extract_palette(uint8_t* palette);

// Green index and search (green_index.cpp).
void build_green_index();
int32_t search_palette_index(int32_t b, int32_t g, int32_t r);
// Copies the sorted network and its green index into `table`.
void snapshot_search_table(SearchTable& table);

// Every pixel at once (mapping.cpp, quantize.cpp): quantize_picture writes
// the palette (network order) to QuantizedPalette and every pixel's index to
// QuantizedPicture, which the caller has allocated.
constexpr int64_t BACKGROUND_MIN_PIXELS = 1 << 16;   // smaller pictures are mapped at once
void map_pixels(const uint8_t* pixels, int32_t length, uint8_t* indices);
void quantize_picture(const uint8_t* pixels, int32_t colours, int32_t pixel_count,
                      int32_t sampling_factor);

// Brightness ordering (palette_order.cpp): sort_palette sorts the palette
// and rewrites every index.
void sort_palette(uint8_t* indices, uint8_t* palette, int32_t colours, int32_t width,
                  int32_t height);
int compare_brightness(const uint8_t* p, const uint8_t* q);
using PaletteSlot = std::array<uint8_t, 3>;   // red, green, blue
static_assert(sizeof(PaletteSlot) == 3, "palette slots are packed bytes");
int32_t nearest_palette_entry(const PaletteSlot* table, int32_t entries, int32_t c0, int32_t c1,
                              int32_t c2);
