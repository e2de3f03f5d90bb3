// The one way a run ends on an error: one line on standard output, status 1.
// Kept in a file of its own so that a harness can link a variant that hands
// control back instead of ending the process.
#include <cstdio>
#include <cstdlib>

#include "driver.hpp"

void fatal(const char* message)
{
    std::printf("\n=== Error: %s!\n", message);
    std::exit(1);   // a normal exit flushes standard output
}
