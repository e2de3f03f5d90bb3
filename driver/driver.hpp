// The program driver: the command line, the conversion with the command's
// console lines, and the whole run as main performs it.
#pragma once

#include <cstdint>

#include "tool_run.hpp"

// Decimal text to a signed 32-bit value: leading white space, an optional
// sign and the digits up to the first non-digit; no digits gives 0. Values
// beyond the 32-bit range saturate.
int32_t text_to_int(const char* text);

// Prints the error line and ends the process with status 1.
[[noreturn]] void fatal(const char* message);

void print_line(const char* text);

// The whole run as main performs it; returns the exit status.
int run_colornet(int argc, char** argv, const char* build_stamp);
