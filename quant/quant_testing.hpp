// For tests only: what the last learning run did, and the state learning
// keeps to itself.
#pragma once

#include <array>
#include <cstdint>

#include "learning_kernels.hpp"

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
const std::array<int32_t, MAX_RAD>& neighbour_weights();
int32_t bias_of(int32_t i);
int32_t frequency_of(int32_t i);
