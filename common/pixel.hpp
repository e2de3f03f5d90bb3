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

// The working pixel with its alpha, as the keep-alpha mode reads it: the
// three colour bytes in the working order, then alpha (0 transparent, 255
// opaque). Only pictures that have some alpha below 255 stay in this form.
struct TranslucentPixel {
    static constexpr int32_t BYTES = 4;
    static constexpr int32_t BLUE = WorkingPixel::BLUE;
    static constexpr int32_t GREEN = WorkingPixel::GREEN;
    static constexpr int32_t RED = WorkingPixel::RED;
    static constexpr int32_t ALPHA = 3;
    static constexpr uint8_t OPAQUE = 255;

    // One number a pixel, colour and alpha.
    static constexpr uint32_t key(const uint8_t* pixel)
    {
        return WorkingPixel::key(pixel) | (uint32_t{pixel[ALPHA]} << 24);
    }
};
