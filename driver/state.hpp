// The state every step of a run shares, and the three small routines every
// step uses: the picture record, the two result buffers, the arguments, the
// name buffers and limits, and the fatal-error exit, the allocator and the
// line printer.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/limits.hpp"

constexpr std::size_t NAME_SIZE = 132;     // name buffers, terminator included

// The current picture: the truecolour picture after loading, the paletted
// result after quantization.
struct PictureRecord {
    int32_t width;
    int32_t height;
    int32_t bit_depth;
    int32_t color_type;      // 0 grey, 2 RGB, 3 palette, 4 grey+alpha, 6 RGBA
    int32_t interlace_type;  // 0 none, 1 Adam7
    int32_t num_palette;     // meaningful palette slots, 0 for truecolour
    uint8_t* pixels;
    uint8_t* palette;        // MAX_COLOURS slots of red, green, blue
};

extern PictureRecord Picture;
extern uint8_t* QuantizedPalette;   // PALETTE_BYTES once allocated
extern uint8_t* QuantizedPicture;   // one palette index per pixel

extern int32_t count;
extern int32_t sFactor;
extern char input_name[NAME_SIZE];
extern char output_name[NAME_SIZE];

// Prints the error line and ends the process with status 1.
[[noreturn]] void fatal(const char* message);

// Never returns without memory: a failed allocation ends the run with
// "out of memory in xalloc".
void* xalloc(std::size_t size);

void print_line(const char* text);
