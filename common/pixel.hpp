// The working pixel: how the engine holds a truecolour pixel from the
// reader through the learning and the mapping. Every stage takes its size
// and channel order from here.
#pragma once

#include <cstdint>

struct WorkingPixel {
    static constexpr int32_t BYTES = 3;   // blue, green, red; no alpha
    static constexpr int32_t BLUE = 0;
    static constexpr int32_t GREEN = 1;
    static constexpr int32_t RED = 2;

    // One number a colour, for counting and caching colours.
    static constexpr uint32_t key(const uint8_t* pixel)
    {
        return pixel[BLUE] | (uint32_t{pixel[GREEN]} << 8) | (uint32_t{pixel[RED]} << 16);
    }
};

constexpr int32_t WORKING_PIXEL_BYTES = WorkingPixel::BYTES;
