// colornet-batch: converts many pictures through the colornet library on
// worker threads of one process, each picture written under a temporary name
// beside its output and then moved to a predictable name, without
// overwriting anything unless asked to.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/limits.hpp"

constexpr int32_t EXIT_ALL_CONVERTED = 0;
constexpr int32_t EXIT_NOT_ALL_CONVERTED = 1;   // some file failed or was skipped
constexpr int32_t EXIT_BAD_USAGE = 2;           // nothing was converted
constexpr int32_t EXIT_SIGNAL_BASE = 128;       // plus the signal that stopped the batch

// The library's limits and defaults; a value outside them is refused here
// rather than clamped or refused one picture at a time.
constexpr int32_t MIN_COLORS = 1;
constexpr int32_t MAX_JOBS = 1024;

struct BatchOptions {
    int32_t colors = DEFAULT_COUNT;
    int32_t sample = DEFAULT_SFACTOR;   // colornet's sFactor
    bool sample_given = false;
    bool keep_alpha = false;           // translucent pictures keep their alpha (tRNS)
    int32_t refine = 0;                // palette refinement passes
    bool refine_given = false;
    int32_t dither = 0;                // error diffusion, percent
    bool best = false;                 // the recommended refinement and its sample factor
    std::string output_dir;            // empty: beside each input
    std::string suffix;                // added to the input's stem
    bool suffix_given = false;         // otherwise "-<colors>c"
    int32_t jobs = 0;                  // 0: one per available core
    bool force = false;
    bool quiet = false;
    bool help = false;
    bool version = false;
    std::vector<std::string> files;    // as given on the command line
    std::vector<std::string> lists;    // files of names, one a line; "-" is standard input
    bool piped = false;                // "-": one picture from standard input to standard output
};

struct ParsedArguments {
    BatchOptions options;
    std::string error;   // empty when the command line is usable
};

// argv[1] onwards.
ParsedArguments parse_batch_arguments(const std::vector<std::string>& args);

// The output's file name for one input: its stem, the suffix, ".png".
std::string output_file_name(const std::string& input, const BatchOptions& options);

int run_batch(int argc, char** argv);
