// One conversion, as every front end runs it: read the PNG, refuse what
// cannot be quantized, learn the palette, order it by brightness, then map
// every pixel in the background while the writer encodes the finished rows.
// The library, the command and the batch differ only in the hooks they hand
// in (what they print, where the output goes, when they stop); the sequence
// itself lives here once.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>

#include "common/limits.hpp"
#include "common/status.hpp"
#include "pngio/pngio.hpp"
#include "quant/quality.hpp"
#include "quant/quant.hpp"
#include "quant/translucent.hpp"

// What one conversion is asked to do.
struct ConversionSettings {
    int32_t colours = DEFAULT_COUNT;
    int32_t sample_factor = DEFAULT_SAMPLE_FACTOR;   // already clamped to MIN_SAMPLE_FACTOR..MAX_SAMPLE_FACTOR
    int32_t threads = 0;                       // mapping threads; 0: every usable core
    std::size_t memory_limit = 0;              // bytes a conversion may allocate; 0: no limit
    // Keep alpha: a picture with some alpha below 255 gets a palette with
    // alpha (quant/translucent.hpp); any other gives exactly the bytes it
    // gives without. With false, alpha is dropped.
    bool keep_alpha = false;
    int32_t refine = 0;                        // refinement passes, 0 ... MAX_REFINE_PASSES; 0: the network's palette
    int32_t dither = 0;                        // diffused error in percent, 0 ... MAX_DITHER_PERCENT
    // Dithering keeps runs of an entry nearly as close as the closest
    // (smaller files); with false, every pixel takes its closest entry.
    bool dither_runs = true;
    // Refined opaque palettes of fewer than MAX_COLOURS entries are merged
    // from the refined palette of MAX_COLOURS (Conversion::merge_count);
    // with false, each is learnt at its own count.
    bool merged_counts = true;
    // A picture that cannot be quantized is refused as soon as its header is
    // read (nothing decoded for nothing); with false, only once its rows are
    // read and the Decoded step has been told, as the command reports it.
    bool refuse_at_header = true;
    // Paletted, grey and grey-with-alpha files are read as colour and
    // converted like any other, and a suggested palette is ignored; with
    // false they are refused.
    bool any_png = false;
    // The recommended refinement with the sample factor that goes with it
    // (BEST_REFINE, BEST_SAMPLE_FACTOR), asked for as one setting; a sample
    // factor or a refinement asked for beside it is a mistake.
    bool best = false;
    bool sample_factor_given = false;
    bool refine_given = false;
    // The quality target, on the scale of quant/quality.hpp: with a target
    // above 0, the fewest entries (up to `colours`) whose quality reaches
    // it; a picture that even `colours` entries show below the minimum
    // fails with QualityTooLow before anything is written. 0 and 0: none.
    int32_t quality_minimum = 0;
    int32_t quality_target = 0;
    // A conversion whose PNG would not be smaller than its input PNG writes
    // nothing and fails with NotSmaller.
    bool skip_if_larger = false;
    // Every result gets its quality measured (PalettedResult::quality),
    // not only one that a target chose.
    bool measure_quality = false;

    // What the library's own output carries (the command leaves both, so
    // it copies no chunk and writes zlib's bytes): the input's colour
    // chunks (gAMA, cHRM, sRGB, iCCP, pHYs) copied to the output, and the
    // writer's effort for a small file (PngOutput::effort, 0 ... MAX_EFFORT).
    bool colour_chunks = false;
    int32_t effort = 0;

    // The one check of every setting's range and of their combinations,
    // which every front end relies on: Ok, or InvalidArgument with the
    // reason in `failure` (naming the setting as the C interface does).
    Status check(Failure& failure) const;
    // The settings as a conversion runs them: the preset applied.
    ConversionSettings resolved() const;
};

constexpr int32_t BEST_REFINE = 8;          // the recommended refinement ...
constexpr int32_t BEST_SAMPLE_FACTOR = 10;  // ... and the sample factor that goes with it

