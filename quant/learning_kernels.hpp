// The two inner loops of learning, on entries stored as separate arrays:
// the winner search with its bias and frequency update, and the neighbour
// moves. One vector source, written with the compilers' generic vectors,
// serves every CPU: built for the baseline instruction set it is the
// portable kernel (SSE2 on x86, NEON on arm64, ...), built for AVX2 and
// AVX-512 it is the x86 kernels. A plain scalar kernel, the arithmetic as
// written, is kept beside them as the reference the tests compare against,
// and serves as the portable kernel where the baseline has no vector unit.
// kernel_choice.hpp says which one runs.
#pragma once

#include <array>
#include <cstdint>

#include "common/limits.hpp"
#include "kernel_choice.hpp"

constexpr int32_t MAX_LANES = 32;   // 16-bit lanes per step of the widest kernel
// The moves work on whole aligned vectors, which at the last entry reach up
// to a vector past it; moves there only touch padding slots.
constexpr int32_t PADDED_ENTRIES = MAX_COLOURS + MAX_LANES;
constexpr int32_t MAX_RAD = MAX_COLOURS / 8;   // the starting rad is entries / 8
// weight_by_offset[WEIGHT_CENTRE + d] is the weight at offset d from the
// winner. Vector moves read offsets from -(MAX_RAD - 1) less a vector's
// width to MAX_RAD - 1 plus a vector's width, so the centre leaves a full
// MAX_RAD of zeros each side.
constexpr int32_t WEIGHT_CENTRE = 2 * MAX_RAD;
constexpr int32_t FREQUENCY_DECAY_SHIFT = 10;   // frequency shrinks by 1/1024 per visit

// Value ranges (n = entries, 1 ... 256): colours are 0 ... 4080 (a move
// pulls a colour towards a target in that range and never past it).
// Frequency stays in 0 ... 66559: the decay keeps it non-negative, 66559 is
// its fixed point under decay plus reward, and it starts at 65536 / n.
// Neither the decay nor the reward changes bias + 1024 x frequency, so bias
// is always 1024 x u with u = 65536 / n - frequency, and bias >> 12 = u >> 2
// is -16576 ... 16384. Hence distances (0 ... 12240) and biased distances
// (-16384 ... 28816) fit signed 16-bit lanes. Each entry keeps u as u >> 2
// and u & 3, both 16-bit: the first is what the winner search subtracts,
// the two give the frequency back.
struct LearningState {
    alignas(64) std::array<int16_t, PADDED_ENTRIES> blue;        // 4 fraction bits
    alignas(64) std::array<int16_t, PADDED_ENTRIES> green;
    alignas(64) std::array<int16_t, PADDED_ENTRIES> red;
    alignas(64) std::array<int16_t, PADDED_ENTRIES> bias_term;   // bias >> 12 = u >> 2
    alignas(64) std::array<int16_t, PADDED_ENTRIES> bias_rest;   // u & 3
    std::array<int32_t, MAX_RAD> neighbour_weight;               // 18 fraction bits
    // The weight w at each offset from the winner, 0 from rad on each side;
    // the winner's own is alpha x 256, as (alpha x 256 x (t - c)) / 2^18 is
    // (alpha x (t - c)) / 1024 exactly. w is at most 2^18 and is kept in
    // two 16-bit halves for the vector moves: w >> 16 (0 ... 4) and the
    // low 16 bits.
    alignas(64) std::array<int16_t, 2 * WEIGHT_CENTRE> weight_high;
    alignas(64) std::array<uint16_t, 2 * WEIGHT_CENTRE> weight_low;
    int32_t alpha;                                               // learning rate, 10 fraction bits
    int32_t entries;
    int32_t start_frequency;                                     // 65536 / entries, 16 fraction bits
    Kernel kernel = best_kernel();                               // usable_kernel() of what was asked
};

// 16 fraction bits.
inline int32_t bias_at(const LearningState& s, int32_t i)
{
    const auto at = static_cast<std::size_t>(i);
    return 4096 * s.bias_term[at] + 1024 * s.bias_rest[at];
}

// 16 fraction bits.
inline int32_t frequency_at(const LearningState& s, int32_t i)
{
    return s.start_frequency - bias_at(s, i) / 1024;
}

inline void set_frequency(LearningState& s, int32_t i, int32_t frequency)
{
    const int32_t u = s.start_frequency - frequency;
    s.bias_term[static_cast<std::size_t>(i)] = static_cast<int16_t>(u >> 2);
    s.bias_rest[static_cast<std::size_t>(i)] = static_cast<int16_t>(u & 3);
}

// Lays out alpha and neighbour_weight as the vector moves read them.
void spread_weights(LearningState& s);

int32_t find_winner_in(LearningState& s, int32_t b, int32_t g, int32_t r);
// The winner j moves by alpha and its neighbours within rad by their
// weights; the weight tables must hold alpha and the weights for this rad.
void move_entries_in(LearningState& s, int32_t rad, int32_t j, int32_t b, int32_t g, int32_t r);
