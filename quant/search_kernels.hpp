// The pixel search over a snapshot of the green-sorted network. The vector
// versions look at every entry: of the entries at the least city-block
// distance they take the one of least rank, its place in the order the
// outward green walk would meet it (up first, then down, alternating,
// starting at start[g]). That is the entry the walk keeps: the closest one,
// and of equally close ones the first met. The scalar version is the walk.
#pragma once

#include <array>
#include <cstdint>

#include "common/limits.hpp"
#include "kernel_choice.hpp"

constexpr int32_t SEARCH_LANES = 32;    // entries per step of the widest kernel
constexpr int16_t FAR_COLOUR = 10000;   // colour of slots past the entries: never the least distance
constexpr int32_t GREEN_VALUES = 256;   // a green sample is one byte

// The sorted network and its green index as the mapping searches them;
// slots past the entries are placed far away. The vector kernels read
// whole steps, so the slots come in whole steps of the widest one.
static_assert(MAX_COLOURS % SEARCH_LANES == 0);
struct SearchTable {
    alignas(64) std::array<int16_t, MAX_COLOURS> blue;
    alignas(64) std::array<int16_t, MAX_COLOURS> green;
    alignas(64) std::array<int16_t, MAX_COLOURS> red;
    std::array<uint8_t, MAX_COLOURS> index;   // palette index of each sorted position
    std::array<int32_t, GREEN_VALUES> start;  // where the walk starts, per green value
    int32_t entries;                          // 1 ... MAX_COLOURS
    Kernel kernel = best_kernel();            // usable_kernel() of what was asked
};

// The palette index of the entry closest to (b, g, r), ties going to the
// entry the outward walk meets first.
int32_t search_table_index(const SearchTable& table, int32_t b, int32_t g, int32_t r);
