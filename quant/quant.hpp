// Colour quantization as its callers use it: learn a palette into a network
// record of the caller's, order it by brightness, then map every pixel to
// its final index in the background while the caller takes the finished
// rows. No routine here prints or ends the process; everything a run needs
// lives in the caller's records.
#pragma once

#include <cstdint>
#include <memory>

#include "common/limits.hpp"
#include "common/status.hpp"

struct Network;
struct NetworkRelease {
    void operator()(Network* net) const;
};
using NetworkPtr = std::unique_ptr<Network, NetworkRelease>;

// A network record for one run at a time; null when out of memory.
NetworkPtr new_network();

// Sets the palette of a blue-green-red picture and leaves the network
// ready for mapping. A picture of at most `colours` distinct colours gets
// exactly those colours, in order of first appearance; any other picture
// gets the colours of a network of `colours` entries trained on one pixel in
// `sample_factor`. Writes the colours (red, green, blue; network order) to
// `palette` and returns their number; `exact`, when given, tells which of
// the two it was.
int32_t learn_palette(Network& net, const uint8_t* pixels, int32_t colours, int32_t pixel_count,
                      int32_t sample_factor, uint8_t* palette, bool* exact = nullptr);

// Refinement passes a palette may be given, at most.
constexpr int32_t MAX_REFINE_PASSES = 16;
// Moves the `entries` colours of `palette` (red, green, blue) closer to the
// blue-green-red pixels, `passes` times: each entry to the rounded mean of
// the pixels nearest to it in squared RGB distance, an entry that serves
// nobody or repeats an earlier colour to the pixel served worst, and
// between passes entries that matter least to the clusters that err most,
// to be split there. Pictures
// of more than a quarter million pixels are refined on an even sample of
// them. `threads` above 1 lets a helper thread take half of each pass's
// sample: the same palette, sooner. Throws std::bad_alloc when out of
// memory.
void refine_palette(const uint8_t* pixels, int64_t pixel_count, int32_t passes, uint8_t* palette,
                    int32_t entries, int32_t threads = 1);
// Bytes refine_palette allocates at most for a picture of `pixel_count`
// pixels; with a helper thread, refine_helper_bytes more.
int64_t refine_bytes(int64_t pixel_count);
int64_t refine_helper_bytes();

// Sorts the palette table by brightness, darkest first, and gives
// remap[old position] = new position (MAX_COLOURS entries).
void order_palette(uint8_t* palette, int32_t colours, uint8_t* remap);

// Thrown when a mapping job cannot get its memory; `which` says which
// buffer, `message` says it in words: COLOUR_CACHE_SHORTAGE or
// MAPPING_JOB_SHORTAGE.
struct MappingMemoryShortage {
    Shortage which;
    const char* message;
};
inline constexpr char COLOUR_CACHE_SHORTAGE[] = "no mem for the colour cache";
inline constexpr char MAPPING_JOB_SHORTAGE[] = "no memory for the mapping job";

// Bytes a mapping job allocates for a picture of this many pixels, at most.
int64_t mapping_job_bytes(int64_t pixel_count);

// Bytes a dithering job allocates besides, for a picture of this width,
// and for its calm map (MappingChoice::calm_map), of this many pixels.
int64_t dither_bytes(int32_t width);
int64_t calm_map_bytes(int32_t width, int64_t pixel_count);

// Diffused error in percent, at most.
constexpr int32_t MAX_DITHER_PERCENT = 100;

// How a mapping job picks each pixel's index. By default the network's own
// search, as learn_palette left it. `nearest` takes the entry of `palette`
// closest in squared RGB distance instead (the distance refinement lowers).
// `dither` above 0 diffuses that percentage of each pixel's error to its
// neighbours (Floyd-Steinberg weights, serpentine rows); the rows are then
// mapped in order, one at a time.
struct MappingChoice {
    const uint8_t* palette = nullptr;   // the final palette, red, green, blue: for nearest and dither
    int32_t entries = 0;
    bool nearest = false;
    int32_t dither = 0;
    // Dithering may take calm_map_bytes more to work out how much error
    // each pixel passes on ahead of the diffusion, on the thread that
    // waits for rows: the same indices, sooner.
    bool calm_map = false;
    // Dithering lets an opaque pixel take the entry of the pixel before
    // when nearly as close (MappingWork::run_or_closest): smaller files,
    // a little more error. With false, always the closest entry.
    bool keep_runs = true;
};

struct MappingWork;
struct TranslucentPalette;
struct MappingWorkRelease {
    void operator()(MappingWork* work) const;
};

// Maps every pixel of a truecolour picture to its palette index passed
// through `remap`, with the network as learn_palette left it (the job keeps
// a copy of what it needs). Small pictures are mapped before the
// constructor returns; larger ones row chunk by row chunk on threads of the
// job's own (at most `threads` - 1 of them, 0 meaning every usable core;
// one when dithering),
// and wait_for_rows helps with the mapping until the rows asked for are
// done. The destructor stops the threads and joins them. Throws
// MappingMemoryShortage when out of memory.
class MappingJob {
public:
    MappingJob(const Network& net, const uint8_t* pixels, int32_t width, int32_t height,
               const uint8_t* remap, uint8_t* indices, int32_t threads = 0, const MappingChoice& choice = {});
    // The same for blue-green-red-alpha pixels and a palette with alpha
    // (quant/translucent.hpp), already in its final order: each pixel to
    // the entry it shows closest over black and white, an opaque pixel to an
    // opaque entry; `dither` percent diffused in the premultiplied colour,
    // never in alpha.
    MappingJob(const TranslucentPalette& palette, const uint8_t* bgra, int32_t width, int32_t height,
               uint8_t* indices, int32_t threads, int32_t dither, bool calm_map = false);
    ~MappingJob();
    MappingJob(const MappingJob&) = delete;
    MappingJob& operator=(const MappingJob&) = delete;

    // Returns once the first `rows` rows of indices hold their final values.
    void wait_for_rows(int32_t rows);

private:
    void start(int32_t threads);

    std::unique_ptr<MappingWork, MappingWorkRelease> work_;
};
