// The program driver: the command line, the conversion with the command's
// console lines, and the whole run as main performs it.
#pragma once

#include <cstdint>

#include "console.hpp"

// Decimal text to a signed 32-bit value: leading white space, an optional
// sign and the digits up to the first non-digit; no digits gives 0. Values
// beyond the 32-bit range saturate.
int32_t text_to_int(const char* text);

// The whole run as main performs it, up to the status it exits with.
ExitStatus run_colornet(int argc, char** argv, const char* build_stamp);
