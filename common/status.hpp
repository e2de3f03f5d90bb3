// How the engine reports a failure: a status, the same values as the
// public header's, and a line of detail the caller may show.
#pragma once

#include <array>
#include <cstdarg>
#include <cstdio>

enum class Status {
    Ok = 0,
    InvalidArgument,
    OutOfMemory,
    UnsupportedPicture,
    PngError,
    IoError,
    OutputExists,
    Aborted,
    PictureTooLarge,
    QualityTooLow,   // even the most entries allowed fall short of the quality minimum; nothing written
    NotSmaller,      // the PNG would not be smaller than its input; nothing written
    Last = NotSmaller,   // the public header's last status; the interface checks the two agree
};

// Which of the mapping's buffers ran short, for an OutOfMemory failure
// that a front end words apart from the others; None for any other.
enum class Shortage {
    None = 0,
    ColourCache,
    MappingJob,
};

// Plain data, so that it may live across libpng's long jump.
struct Failure {
    Status status = Status::Ok;
    Shortage shortage = Shortage::None;
    int system_error = 0;                 // errno of a failed system call, else 0
    std::array<char, 512> detail{};       // "" until something failed

    // Records the failure and returns its status.
    [[gnu::format(printf, 3, 4)]] Status set(Status s, const char* format, ...)
    {
        status = s;
        shortage = Shortage::None;
        std::va_list arguments;
        va_start(arguments, format);
        std::vsnprintf(detail.data(), detail.size(), format, arguments);
        va_end(arguments);
        return s;
    }
};

// Where libpng's warning and error lines go ("libpng warning: ...", no
// newline); nowhere when `line` is null.
struct MessageSink {
    void (*line)(void* context, const char* text) = nullptr;
    void* context = nullptr;

    void send(const char* text) const
    {
        if (line != nullptr) line(context, text);
    }
};
