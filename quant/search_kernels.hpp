// The pixel search over the green-sorted network, done as one pass over all
// entries: each entry gets the key (distance << 9) | rank, where rank is its
// place in the order the outward green walk would meet it (up first, then
// down, alternating, starting at green_index[g]). The least key is the entry
// the walk keeps: the closest one, and of equally close ones the first met.
#pragma once

#include <array>
#include <cstdint>

constexpr int32_t SEARCH_LANES = 16;
constexpr int32_t SEARCH_SLOTS = 256;   // unused slots are placed far away

struct SearchTable {
    alignas(64) std::array<int32_t, SEARCH_SLOTS> blue;
    alignas(64) std::array<int32_t, SEARCH_SLOTS> green;
    alignas(64) std::array<int32_t, SEARCH_SLOTS> red;
    std::array<uint8_t, SEARCH_SLOTS> index;        // palette index of each sorted position
    std::array<int32_t, SEARCH_SLOTS> start;        // green_index, per green value
    int32_t slots;                                  // entry_count rounded up to SEARCH_LANES
};

// Snapshot of the sorted network and its green index.
void build_search_table(SearchTable& table);

// The palette index search_palette_index gives for (b, g, r): the vector
// pass where the CPU has one, otherwise the walk itself.
int32_t search_table_index(const SearchTable& table, int32_t b, int32_t g, int32_t r);
