// libpng's warning and error lines, worded as its own default handlers
// print them, for the reader's and the writer's handlers alike.
#pragma once

#include <array>
#include <cstdio>

#include "common/status.hpp"

inline constexpr char LIBPNG_ERROR[] = "libpng error";
inline constexpr char LIBPNG_WARNING[] = "libpng warning";

// Sends "<kind>: <message>" to the sink; a null message is "undefined".
inline void send_libpng_line(const MessageSink& messages, const char* kind, const char* message)
{
    constexpr std::size_t LINE_BYTES = 512;
    std::array<char, LINE_BYTES> line{};
    std::snprintf(line.data(), line.size(), "%s: %s", kind, message != nullptr ? message : "undefined");
    messages.send(line.data());
}
