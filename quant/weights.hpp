// The weights of the opaque distance, shared by the engine and the quality
// scale.
#pragma once

#include <cstdint>

// How much each channel's squared difference counts in the distance that
// refinement and the mapping to a refined palette judge closeness by:
// about the eye's share of brightness in each (0.30, 0.59, 0.11). Green and
// red errors show, blue ones hardly: on the shared photos butteraugli's
// distance fell by 11 to 32 % against equal weights (at dithering 80).
constexpr int32_t RED_WEIGHT = 3;
constexpr int32_t GREEN_WEIGHT = 6;
constexpr int32_t BLUE_WEIGHT = 1;
constexpr int32_t WEIGHT_SUM = RED_WEIGHT + GREEN_WEIGHT + BLUE_WEIGHT;
constexpr int32_t weighted_distance(int32_t dr, int32_t dg, int32_t db)
{
    return RED_WEIGHT * dr * dr + GREEN_WEIGHT * dg * dg + BLUE_WEIGHT * db * db;
}
