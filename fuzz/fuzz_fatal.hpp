// The harness's error exit: control goes back to the harness instead of
// ending the process.
#pragma once

#include <csetjmp>

extern std::jmp_buf fuzz_recovery;
