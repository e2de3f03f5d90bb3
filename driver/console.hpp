// The command's console conventions: its line printer, the one way a run
// ends on an error, and the exit statuses it ends with, named here once.
#pragma once

#include <cstdio>

// How the command's process ends: 0 once the output is written and the
// summary line printed, 1 after the usage line or any error line.
enum class ExitStatus : int {
    Written = 0,
    Usage = 1,
    Failed = 1,
};

constexpr int exit_code(ExitStatus status)
{
    return static_cast<int>(status);
}

inline void print_line(const char* text)
{
    std::puts(text);
}

// Prints the error line and ends the process with ExitStatus::Failed.
[[noreturn]] void fatal(const char* message);
