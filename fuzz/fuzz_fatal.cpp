/*
 * Prints the error line, then throws, so it never returns normally.
 */
#include "fuzz_fatal.hpp"

#include <cstdio>

#include "driver/state.hpp"

void fatal(const char* message)
{
    std::printf("\n=== Error: %s!\n", message);
    throw FuzzFatal{};
}
