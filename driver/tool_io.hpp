// The tool's loading and writing: the console lines around the library's
// PNG reader, and the output name, the first free one derived from the
// input name.
#pragma once

#include <cstdint>

#include "pngio/pngio.hpp"

constexpr int32_t MAXHI = 2048;   // rows the tool accepts

// Loader state, filled by read_png.
extern int32_t PNG_width;
extern int32_t PNG_height;
extern int32_t PNG_bit_depth;
extern int32_t PNG_color_type;
extern int32_t PNG_interlace_type;
extern int32_t PNG_num_palette;

// Completes a name without a dot with ".png" (in place, the buffer holds
// NAME_SIZE bytes), reads the file and fills Picture. Returns 1 when a
// picture was loaded, 0 when the file cannot be opened; other problems end
// the run.
int32_t load_picture(char* name);
int32_t read_png(const char* name);
void report_header();

// Picks the first free output name, creates the file exclusively and writes
// Picture into it, its rows taken from `rows`. Returns null when the file is
// written, else the message the run ends with; the file it created is gone
// by then.
const char* writethePNG(const char* name, const uint8_t* palette, RowSource rows = {});

// Resets the name search to its first number (a run starts there).
void reset_name_counter();
