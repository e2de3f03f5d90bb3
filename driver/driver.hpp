// The program driver: the command line, the processing sequence and the
// whole run as main performs it.
#pragma once

#include <cstdint>

#include "state.hpp"

// Decimal text to a signed 32-bit value: leading white space, an optional
// sign and the digits up to the first non-digit; no digits gives 0. Values
// beyond the 32-bit range saturate.
int32_t text_to_int(const char* text);

// Reads the count and sampling factor, loads the picture and runs the
// processing sequence; returns once the output file is written.
void parse_arguments(int argc, char** argv);

// Refuses what cannot be quantized, quantizes, orders the palette and writes.
void process_picture();

// The whole run as main performs it; returns the exit status.
int run_colornet(int argc, char** argv, const char* build_stamp);
