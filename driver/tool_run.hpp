// One run of the command, from its arguments to the written file: every
// value the run needs lives in this record, which run_colornet builds from
// argv and hands down.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "common/limits.hpp"
#include "pngio/pngio.hpp"

constexpr std::size_t NAME_SIZE = 132;     // name buffers, terminator included
constexpr int32_t MAXHI = 2048;            // rows the command accepts
constexpr std::size_t MESSAGE_SIZE = NAME_SIZE + 32;

struct ToolRun {
    int32_t count = DEFAULT_COUNT;
    int32_t sFactor = DEFAULT_SAMPLE_FACTOR;
    std::array<char, NAME_SIZE> input_name{};
    std::array<char, NAME_SIZE> output_name{};

    // The loader's view of the file, as its header gives it.
    PngHeader header;
    bool header_seen = false;
    bool too_many_rows = false;

    // The written picture's palette entries, for the summary line.
    int32_t num_palette = 0;

    // The output name search: the next number to try, and why creating
    // the output failed, when it did.
    int32_t name_counter = 0;
    const char* create_failure = nullptr;
    std::array<char, MESSAGE_SIZE> open_failure{};
};
