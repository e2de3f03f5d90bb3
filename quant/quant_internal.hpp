// The quantizer's own record and routines, shared between the files of this
// folder: the network and its learning, the green index and the search, the
// whole-picture mapping and the palette ordering. Other folders include
// quant.hpp; tests include this header and quant_testing.hpp too.
#pragma once

#include <array>
#include <cstdint>

#include "common/limits.hpp"
#include "learning_kernels.hpp"
#include "search_kernels.hpp"
#include "weights.hpp"

struct NetworkEntry {
    int32_t blue;
    int32_t green;
    int32_t red;
    int32_t index;   // position before the green sort: the palette index
};

// What a learning run did; tests read it.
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

// One run's network: the entries, the learning state, the green index.
// Nothing of a run lives anywhere else, so any number of threads can each
// work on a network of their own.
struct Network {
    // The network as entries: the starting ramp after init_network, the
    // trained colours (0 ... 255) after unbias_network, sorted by green after
    // build_green_index. Learning itself works on `learning`.
    std::array<NetworkEntry, MAX_COLOURS> net_table{};
    int32_t entry_count = MAX_COLOURS;
    // For each green value, the sorted position where its search starts.
    std::array<int32_t, GREEN_VALUES> green_index{};
    LearningState learning{};   // its kernel also serves the pixel search
    const uint8_t* picture_start = nullptr;
    int32_t picture_length = 0;   // bytes, 3 a pixel
    int32_t sample_factor = 1;   // as learning uses it: 1 for a picture of fewer pixels
    LearningTrace trace{};
};

// Learning (network.cpp). entry_count is set before init_network.
void init_network(Network& net, const uint8_t* pixels, int32_t length, int32_t sample_factor);
void learn_network(Network& net);
void unbias_network(Network& net);
void extract_palette(const Network& net, uint8_t* palette);
// A network of `colours` entries trained on one pixel in `sample_factor`
// of the picture (init, learn, unbias), its colours written red, green,
// blue in network order to `palette`; whatever colours the picture has.
void train_palette(Network& net, const uint8_t* pixels, int32_t colours, int32_t pixel_count,
                   int32_t sample_factor, uint8_t* palette);

// Exact colours (quantize.cpp): the distinct colours of a blue-green-red
// picture in order of first appearance, written red, green, blue to
// `palette`, when there are at most `colours` of them; returns their number,
// or 0 when there are more (the count stops there).
int32_t exact_colours(const uint8_t* pixels, int64_t pixel_count, int32_t colours, uint8_t* palette);
// Makes the network hold exactly these palette colours, in this order.
void set_network(Network& net, const uint8_t* palette, int32_t entries);

// Green index and search (green_index.cpp).
void build_green_index(Network& net);
// Copies the sorted network, its green index and its kernel into `table`.
void snapshot_search_table(const Network& net, SearchTable& table);

// The cores this process may run on (mapping.cpp): those of its affinity
// mask where the system tells it (taskset, a container's CPU set), else all.
unsigned usable_cores();

// Every pixel at once (mapping.cpp): each pixel's network-order index.
constexpr int64_t BACKGROUND_MIN_PIXELS = 1 << 16;   // smaller pictures are mapped at once
void map_pixels(const Network& net, const uint8_t* pixels, int32_t length, uint8_t* indices);

// Brightness ordering (palette_order.cpp): sort_palette sorts the palette
// and rewrites every index.
void sort_palette(uint8_t* indices, uint8_t* palette, int32_t colours, int32_t width,
                  int32_t height);
int compare_brightness(const uint8_t* p, const uint8_t* q);
using PaletteSlot = std::array<uint8_t, 3>;   // red, green, blue
static_assert(sizeof(PaletteSlot) == 3, "palette slots are packed bytes");
int32_t nearest_palette_entry(const PaletteSlot* table, int32_t entries, int32_t c0, int32_t c1,
                              int32_t c2);

// The weighted-distance search (refine.cpp). A guess is looked at first: it
// is the answer when it is nearer the pixel than half the way to its own
// closest neighbour (the distance's square root obeys the triangle
// inequality, so every other entry is strictly farther). Else the entries
// whose green alone does not put them farther than the guess (all of them
// without one) are compared at once, several a vector step.
constexpr int32_t NEAREST_PAD = 16;   // slots past the entries: a whole step of the widest kernel
struct NearestTable {
    // The entries sorted by green (equal greens in palette order), a column
    // a channel, with each one's palette position; the slots past the
    // entries are far from every colour.
    alignas(64) std::array<int32_t, MAX_COLOURS + NEAREST_PAD> red;
    alignas(64) std::array<int32_t, MAX_COLOURS + NEAREST_PAD> green;
    alignas(64) std::array<int32_t, MAX_COLOURS + NEAREST_PAD> blue;
    alignas(64) std::array<int32_t, MAX_COLOURS + NEAREST_PAD> index;
    std::array<std::array<int32_t, 3>, MAX_COLOURS> by_index;   // red, green, blue by palette position
    // First sorted position of at least that green; the last is `entries`.
    std::array<int32_t, GREEN_VALUES + 1> start;
    // By palette position, the weighted distance to the closest other entry
    // (INT32_MAX for a lone entry).
    std::array<int32_t, MAX_COLOURS> neighbour;
    int32_t entries;
    Kernel kernel = best_kernel();   // usable_kernel() of what was asked
};
// `palette` holds `entries` colours as red, green, blue.
void build_nearest_table(const uint8_t* palette, int32_t entries, NearestTable& table);
// The palette position of the entry closest to (r, g, b) in weighted
// distance; of equally close entries the lowest position. A `guess` (a
// position, e.g. the previous pixel's) only makes the search shorter when
// it is close: the result is the same with or without it.
int32_t nearest_index(const NearestTable& table, int32_t r, int32_t g, int32_t b, int32_t guess = -1);
