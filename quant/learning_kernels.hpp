// The two inner loops of learning, on entries stored as separate arrays:
// the winner search with its bias and frequency update, and the neighbour
// moves. Portable, AVX2 and AVX-512 versions do the same arithmetic; the
// fastest one the CPU supports is used.
#pragma once

#include <array>
#include <cstdint>

constexpr int32_t LANES = 8;                  // entries per AVX2 step
constexpr int32_t WIDE_LANES = 16;            // entries per AVX-512 step
constexpr int32_t PADDED_ENTRIES = 256 + 2 * WIDE_LANES;
constexpr int32_t MAX_RAD = 32;               // starting rad is at most 256 / 8
constexpr int32_t WEIGHT_CENTRE = 64;         // weight_by_offset[WEIGHT_CENTRE + d]: offset d
constexpr int32_t FAR_AWAY = 1 << 24;         // colour of unused slots: never the winner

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

enum class Kernel { Portable, Avx2, Avx512 };

// The best kernel this CPU runs; tests can force one to compare them.
Kernel best_kernel();
void use_kernel(Kernel kernel);
Kernel current_kernel();

int32_t find_winner_in(LearningState& s, int32_t b, int32_t g, int32_t r);
void move_neighbours_in(LearningState& s, int32_t rad, int32_t j, int32_t b, int32_t g, int32_t r);
