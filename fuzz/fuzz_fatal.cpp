#include "fuzz_fatal.hpp"

#include <cstdio>

#include "driver/driver.hpp"

std::jmp_buf fuzz_recovery;

void fatal(const char* message)
{
    std::printf("\n=== Error: %s!\n", message);
    std::longjmp(fuzz_recovery, 1);
}