// The steps a front end is told of, each just before it begins.
enum class Step {
    Reading,    // the PNG is being read
    Decoded,    // the rows are read; the refusal rule comes next
    Learning,   // the palette is being learnt
    Ordering,   // the palette is put in brightness order, the mapping starts
    Writing,    // the output is created and the rows are encoded
};

// The front end's side of a conversion. Every hook may be null.
struct ConversionHooks {
    void* context = nullptr;
    MessageSink messages;   // libpng's warning and error lines
    // Looks in while the PNG is read; any status but Ok stops the reading.
    Status (*reading)(void* context, const DecodedPicture& picture, ReadStage stage) = nullptr;
    // Told as each step begins.
    void (*step)(void* context, Step step, const DecodedPicture& picture) = nullptr;
    // The progress in percent, 0 ... 100, rising; false asks for a stop.
    bool (*progress)(void* context, int percent) = nullptr;
    // Creates the output file of a conversion that writes to a file (the
    // command picks a free name, the library takes its caller's).
    Status (*create_output)(void* context, OutputFile& file, Failure& failure) = nullptr;
};

// A palette and one index a pixel, rows without gaps.
struct PalettedResult {
    int32_t width = 0;
    int32_t height = 0;
    int32_t entries = 0;
    std::array<uint8_t, PALETTE_BYTES> palette{};   // red, green, blue, darkest first
    std::unique_ptr<uint8_t[], FreeRelease> indices;
    // Kept alpha: the first `translucent` entries have alpha below 255
    // (most transparent first), the rest are opaque, darkest first.
    int32_t translucent = 0;
    std::array<uint8_t, MAX_COLOURS> alpha{};   // the first `translucent` entries'
    // The palette's quality (quant/quality.hpp), when measured; else -1.
    int32_t quality = -1;
};

// The one choice between the two kinds of picture: true when pixels read
// with alpha (`channels` 4: blue, green, red, alpha) have some alpha below
// 255 and take the four-channel path. Pixels read with alpha but opaque
// throughout have it dropped in place, to the 3 bytes a pixel of the
// three-channel path, which gives them exactly the bytes they give without
// alpha.
bool take_pixel_kind(uint8_t* pixels, int32_t channels, int64_t pixel_count);

class Conversion {
public:
    Conversion(const ConversionSettings& settings, const ConversionHooks& hooks)
        : settings_(settings), hooks_(hooks)
    {
    }

    // A PNG to a paletted PNG in `output`, or, when `output` names neither a
    // file nor memory, in the file the create_output hook makes. A file made
    // is removed again on every failure and on a stop.
    Status convert(const PngInput& input, const PngOutput& output);

    // Pixels to a palette and an index plane, rows without gaps: blue,
    // green, red (3 bytes a pixel), or with alpha (4) when take_pixel_kind
    // says the picture is translucent.
    Status quantize(const uint8_t* pixels, bool translucent, int32_t width, int32_t height, PalettedResult& result);

    // True when a picture of `width` x `height` pixels, with `held` bytes
    // the caller allocates for it besides, fits the memory limit; otherwise
    // records the failure.
    bool within_limit(int32_t width, int32_t height, int64_t held);

    // The step the conversion had reached when it returned.
    Step step() const { return step_; }
    // The palette entries of the picture converted last.
    int32_t entries() const { return entries_; }

    Failure failure;

private:
    friend struct ConversionAccess;

