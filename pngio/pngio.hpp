// Reading a PNG into the picture record and writing the paletted result
// under a free name derived from the input name.
#pragma once

#include <cstdint>
#include <cstdio>

constexpr int32_t MAXHI = 2048;   // rows the loader accepts

// Loader state, filled by read_png.
extern int32_t PNG_width;
extern int32_t PNG_height;
extern int32_t PNG_bit_depth;
extern int32_t PNG_color_type;
extern int32_t PNG_interlace_type;
extern int32_t PNG_num_palette;

// Completes a name without a dot with ".png" (in place, the buffer holds
// NAME_SIZE bytes), reads the file and fills Picture. Returns 1 when a
// picture was loaded, 0 when the file cannot be opened.
int32_t load_picture(char* name);
int32_t read_png(const char* name);
void report_header();

// Where the writer takes rows that may still be in the making: before it
// writes row k it calls wait_for_rows(context, k + 1), which returns once rows 0 ... k
// of Picture.pixels hold their final values. Without one every row is
// final already.
struct RowSource {
    void (*wait_for_rows)(void* context, int32_t rows) = nullptr;
    void* context = nullptr;
};

// Picks the first free output name, creates the file exclusively and writes
// Picture into it. Returns 0; problems end the run.
int32_t writethePNG(const char* name, const uint8_t* palette, RowSource rows = {});
int32_t write_PNG(std::FILE* file, const uint8_t* palette, RowSource rows = {});

// Resets the name search to its first number (a run starts there).
void reset_name_counter();
