// The pixel search over a snapshot of the green-sorted network. The vector
// versions do it as one pass over all entries: each entry gets the key
// (distance << 9) | rank, where rank is its place in the order the outward
// green walk would meet it (up first, then down, alternating, starting at
// start[g]). The least key is the entry the walk keeps: the closest one, and
// of equally close ones the first met. The portable version is the walk.
#pragma once

#include <array>
#include <cstdint>

#include "driver/state.hpp"

constexpr int32_t SEARCH_LANES = 16;    // entries per step of the widest kernel
constexpr int32_t FAR_COLOUR = 30000;   // colour of slots past the entries: never the least key
constexpr int32_t GREEN_VALUES = 256;   // a green sample is one byte

// The sorted network and its green index as the mapping searches them;
// slots past the entries are placed far away.
struct SearchTable {
    alignas(64) std::array<int32_t, MAX_COLOURS> blue;
    alignas(64) std::array<int32_t, MAX_COLOURS> green;
    alignas(64) std::array<int32_t, MAX_COLOURS> red;
    std::array<uint8_t, MAX_COLOURS> index;   // palette index of each sorted position
    std::array<int32_t, GREEN_VALUES> start;  // where the walk starts, per green value
    int32_t entries;
    int32_t slots;                            // entries rounded up to SEARCH_LANES
};

// The palette index of the entry closest to (b, g, r), ties going to the
// entry the outward walk meets first.
int32_t search_table_index(const SearchTable& table, int32_t b, int32_t g, int32_t r);
