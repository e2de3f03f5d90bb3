// Process-wide state of one run and the small routines every step uses:
// the picture record, the two result buffers, the arguments, and the
// fatal-error exit, the allocator and the line printer.
#pragma once

#include <cstddef>
#include <cstdint>

constexpr int32_t DEFAULT_COUNT = 256;     // palette entries when none is asked for
constexpr int32_t DEFAULT_SFACTOR = 15;    // one pixel in 15 trains the network
constexpr int32_t MIN_SFACTOR = 1;
constexpr int32_t MAX_SFACTOR = 30;
constexpr int32_t MAX_COLOURS = 256;       // network entries, palette slots
constexpr std::size_t NAME_SIZE = 132;     // name buffers, terminator included
constexpr std::size_t PALETTE_BYTES = 768; // 256 slots of red, green, blue
constexpr int32_t COLOR_TYPE_RGB = 2;      // PNG colour type codes
constexpr int32_t COLOR_TYPE_PALETTE = 3;
constexpr int32_t COLOR_TYPE_RGB_ALPHA = 6;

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
    uint8_t* palette;        // 256 slots of red, green, blue
};

extern PictureRecord Picture;
extern uint8_t* QuantizedPalette;   // 768 bytes once allocated
extern uint8_t* QuantizedPicture;   // one palette index per pixel

extern int32_t count;
extern int32_t sFactor;
extern char input_name[NAME_SIZE];
extern char output_name[NAME_SIZE];

// Prints the error line and ends the process with status 1.
[[noreturn]] void fatal(const char* message);

// Never returns without memory.
void* xalloc(std::size_t size);

void print_line(const char* text);

// Decimal text to a signed 32-bit value: leading white space, an optional
// sign and the digits up to the first non-digit; no digits gives 0. Values
// beyond the 32-bit range saturate.
int32_t text_to_int(const char* text);

// Returns once the first `rows` rows of Picture.pixels hold their final
// values (the index rows are produced while the file is being written).
void wait_for_rows(int32_t rows);

// Reads the count and sampling factor, loads the picture and runs the
// processing sequence; returns once the output file is written.
void parse_arguments(int argc, char** argv);

// Refuses what cannot be quantized, quantizes, orders the palette and writes.
void process_picture();

// The whole run as main performs it; returns the exit status.
int run_colornet(int argc, char** argv, const char* build_stamp);
