// The two inner loops of learning, on entries stored as separate arrays:
// the winner search with its bias and frequency update, and the neighbour
// moves. The portable, AVX2 and AVX-512 versions do the same arithmetic
// lane for lane; kernel_choice.hpp says which one runs.
#pragma once

#include <array>
#include <cstdint>

#include "driver/state.hpp"

constexpr int32_t LANES = 8;           // entries per AVX2 step
constexpr int32_t WIDE_LANES = 16;     // entries per AVX-512 step
// A vector of neighbour moves may start at the last entry in range and
// reach a whole vector past it; the padding slots are never moved.
constexpr int32_t PADDED_ENTRIES = MAX_COLOURS + WIDE_LANES;
constexpr int32_t MAX_RAD = MAX_COLOURS / 8;   // the starting rad is entries / 8
// weight_by_offset[WEIGHT_CENTRE + d] is the weight at offset d from the
// winner. Vector moves read offsets from -(MAX_RAD - 1) to MAX_RAD - 1 plus
// a vector's width, so the centre leaves a full MAX_RAD of zeros each side.
constexpr int32_t WEIGHT_CENTRE = 2 * MAX_RAD;
constexpr int32_t FAR_AWAY = 1 << 24;  // colour of unused slots: never the winner

struct LearningState {
    alignas(64) std::array<int32_t, PADDED_ENTRIES> blue;
    alignas(64) std::array<int32_t, PADDED_ENTRIES> green;
    alignas(64) std::array<int32_t, PADDED_ENTRIES> red;
    alignas(64) std::array<int32_t, PADDED_ENTRIES> bias;        // 16 fraction bits
    alignas(64) std::array<int32_t, PADDED_ENTRIES> frequency;   // 16 fraction bits
    std::array<int32_t, MAX_RAD> neighbour_weight;               // 18 fraction bits
    std::array<int32_t, 2 * WEIGHT_CENTRE> weight_by_offset;     // 0 beyond rad and at the winner
    int32_t entries;
    int32_t padded_entries;                                      // entries rounded up to WIDE_LANES
};

int32_t find_winner_in(LearningState& s, int32_t b, int32_t g, int32_t r);
void move_neighbours_in(LearningState& s, int32_t rad, int32_t j, int32_t b, int32_t g, int32_t r);