    bool report(int percent);
    void enter(Step step, const DecodedPicture& picture);
    Status refuse(const DecodedPicture& picture);
    // A palette learnt (and refined) at one colour count, as a run asked
    // for that count learns it, with its measure.
    struct Learnt;
    // Learns the palette of `count` entries of either kind of picture into
    // `learnt`, refined `passes` times (as ConversionSettings::refine), and
    // measures it when `measured`.
    // An opaque picture is learnt in `network` (made when null), but for a
    // refined count below MAX_COLOURS (merge_count), which learns in
    // `network_` once and leaves `network` alone. `alone`: no other count
    // is learnt beside it, so refinement may take a helper thread (the
    // same palette either way).
    Status learn_count(const uint8_t* pixels, bool translucent, int32_t width, int32_t height, int32_t count,
                       int32_t passes, bool measured, Learnt& learnt, uint8_t* indices, NetworkPtr& network,
                       bool alone = true);
    // A refined opaque palette of fewer than MAX_COLOURS entries: the
    // palette of MAX_COLOURS entries (learnt and refined BASE_PASSES times
    // once for the picture, `base_`) merged down to `count`
    // (merged_palette), then refined `passes` times; a picture of no more
    // colours keeps them. Every count of a picture shares the one learning,
    // and on the shared photos the merged palettes mostly err less than
    // palettes learnt at their count (bench/quality.md).
    Status merge_count(const uint8_t* pixels, int32_t width, int32_t height, int32_t count, int32_t passes,
                       bool measured, Learnt& learnt, bool alone);
    // Threads a refinement may take: 2 (a helper) when it is learnt
    // `alone`, a second core may be used and the memory limit leaves room.
    int32_t refinement_threads(bool alone) const;
    // Learns and measures `base_` unless learnt already.
    Status learn_base(const uint8_t* pixels, int32_t width, int32_t height);
    // The picture's sample colours for refinement and the measure, found
    // once for every count a conversion learns (held only while it learns).
    struct Sample;
    struct SampleRelease {
        void operator()(Sample* sample) const;
    };
    // Finds the sample colours of the picture's kind for refinement, unless
    // found already.
    void find_sample(const uint8_t* pixels, bool translucent, int64_t pixel_count);
    // The fewest entries whose quality reaches the target: learnt at a few
    // counts only, steered by an estimate from the palette of the most.
    Status search_count(const uint8_t* pixels, bool translucent, int32_t width, int32_t height, Learnt& chosen,
                        uint8_t* indices);
    Status convert_decoded(const DecodedPicture& picture, const PngOutput& output);
    Status quantize_pixels(const uint8_t* pixels, bool translucent, int32_t width, int32_t height,
                           PalettedResult& result);
    // Learns and orders the palette of either kind of picture and starts the
    // job that maps its pixels (none when they are mapped already).
    Status start_mapping(const uint8_t* pixels, bool translucent, int32_t width, int32_t height,
                         PalettedResult& result, std::optional<MappingJob>& job);
    Status write_result(const DecodedPicture& picture, const PngOutput& output, const PalettedResult& result,
                        RowSource row_source);
    // Runs `work`, turning a memory shortage it throws into OutOfMemory.
    template <typename Work>
    Status guarded(Work work);
    // Sizes the result and allocates its indices.
    Status start_result(int32_t width, int32_t height, PalettedResult& result);
    MappingChoice mapping_choice(const PalettedResult& result) const;

    ConversionSettings settings_;
    ConversionHooks hooks_;
    Step step_ = Step::Reading;
    int reported_ = -1;
    int64_t input_size_ = -1;   // the input PNG's bytes, when known
    int32_t entries_ = 0;
    bool refined_ = false;   // the palette was refined: pixels go to their closest entry
    NetworkPtr network_;
    std::unique_ptr<Sample, SampleRelease> sample_;
    struct LearntRelease {
        void operator()(Learnt* learnt) const;
    };
    MergeOrder merges_;   // how base_'s clusters merge
    std::unique_ptr<Learnt, LearntRelease> base_;   // merge_count's palette of the most entries (held only while it learns)
    // The memory limit leaves room for a quality search to learn two
    // counts at once (within_limit).
    bool pairs_fit_ = false;
    // ... for refinement to take a helper thread, and for the writer's.
    bool refine_helper_fits_ = false;
    bool deflate_helper_fits_ = false;
    bool calm_map_fits_ = false;   // ... and for dithering's calm map
};
