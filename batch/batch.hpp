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
// With every other file converted: some file not smaller than its input
// (--skip-if-larger), or some file below the quality minimum (-Q), which
// outranks it. Any other failure or skip gives EXIT_NOT_ALL_CONVERTED.
constexpr int32_t EXIT_NOT_SMALLER = 98;
constexpr int32_t EXIT_QUALITY_TOO_LOW = 99;
constexpr int32_t EXIT_SIGNAL_BASE = 128;       // plus the signal that stopped the batch

constexpr int32_t MAX_JOBS = 1024;

// What the library is asked for. Without --fast, -s or -r the batch asks for
// the library's quality preset (colornet_options_set_best); --fast gives
// the library's and the colornet command's own defaults. The file written
// copies the input's colour chunks at effort 1, or with --fast strips them
// at effort 0, the colornet command's bytes; --strip and --effort change
// either. The library checks every value and combination and gives the
// reason for a refusal.
struct BatchOptions {
    int32_t colours = DEFAULT_COUNT;
    int32_t sample_factor = 0;         // when given
    bool sample_factor_given = false;
    bool keep_alpha = false;           // translucent pictures keep their alpha (tRNS)
    int32_t refine = 0;                // palette refinement passes, when given
    bool refine_given = false;
    int32_t dither = 0;                // error diffusion, percent, when given
    bool dither_given = false;         // otherwise the preset's, or 0 with --fast
    bool best = false;                 // --best: the quality preset, asked for by name
    bool fast = false;                 // --fast: the library's defaults, no refinement
    int32_t quality_minimum = 0;       // -Q MIN-TARGET, or -Q TARGET with minimum 0
    int32_t quality_target = 0;        // 0: no target, the colour count rules
    bool skip_if_larger = false;       // write nothing that is not smaller than its input
    bool strip = false;                // drop the colour chunks (always with --fast)
    int32_t effort = 0;                // file size effort 0..3, when given
    bool effort_given = false;         // otherwise 1, or 0 with --fast
    std::string output_dir;            // empty: beside each input
    std::string suffix;                // added to the input's stem
    bool suffix_given = false;         // otherwise "-<colours>c"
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
