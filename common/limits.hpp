// Sizes, limits and defaults every part of the engine and its callers share.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/pixel.hpp"

constexpr int32_t DEFAULT_COUNT = 256;     // palette entries when none is asked for
constexpr int32_t DEFAULT_SAMPLE_FACTOR = 15;    // one pixel in 15 trains the network
constexpr int32_t MIN_SAMPLE_FACTOR = 1;
constexpr int32_t MAX_SAMPLE_FACTOR = 30;
constexpr int32_t MAX_COLOURS = 256;       // palette slots, network entries, index values
constexpr std::size_t PALETTE_BYTES = 3 * MAX_COLOURS;   // slots of red, green, blue
constexpr int32_t COLOR_TYPE_RGB = 2;      // PNG colour type codes
constexpr int32_t COLOR_TYPE_PALETTE = 3;
constexpr int32_t COLOR_TYPE_RGB_ALPHA = 6;
constexpr int32_t COLOR_TYPE_ALPHA_BIT = 4;   // set in the types that carry alpha
// The truecolour picture (WORKING_PIXEL_BYTES a pixel) has a length in
// bytes that is a signed 32-bit value throughout the quantizer.
constexpr int64_t MAX_PICTURE_BYTES = INT32_MAX;
