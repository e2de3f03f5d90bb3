// How well a palette shows a picture, on the 0 ... 100 scale of the C
// interface's quality target, and a cheap estimate of how that error grows
// as the palette loses entries.
//
// The error is measured on the even sample of at most REFINE_SAMPLES pixels
// that refinement looks at (quant/engine.hpp), each visible sampled pixel
// against its closest entry in the pixel kind's distance (quant/kinds.hpp):
// the entry an undithered refined mapping gives it. From the mean error per
// channel, MSE = error / (channels x pixels), with 10 for opaque pictures
// (red, green and blue weighted 3, 6 and 1: an error alike in the three
// counts as the plain mean squared error does) and 6 for translucent ones
// (the three over black and the three over white), comes
// PSNR = 10 log10(255^2 / MSE), and
//     quality = 100 with no error at all, else
//     quality = floor(4 x (PSNR - 20)), within 0 ... 99,
// so 0 is 20.25 dB or less, each step is a quarter of a decibel and 99 is
// 44.75 dB or more. The comparison is made against thresholds the compiler
// works out once, in the same arithmetic on every CPU.
#pragma once

#include <array>
#include <cstdint>

#include "common/limits.hpp"
#include "weights.hpp"

constexpr int32_t QUALITY_MAX = 100;       // no error at all
constexpr int32_t QUALITY_FLOOR_DB = 20;   // quality 0 ...
constexpr int32_t QUALITY_STEPS_PER_DB = 4;   // ... and a quarter of a decibel a step above it

// The quality of a summed squared error over `pixels` pixels of `channels`
// channels each; 100 for no pixels.
int32_t quality_of(double error, int64_t pixels, int32_t channels);

// The most error of quality `quality` or more (0 for 100); quality_of
// gives at least q exactly when the error is at most error_limit(q, ...),
// for every q from 1 to 100.
double error_limit(int32_t quality, int64_t pixels, int32_t channels);

// A palette measured on the sample.
struct PaletteFit {
    int64_t pixels = 0;     // visible sampled pixels
    int64_t error = 0;      // summed distance of each to its closest entry
    int32_t channels = WEIGHT_SUM;   // for opaque pictures; 6 for translucent ones
    int32_t quality = QUALITY_MAX;
    // Each entry's sampled pixels: their number and the sums of their
    // points (the kind's colour), for estimate_errors.
    std::array<int64_t, MAX_COLOURS> count{};
    std::array<std::array<int64_t, 4>, MAX_COLOURS> sum{};
};

// Measures a palette of `entries` entries on the sample of blue-green-red
// pixels (`rgb`: red, green, blue a entry) or of blue-green-red-alpha pixels
// (`rgba`: straight red, green, blue, alpha a entry, as a PNG holds them).
// Throws std::bad_alloc when out of memory.
void measure_opaque(const uint8_t* bgr, int64_t pixel_count, const uint8_t* rgb, int32_t entries, PaletteFit& fit);
void measure_translucent(const uint8_t* bgra, int64_t pixel_count, const uint8_t* rgba, int32_t entries,
                         PaletteFit& fit);

template <typename Kind>
class SampleColours;
struct OpaqueKind;
struct TranslucentKind;
// The same measures on the sample's distinct colours (quant/engine.hpp),
// found once for the picture: the same fit, sooner.
void measure_opaque(const SampleColours<OpaqueKind>& colours, const uint8_t* rgb, int32_t entries, PaletteFit& fit);
void measure_translucent(const SampleColours<TranslucentKind>& colours, const uint8_t* rgba, int32_t entries,
                         PaletteFit& fit);

// Refines a palette of red, green, blue entries `passes` times, as
// refine_palette (quant.hpp) does, and measures the refined palette as
// measure_opaque would, with one assignment more than the refinement's.
// Throws std::bad_alloc when out of memory.
void refine_measured(const SampleColours<OpaqueKind>& colours, int32_t passes, uint8_t* rgb, int32_t entries,
                     int32_t threads, PaletteFit& fit);

// Bytes a measure allocates.
int64_t measure_bytes();

// Estimated errors of palettes of fewer entries: errors[k], k = 1 ...
// `entries`, is the fit's error plus what merging its clusters down to k
// costs, the two cheapest to merge first (Ward's rule, in the kind's
// distance); errors[entries] is the fit's own. Never falls as k falls.
void estimate_errors(const PaletteFit& fit, int32_t entries, bool translucent,
                     std::array<double, MAX_COLOURS + 1>& errors);

// The order in which the fit's clusters merge two by two, the cheapest
// first (Ward's rule, as estimate_errors, but in integer arithmetic on
// rounded means: the same on every CPU), down to one; an entry that serves
// no sampled pixel takes no part. Merging stops wherever it is asked to
// without changing the merges before, so one order serves every count.
struct MergeOrder {
    int32_t merges = 0;
    std::array<std::array<uint8_t, 2>, MAX_COLOURS> steps{};   // each merge: the cluster kept, the one merged into it
};
void merge_order(const PaletteFit& fit, int32_t entries, MergeOrder& order);

// The palette (red, green, blue) of the clusters the order leaves at
// `count`: each entry the rounded mean of the clusters merged into it, in
// the order of the first of them; when fewer clusters take part than
// `count`, the entries of `palette` (the one measured in `fit`) that serve
// no sampled pixel follow, as they are, up to `count`. Gives the entries
// written: fewer than `count` only when `entries` is.
int32_t merged_palette(const uint8_t* palette, const PaletteFit& fit, int32_t entries, const MergeOrder& order,
                       int32_t count, uint8_t* rgb);
