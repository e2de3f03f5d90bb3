// For tests only: the state learning keeps to itself.
#pragma once

#include <array>
#include <cstdint>

#include "quant_internal.hpp"

const std::array<int32_t, MAX_RAD>& neighbour_weights(const Network& net);
int32_t bias_of(const Network& net, int32_t i);
int32_t frequency_of(const Network& net, int32_t i);
