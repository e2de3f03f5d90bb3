// For tests only, compiled into them alone: the state learning keeps to
// itself, read from the network record.
#pragma once

#include <array>
#include <cstdint>

#include "quant_internal.hpp"

inline const std::array<int32_t, MAX_RAD>& neighbour_weights(const Network& net)
{
    return net.learning.neighbour_weight;
}

inline int32_t bias_of(const Network& net, int32_t i)
{
    return bias_at(net.learning, i);
}

inline int32_t frequency_of(const Network& net, int32_t i)
{
    return frequency_at(net.learning, i);
}
