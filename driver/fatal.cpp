// The one way a run ends on an error: one line on standard output and the
// failed exit status. Kept in a file of its own so that a harness can link
// a variant that hands control back instead of ending the process.
#include <cstdio>
#include <cstdlib>

#include "console.hpp"

void fatal(const char* message)
{
    std::printf("\n=== Error: %s!\n", message);
    std::exit(exit_code(ExitStatus::Failed));   // a normal exit flushes standard output
}
