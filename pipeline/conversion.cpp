// The conversion sequence and its progress: 0 at the start, 30 once a PNG
// is decoded, 45 once the palette is set, up to 99 while the pixels are
// mapped (and written), 100 at the end, just before a file is kept.
#include "common/big_memory.hpp"
#include "conversion.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <exception>
#include <new>
#include <optional>
#include <system_error>
#include <thread>

#include <sys/stat.h>

#include "quant/engine.hpp"
#include "quant/kinds.hpp"
#include "quant/quality.hpp"
#include "quant/quant_internal.hpp"
#include "quant/translucent.hpp"

namespace {

constexpr int PERCENT_DECODED = 30;   // after reading a PNG
constexpr int PERCENT_LEARNT = 45;    // after the palette is set
constexpr int PERCENT_MAPPED = 99;    // every row mapped
constexpr int PERCENT_DONE = 100;
constexpr int32_t PROGRESS_STEPS = 20;   // reports while the pixels are mapped
constexpr int64_t NETWORK_BYTES = 16 * 1024;   // the network record, rounded up
// The palettes a conversion learns and measures, rounded up: the one
// chosen, the one learnt last, a quality search's steering and the palette
// of the most entries merged counts come from.
constexpr int64_t LEARNT_BYTES = 4 * 16 * 1024;
// Refinement passes of the counts a quality search steers by (search_count).
constexpr int32_t STEER_PASSES = 2;
// Passes of the palette of the most entries that refined counts of fewer
// are merged from (merge_count), whatever their own: the recommended.
constexpr int32_t BASE_PASSES = BEST_REFINE;
// Their error against the full passes' (0.988 to 0.998 on the photos of
// bench/quality_target.md).
constexpr double FULL_OVER_STEER = 0.993;
// Counts learnt in full that follow the steering's errors; past them the
// search closes in as without steering.
constexpr int32_t MAX_FOLLOWED_COUNTS = 4;
constexpr int32_t MAX_SEARCH_COUNTS = 12;      // counts a quality target learns in full, at most (and the most)
// ... when steered first (more refinement passes than STEER_PASSES): the
// counts steered by and those learnt in full, at most. With the sketch and the full count learnt last they take no
// more reports than a search without steering: one each.
constexpr int32_t MAX_STEERED_COUNTS = 6;
constexpr int32_t MAX_MERGED_COUNTS = 6;
static_assert(MAX_STEERED_COUNTS + MAX_MERGED_COUNTS <= MAX_SEARCH_COUNTS);
// What a quality search learning two counts at once needs besides: the
// second count's network, refinement, measure and palette.
constexpr int64_t SECOND_LEARNT_BYTES = NETWORK_BYTES + LEARNT_BYTES / 4;

// How many rows between progress reports.
int32_t rows_per_report(int32_t height)
{
    return std::max<int32_t>(1, height / PROGRESS_STEPS);
}

// The input PNG's size in bytes; -1 when a file's cannot be found out.
int64_t input_bytes(const PngInput& input)
{
    if (input.file == nullptr) return static_cast<int64_t>(input.size);
    struct stat status;
    if (fstat(fileno(input.file), &status) != 0 || !S_ISREG(status.st_mode)) return -1;
    return static_cast<int64_t>(status.st_size);
}

int percent_of_rows(int32_t rows, int32_t height)
{
    return PERCENT_LEARNT + static_cast<int>((int64_t{PERCENT_MAPPED - PERCENT_LEARNT} * rows) / height);
}

}  // namespace

Status ConversionSettings::check(Failure& failure) const
{
    if (colours < 1 || colours > MAX_COLOURS)
        return failure.set(Status::InvalidArgument, "colors is %d, not 1..%d", colours, MAX_COLOURS);
    if (sample_factor < MIN_SAMPLE_FACTOR || sample_factor > MAX_SAMPLE_FACTOR)
        return failure.set(Status::InvalidArgument, "sample factor is %d, not %d..%d", sample_factor, MIN_SAMPLE_FACTOR,
                           MAX_SAMPLE_FACTOR);
    if (threads < 0) return failure.set(Status::InvalidArgument, "threads is %d, not 0 or more", threads);
    if (refine < 0 || refine > MAX_REFINE_PASSES)
        return failure.set(Status::InvalidArgument, "refine is %d, not 0..%d", refine, MAX_REFINE_PASSES);
    if (dither < 0 || dither > MAX_DITHER_PERCENT)
        return failure.set(Status::InvalidArgument, "dither is %d, not 0..%d", dither, MAX_DITHER_PERCENT);
    if (effort < 0 || effort > MAX_EFFORT)
        return failure.set(Status::InvalidArgument, "effort is %d, not 0..%d", effort, MAX_EFFORT);
    if (best && (sample_factor_given || refine_given))
        return failure.set(Status::InvalidArgument,
                           "best sets the sample factor and the refinement itself: give neither with it");
    if (quality_minimum < 0 || quality_minimum > quality_target || quality_target > QUALITY_MAX)
        return failure.set(Status::InvalidArgument,
                           "quality minimum %d and target %d: not 0 <= minimum <= target <= %d", quality_minimum,
                           quality_target, QUALITY_MAX);
    return Status::Ok;
}

ConversionSettings ConversionSettings::resolved() const
{
    ConversionSettings settings = *this;
    if (best) {
        settings.refine = BEST_REFINE;
        settings.sample_factor = BEST_SAMPLE_FACTOR;
    }
    return settings;
}

// The conversion's private steps for the callbacks below, which are plain
// functions libpng's and the mapping's interfaces call.
struct ConversionAccess {
    // The front end's look at the reading, then the refusal rule when it
    // applies at the header.
    static Status reading(void* context, const DecodedPicture& picture, ReadStage stage)
    {
        auto* conversion = static_cast<Conversion*>(context);
        const ConversionHooks& hooks = conversion->hooks_;
        if (hooks.reading != nullptr) {
            const Status status = hooks.reading(hooks.context, picture, stage);
            if (status != Status::Ok) return status;
        }
        if (stage == ReadStage::Header && conversion->settings_.refuse_at_header) return conversion->refuse(picture);
        return Status::Ok;
    }

    // A mapping job's rows for the writer, with progress reports.
    struct WriterRows {
        Conversion* conversion;
        MappingJob* job;
        int32_t height;
        int32_t next_report;
    };

    static bool writer_wait(void* context, int32_t rows)
    {
        auto* w = static_cast<WriterRows*>(context);
        w->job->wait_for_rows(rows);
        if (rows < w->next_report && rows < w->height) return true;
        w->next_report = rows + rows_per_report(w->height);
        return w->conversion->report(percent_of_rows(rows, w->height));
    }
};

template <typename Work>
Status Conversion::guarded(Work work)
{
    // The one place where the engine's exceptions become statuses.
    try {
        return work();
    } catch (const std::bad_alloc&) {
        return failure.set(Status::OutOfMemory, "out of memory");
    } catch (const MappingMemoryShortage& shortage) {
        failure.set(Status::OutOfMemory, "%s", shortage.message);
        failure.shortage = shortage.which;
        return Status::OutOfMemory;
    }
}

Status Conversion::start_result(int32_t width, int32_t height, PalettedResult& result)
{
    result.width = width;
    result.height = height;
    result.indices.reset(static_cast<uint8_t*>(big_malloc(static_cast<std::size_t>(int64_t{width} * height))));
    if (result.indices == nullptr) return failure.set(Status::OutOfMemory, "no memory for the indices");
    return Status::Ok;
}

bool Conversion::report(int percent)
{
    if (hooks_.progress == nullptr || percent <= reported_) return true;
    reported_ = percent;
    if (hooks_.progress(hooks_.context, percent)) return true;
    failure.set(Status::Aborted, "stopped by the progress callback at %d%%", percent);
    return false;
}

void Conversion::enter(Step step, const DecodedPicture& picture)
{
    step_ = step;
    if (hooks_.step != nullptr) hooks_.step(hooks_.context, step, picture);
}

bool Conversion::within_limit(int32_t width, int32_t height, int64_t held)
{
    const int64_t pixel_count = int64_t{width} * height;
    const int64_t needed = held + pixel_count + int64_t{sizeof(PalettedResult)} + mapping_job_bytes(pixel_count) +
                           NETWORK_BYTES + LEARNT_BYTES +
                           (settings_.quality_target > 0 || settings_.measure_quality ? measure_bytes() : 0) +
                           // A translucent picture is refined even at refine 0.
                           (settings_.refine > 0 || settings_.keep_alpha ? refine_bytes(pixel_count) : 0) +
                           (settings_.dither > 0 ? dither_bytes(width) : 0) +
                           tight_writing_bytes(width, height, settings_.effort);
    const int64_t second = SECOND_LEARNT_BYTES + refine_bytes(pixel_count) + measure_bytes();
    pairs_fit_ = settings_.memory_limit == 0 || needed + second <= static_cast<int64_t>(settings_.memory_limit);
    refine_helper_fits_ =
        settings_.memory_limit == 0 || needed + refine_helper_bytes() <= static_cast<int64_t>(settings_.memory_limit);
    deflate_helper_fits_ = settings_.memory_limit == 0 ||
                           needed + second_writing_bytes(width, height) <= static_cast<int64_t>(settings_.memory_limit);
    // The calm map lives as long as the mapping job, while the writer's
    // helper may run too.
    calm_map_fits_ = settings_.memory_limit == 0 ||
                     needed + calm_map_bytes(width, pixel_count) +
                             (deflate_helper_fits_ ? second_writing_bytes(width, height) : 0) <=
                         static_cast<int64_t>(settings_.memory_limit);
    if (settings_.memory_limit == 0 || needed <= static_cast<int64_t>(settings_.memory_limit)) return true;
    failure.set(Status::OutOfMemory, "%lld bytes needed, the memory limit is %zu", static_cast<long long>(needed),
                settings_.memory_limit);
    return false;
}

// What cannot be quantized, and what would not fit the limits.
Status Conversion::refuse(const DecodedPicture& picture)
{
    const PngHeader& header = picture.header;
    if (picture.channels != WORKING_PIXEL_BYTES && picture.channels != TranslucentPixel::BYTES)
        return failure.set(Status::UnsupportedPicture, "not an RGB or RGBA picture (PNG colour type %d)",
                           header.color_type);
    if (header.num_palette != 0 && !settings_.any_png)
        return failure.set(Status::UnsupportedPicture, "an RGB picture carrying a suggested palette");
    const int64_t pixel_count = int64_t{header.width} * header.height;
    if (WORKING_PIXEL_BYTES * pixel_count > MAX_PICTURE_BYTES)
        return failure.set(Status::PictureTooLarge, "%dx%d pixels: more than %lld bytes", header.width,
                           header.height, static_cast<long long>(MAX_PICTURE_BYTES));
    const int64_t pixel_bytes = picture.channels;
    if (!within_limit(header.width, header.height, pixel_bytes * pixel_count)) return Status::OutOfMemory;
    return Status::Ok;
}

struct Conversion::Learnt {
    int32_t count = 0;      // the colours asked for
    int32_t entries = 0;    // the palette's entries: fewer when the picture has fewer colours
    bool exact = false;     // the picture's own colours
    std::array<uint8_t, PALETTE_BYTES> rgb{};   // opaque: red, green, blue, in the network's order
    TranslucentPalette palette;                 // translucent: in its final order
    bool measured = false;
    PaletteFit fit;
};

struct Conversion::Sample {
    std::optional<SampleColours<OpaqueKind>> opaque;
    std::optional<SampleColours<TranslucentKind>> translucent;
};

void Conversion::SampleRelease::operator()(Sample* sample) const
{
    delete sample;
}

void Conversion::LearntRelease::operator()(Learnt* learnt) const
{
    delete learnt;
}

void Conversion::find_sample(const uint8_t* pixels, bool translucent, int64_t pixel_count)
{
    if (sample_ == nullptr) sample_.reset(new Sample);
    if (translucent && !sample_->translucent) sample_->translucent.emplace(pixels, pixel_count, REFINE_SAMPLES);
    if (!translucent && !sample_->opaque) sample_->opaque.emplace(pixels, pixel_count, REFINE_SAMPLES);
}

int32_t Conversion::refinement_threads(bool alone) const
{
    return alone && refine_helper_fits_ && settings_.threads != 1 && usable_cores() > 1 ? 2 : 1;
}

Status Conversion::learn_count(const uint8_t* pixels, bool translucent, int32_t width, int32_t height, int32_t count,
                               int32_t passes, bool measured, Learnt& learnt, uint8_t* indices, NetworkPtr& network,
                               bool alone)
{
    static_assert(4 * sizeof(Learnt) <= LEARNT_BYTES && sizeof(Learnt) <= LEARNT_BYTES / 4);
    const int64_t pixel_count = int64_t{width} * height;
    learnt.count = count;
    learnt.measured = measured;
    const int32_t refine_threads = refinement_threads(alone);
    // Refinement finds the sample colours in any case; found once, they
    // serve the measure and every later count too. Counts learnt beside
    // another find them only when the search has (it does before the
    // pairs), so that two threads never find them at once.
    if (translucent) {
        // A search at refinement 0 refines its sketch alone: that sketch
        // finds its own sample colours, as every count after it does.
        if (passes > 0 && settings_.refine > 0 && alone) find_sample(pixels, translucent, pixel_count);
        const SampleColours<TranslucentKind>* sample =
            sample_ != nullptr && sample_->translucent ? &*sample_->translucent : nullptr;
        learnt.exact = learn_translucent_palette(pixels, width, height, count, settings_.sample_factor,
                                                 passes, refine_threads, {}, learnt.palette, indices, sample);
        learnt.entries = learnt.palette.entries;
        if (!measured) return Status::Ok;
        if (sample != nullptr) {
            measure_translucent(*sample, learnt.palette.rgba.data(), learnt.entries, learnt.fit);
        } else {
            measure_translucent(pixels, pixel_count, learnt.palette.rgba.data(), learnt.entries, learnt.fit);
        }
        return Status::Ok;
    }
    if (settings_.merged_counts && passes > 0 && count < MAX_COLOURS)
        return merge_count(pixels, width, height, count, passes, measured, learnt, alone);
    if (network == nullptr) network = new_network();
    if (network == nullptr) return failure.set(Status::OutOfMemory, "no memory for the network");
    learnt.entries = learn_palette(*network, pixels, count, static_cast<int32_t>(pixel_count), settings_.sample_factor,
                                   learnt.rgb.data(), &learnt.exact);
    // A picture that keeps its own colours has nothing to improve.
    const bool refined = passes > 0 && !learnt.exact;
    if (refined && alone) find_sample(pixels, translucent, pixel_count);
    const SampleColours<OpaqueKind>* sample = sample_ != nullptr && sample_->opaque ? &*sample_->opaque : nullptr;
    if (refined && sample != nullptr && measured) {
        refine_measured(*sample, passes, learnt.rgb.data(), learnt.entries, refine_threads, learnt.fit);
        return Status::Ok;
    }
    if (refined && sample != nullptr) {
        refine_palette(*sample, passes, learnt.rgb.data(), learnt.entries, refine_threads, nullptr);
    } else if (refined) {
        refine_palette(pixels, pixel_count, passes, learnt.rgb.data(), learnt.entries, refine_threads);
    }
    if (!measured) return Status::Ok;
    if (sample != nullptr) {
        measure_opaque(*sample, learnt.rgb.data(), learnt.entries, learnt.fit);
    } else {
        measure_opaque(pixels, pixel_count, learnt.rgb.data(), learnt.entries, learnt.fit);
    }
    return Status::Ok;
}

Status Conversion::learn_base(const uint8_t* pixels, int32_t width, int32_t height)
{
    if (base_ != nullptr) return Status::Ok;
    std::unique_ptr<Learnt, LearntRelease> base(new Learnt);
    // Found first, the sample colours serve the measure of a picture that
    // keeps its own colours too.
    find_sample(pixels, false, int64_t{width} * height);
    const Status status =
        learn_count(pixels, false, width, height, MAX_COLOURS, BASE_PASSES, true, *base, nullptr, network_);
    if (status != Status::Ok) return status;
    merge_order(base->fit, base->entries, merges_);
    base_ = std::move(base);
    return Status::Ok;
}

Status Conversion::merge_count(const uint8_t* pixels, int32_t width, int32_t height, int32_t count, int32_t passes,
                               bool measured, Learnt& learnt, bool alone)
{
    const Status status = learn_base(pixels, width, height);
    if (status != Status::Ok) return status;
    const Learnt& base = *base_;
    // A picture of no more colours than asked for keeps them all.
    if (base.exact && base.entries <= count) {
        learnt = base;
        learnt.count = count;
        learnt.measured = measured;
        return Status::Ok;
    }
    learnt.count = count;
    learnt.measured = measured;
    learnt.exact = false;
    learnt.entries = merged_palette(base.rgb.data(), base.fit, base.entries, merges_, count, learnt.rgb.data());
    const int32_t refine_threads = refinement_threads(alone);
    const SampleColours<OpaqueKind>& sample = *sample_->opaque;
    if (measured) {
        refine_measured(sample, passes, learnt.rgb.data(), learnt.entries, refine_threads, learnt.fit);
    } else {
        refine_palette(sample, passes, learnt.rgb.data(), learnt.entries, refine_threads, nullptr);
    }
    return Status::Ok;
}

namespace {

// The runs a quality target has learnt (for merged counts, those it steers
// by), and the error each count is
// expected to give: the sketch's estimate times the ratio of the real error
// to the estimate, as measured at the counts learnt nearest on either side
// (interpolated between them).
class ErrorModel {
public:
    // `merged`: the counts are merged from the sketch (merge_count), which
    // was refined in full.
    ErrorModel(const std::array<double, MAX_COLOURS + 1>& estimate, bool merged)
        : estimate_(estimate), first_ratio_(merged ? MERGED_RATIO : SKETCH_RATIO)
    {
    }

    void learnt(int32_t count, int64_t error)
    {
        const double estimated = estimate_[static_cast<std::size_t>(count)];
        if (estimated <= 0 || error <= 0 || runs_ == static_cast<int32_t>(counts_.size())) return;
        int32_t at = runs_++;
        for (; at > 0 && counts_[static_cast<std::size_t>(at - 1)] > count; --at) {
            counts_[static_cast<std::size_t>(at)] = counts_[static_cast<std::size_t>(at - 1)];
            ratios_[static_cast<std::size_t>(at)] = ratios_[static_cast<std::size_t>(at - 1)];
        }
        counts_[static_cast<std::size_t>(at)] = count;
        ratios_[static_cast<std::size_t>(at)] = static_cast<double>(error) / estimated;
    }

    double expected(int32_t count) const { return estimate_[static_cast<std::size_t>(count)] * ratio(count); }

private:
    double ratio(int32_t count) const
    {
        if (runs_ == 0) return first_ratio_;
        if (count <= counts_[0]) return ratios_[0];
        for (int32_t i = 1; i < runs_; ++i) {
            const auto at = static_cast<std::size_t>(i);
            if (count <= counts_[at]) {
                const double share = static_cast<double>(count - counts_[at - 1]) / (counts_[at] - counts_[at - 1]);
                return ratios_[at - 1] + share * (ratios_[at] - ratios_[at - 1]);
            }
        }
        return ratios_[static_cast<std::size_t>(runs_ - 1)];
    }

    // The full refinement errs less than the sketch's merge estimate says:
    // by 0.83 to 0.95 times near the count sought on the photos of
    // bench/quality_target.md, 0.88 in the middle.
    static constexpr double SKETCH_RATIO = 0.88;
    // A count merged from a refined sketch and refined again errs less
    // than its estimate by 0.88 to 0.94 times on the same photos.
    static constexpr double MERGED_RATIO = 0.91;

    const std::array<double, MAX_COLOURS + 1>& estimate_;
    double first_ratio_;
    std::array<int32_t, MAX_SEARCH_COUNTS + 1> counts_{};
    std::array<double, MAX_SEARCH_COUNTS + 1> ratios_{};
    int32_t runs_ = 0;
};

}  // namespace

// The fewest entries that reach the target, learning as few counts as it
// can. A sketch of the palette of the most entries (learnt as usual, but
// refined once; for merged counts, merge_count's palette of MAX_COLOURS
// itself) is measured, and its clusters, merged two by two
// (estimate_errors), estimate the error at every smaller count (ErrorModel
// corrects that estimate by the counts learnt in full). Merged counts are
// first steered by: the search below runs on counts refined STEER_PASSES
// times only, then again in full from the count it found, following the
// steering's errors scaled to the full ones for its first pairs. Each count learnt
// in full is the one expected to be the fewest that reach the target,
// between the most known to fall short and the fewest known to reach it;
// once both are known, where the error, taken as a power of the count
// through those two, crosses the limit, at least a quarter of the way in
// from either (the error goes up and down a little from one count to the
// next, and the two must close in all the same), until the two are one
// apart. Each count is learnt with its neighbour: the count one fewer (one more
// when the count one fewer is known to fall short already; none when the
// count is the full one and expected to fall short), since the answer is
// a count that reaches the target beside one that does not, and the pair
// often settles it in one go. Where a second core may be used (and the
// memory limit leaves room for it) the two are learnt at the same time,
// the neighbour on a thread of its own; the counts learnt, and so the
// result, are the same either way. A count is learnt as a run asked for
// that count learns it, so the quality the search sees is the quality such
// a run gives. After MAX_SEARCH_COUNTS counts learnt in full
// (MAX_MERGED_COUNTS after steering) the fewest known to reach the target
// is taken.
Status Conversion::search_count(const uint8_t* pixels, bool translucent, int32_t width, int32_t height,
                                Learnt& chosen, uint8_t* indices)
{
    const int32_t target = settings_.quality_target;
    const int base = std::max(reported_, 0);
    int32_t learnt_counts = 0;
    // A report after each palette learnt, rising towards PERCENT_LEARNT: the
    // sketch, every count steered by or learnt in full and a last
    // relearning each get a percent of their own where the room allows, so
    // that each can be stopped.
    const int step = std::max(1, (PERCENT_LEARNT - 1 - base) / (MAX_SEARCH_COUNTS + 2));
    auto learnt_one = [&] {
        ++learnt_counts;
        return report(std::min(PERCENT_LEARNT - 1, base + step * learnt_counts));
    };
    auto probe = std::make_unique<Learnt>();
    // Refined opaque counts are merged from one palette of the most
    // entries (merge_count): that palette is the sketch, and the full run
    // when the most colours are asked for or the picture keeps its own.
    const bool merging = !translucent && settings_.refine > 0 && settings_.merged_counts;
    // Translucent pictures are refined three times when no refinement is
    // asked for.
    const int32_t sketch_passes = merging ? BASE_PASSES : translucent ? 1 : std::min(settings_.refine, 1);
    Status status = merging ? learn_base(pixels, width, height)
                            : learn_count(pixels, translucent, width, height, settings_.colours, sketch_passes, true,
                                          *probe, indices, network_);
    if (status != Status::Ok) return status;
    const bool sketch_is_run = !merging || settings_.colours == MAX_COLOURS ||
                               (base_->exact && base_->entries <= settings_.colours);
    if (merging) {
        *probe = *base_;
        probe->count = settings_.colours;
    }
    if (!learnt_one()) return Status::Aborted;
    std::array<double, MAX_COLOURS + 1> estimate{};
    estimate_errors(probe->fit, probe->entries, translucent, estimate);
    ErrorModel model(estimate, merging);
    const double limit = error_limit(target, probe->fit.pixels, probe->fit.channels);
    // A picture of few colours keeps them all from `top` colours up.
    const int32_t top = std::min(probe->entries, settings_.colours);
    // Two counts at once where a second thread may run them (a second
    // network and palette besides); else one after the other. The counts
    // learnt are the same either way, and so is the result.
    const bool concurrent = pairs_fit_ && settings_.threads != 1 && usable_cores() > 1;
    // Every count refined finds the same sample colours: found here, before
    // two counts may be learnt at once, they are found once.
    if (settings_.refine > 0) find_sample(pixels, translucent, int64_t{width} * height);
    NetworkPtr second_network;
    std::unique_ptr<Learnt> second;
    if (concurrent) {
        second = std::make_unique<Learnt>();
        if (!translucent && !merging) second_network = new_network();
        if (!translucent && !merging && second_network == nullptr)
            return failure.set(Status::OutOfMemory, "no memory for the network");
    }
    // Every count learnt in full: whether it reached the target, and its
    // error. Two learnt at once may come out of order (the fewer reaching
    // and the more not), so the bracket is worked out from all of them.
    struct Known {
        int32_t count;
        bool reached;
        double error;
    };
    // The count each network holds (the network maps the pixels of an
    // unrefined opaque picture, and of one that keeps its own colours:
    // merged counts leave the network of their palette of the most
    // entries, which is that picture's).
    int32_t network_count = translucent ? 0 : top;
    const bool tracks_network = !translucent && !merging;
    int32_t second_count = 0;
    // Merged counts are steered first: the search runs on palettes merged
    // from the sketch and refined STEER_PASSES times only, which err a
    // fraction of a percent more than the full ones and cost a few times
    // less, and its answer is the first count (with the one below it) the
    // search learns in full. The steering learns no result.
    int32_t steered = 0;
    double full_ratio = 0;   // the error of the merged count learnt in full last against the steering's
    bool out_of_reach = false;   // not even `top` entries reach the target
    auto scratch = std::make_unique<Learnt>();
    const bool steered_first = merging && settings_.refine > STEER_PASSES;
    for (int32_t phase = steered_first ? 0 : 1; phase < 2; ++phase) {
        const bool steering = phase == 0;
        const int32_t passes = steering ? STEER_PASSES : settings_.refine;
        Learnt& kept = steering ? *scratch : chosen;
        // Counts this phase learns, at most.
        const int32_t most_counts =
            steering ? MAX_STEERED_COUNTS : steered_first ? MAX_MERGED_COUNTS : MAX_SEARCH_COUNTS;
        std::array<Known, MAX_SEARCH_COUNTS + 3> known{};
        int32_t known_count = 0;
        int32_t falls_short = 0;     // the most entries known to fall short of the target below `reaches`; 0: none
        int32_t reaches = top + 1;   // the fewest known to reach it (held in `chosen`); top + 1: none
        double short_error = 0;      // their errors
        double reach_error = 0;
        // Takes in a count learnt in full; `informs` the model unless it
        // is the sketch the model's estimate comes from.
        auto take = [&](Learnt& learnt, bool informs = true) {
            const int32_t count = learnt.count;
            // Merged counts learnt in full leave the model to the steering
            // and give the ratio of their error to it.
            if (informs && (steering || !merging)) model.learnt(count, learnt.fit.error);
            if (informs && merging && !steering)
                full_ratio = static_cast<double>(learnt.fit.error) / model.expected(count);
            // A count steered by takes the target as reached where the
            // full passes are expected to reach it.
            const bool reached =
                steering ? learnt.fit.error <= limit / FULL_OVER_STEER : learnt.fit.quality >= target;
            const auto error = static_cast<double>(learnt.fit.error);
            if (known_count < static_cast<int32_t>(known.size())) known[static_cast<std::size_t>(known_count++)] = {count, reached, error};
            // The run at `top` is kept when it falls short too: nothing
            // reaches the target so far, and it is the best there is.
            if (reached ? count < reaches : (count == top && reaches > top)) std::swap(kept, learnt);
            if (reached && count < reaches) {
                reaches = count;
                reach_error = error;
            }
            falls_short = 0;
            for (int32_t i = 0; i < known_count; ++i) {
                const Known& k = known[static_cast<std::size_t>(i)];
                if (!k.reached && k.count < reaches && k.count > falls_short) {
                    falls_short = k.count;
                    short_error = k.error;
                }
            }
        };
        if (merging) {
            // The run at `top`: a picture that keeps its own colours keeps
            // them at every count from there up.
            *probe = *base_;
            probe->count = top;
        }
        // The sketch is the full run when it is refined as that is; the
        // steering takes it for its top count in any case.
        if (sketch_is_run && (steering || probe->exact || sketch_passes == settings_.refine)) take(*probe, !merging);
        int32_t full_counts = 0;
        for (;;) {
            if (reaches - falls_short <= 1) break;
            int32_t count = 0;
            int32_t other = 0;   // a second count learnt at the same time; 0: none
            if (full_counts >= most_counts) {
                if (reaches <= top || steering) break;
                count = top;
            } else {
                if (full_ratio > 0 && full_counts < MAX_FOLLOWED_COUNTS) {
                    // The steering's errors, scaled to the counts learnt in
                    // full: the fewest expected to reach the target.
                    count = reaches - 1;
                    for (int32_t k = falls_short + 1; k < reaches - 1; ++k) {
                        if (model.expected(k) * full_ratio <= limit) {
                            count = k;
                            break;
                        }
                    }
                } else if (falls_short > 0 && reaches <= top) {
                    // Both known: where the error, as a power of the count
                    // through the two, crosses the limit; a quarter of the way
                    // in from either at least.
                    double crossing = 0.5 * (falls_short + reaches);
                    if (limit > 0 && reach_error > 0) {
                        const double share = std::log(short_error / limit) / std::log(short_error / reach_error);
                        const double span = std::log(static_cast<double>(reaches) / falls_short);
                        crossing = std::exp(std::log(falls_short) + share * span);
                    }
                    const int32_t margin = std::max(1, (reaches - falls_short) / 4);
                    count = std::clamp(static_cast<int32_t>(std::ceil(crossing)), falls_short + margin, reaches - margin);
                } else if (full_counts == 0 && steered > 0) {
                    count = std::min(steered, reaches - 1);
                } else {
                    count = reaches - 1;
                    for (int32_t k = falls_short + 1; k < reaches - 1; ++k) {
                        if (model.expected(k) <= limit) {
                            count = k;
                            break;
                        }
                    }
                }
                // A count expected to fall short is the full count: the search
                // ends there unless it reaches the target after all.
                const bool expected_short = count == top && model.expected(count) > limit;
                if (!expected_short && full_counts + 1 < most_counts) {
                    if (count - 1 > falls_short) {
                        other = count - 1;
                    } else if (count + 1 < reaches) {
                        other = count + 1;
                    }
                }
            }
            if (other == 0 || !concurrent) {
                status = learn_count(pixels, translucent, width, height, count, passes, true, *probe, indices,
                                     network_);
            } else {
                // The second count on a thread of its own. Counts below `top`
                // never keep the picture's own colours, so it writes no indices.
                std::exception_ptr thrown;
                Status second_status = Status::Ok;
                std::thread helper;
                auto learn_other = [&] {
                    try {
                        second_status = learn_count(pixels, translucent, width, height, other, passes, true,
                                                    *second, nullptr, second_network, false);
                    } catch (...) {
                        thrown = std::current_exception();
                    }
                };
                try {
                    helper = std::thread(learn_other);
                } catch (const std::system_error&) {
                    learn_other();   // no thread: one after the other
                }
                try {
                    status = learn_count(pixels, translucent, width, height, count, passes, true, *probe,
                                         indices, network_, false);
                } catch (...) {
                    if (helper.joinable()) helper.join();
                    throw;
                }
                if (helper.joinable()) helper.join();
                if (thrown) std::rethrow_exception(thrown);
                if (status == Status::Ok) status = second_status;
            }
            if (status != Status::Ok) return status;
            if (tracks_network) network_count = count;
            take(*probe);
            ++full_counts;
            if (!learnt_one()) return Status::Aborted;
            if (other != 0) {
                if (!concurrent) {
                    status = learn_count(pixels, translucent, width, height, other, passes, true, *probe,
                                         indices, network_);
                    if (status != Status::Ok) return status;
                    if (tracks_network) network_count = other;
                } else if (tracks_network) {
                    second_count = other;
                }
                take(concurrent ? *second : *probe);
                ++full_counts;
                if (!learnt_one()) return Status::Aborted;
            }
        }
        if (steering) steered = std::min(reaches, top);
        out_of_reach = reaches > top;
    }
    if (out_of_reach && chosen.fit.quality < settings_.quality_minimum)
        return failure.set(Status::QualityTooLow, "quality %d with %d colours, below the minimum %d",
                           chosen.fit.quality, chosen.entries, settings_.quality_minimum);
    const bool network_maps = tracks_network && (settings_.refine == 0 || chosen.exact);
    if (network_maps && network_count != chosen.count) {
        if (second_count == chosen.count) {
            std::swap(network_, second_network);
        } else {
            // The same count learnt again gives the same network.
            status = learn_count(pixels, translucent, width, height, chosen.count, settings_.refine, false, *probe,
                                 indices, network_);
            if (status != Status::Ok) return status;
            if (!learnt_one()) return Status::Aborted;
        }
    }
    return Status::Ok;
}

MappingChoice Conversion::mapping_choice(const PalettedResult& result) const
{
    // The network's own search needs no palette: the default mapping stays
    // exactly as it was.
    const bool by_palette = refined_ || settings_.dither > 0;
    return MappingChoice{.palette = by_palette ? result.palette.data() : nullptr,
                         .entries = result.entries,
                         .nearest = refined_,
                         .dither = settings_.dither,
                         .calm_map = calm_map_fits_,
                         .keep_runs = settings_.dither_runs};
}

Status Conversion::convert_decoded(const DecodedPicture& picture, const PngOutput& output)
{
    const int32_t width = picture.header.width;
    const int32_t height = picture.header.height;
    PalettedResult result;
    std::optional<MappingJob> job;
    ConversionAccess::WriterRows rows{this, nullptr, height, 0};
    RowSource row_source;
    uint8_t* const pixels = picture.pixels.get();
    const int64_t pixel_count = int64_t{width} * height;
    const bool translucent = take_pixel_kind(pixels, picture.channels, pixel_count);
    const Status status = start_mapping(pixels, translucent, width, height, result, job);
    if (status != Status::Ok) return status;
    if (job) {
        rows.job = &*job;
        row_source = RowSource{ConversionAccess::writer_wait, &rows};
    }
    return write_result(picture, output, result, row_source);
}

bool take_pixel_kind(uint8_t* pixels, int32_t channels, int64_t pixel_count)
{
    if (channels != TranslucentPixel::BYTES) return false;
    if (has_translucency(pixels, pixel_count)) return true;
    // Opaque throughout, a picture read with alpha takes the three-channel
    // path: the picture the default mode reads, and its bytes.
    drop_alpha(pixels, pixel_count);
    return false;
}

Status Conversion::start_mapping(const uint8_t* pixels, bool translucent, int32_t width, int32_t height,
                                 PalettedResult& result, std::optional<MappingJob>& job)
{
    const Status started = start_result(width, height, result);
    if (started != Status::Ok) return started;
    enter(Step::Learning, DecodedPicture{});
    auto learnt = std::make_unique<Learnt>();
    const Status status = settings_.quality_target > 0
                              ? search_count(pixels, translucent, width, height, *learnt, result.indices.get())
                              : learn_count(pixels, translucent, width, height, settings_.colours, settings_.refine,
                                            settings_.measure_quality, *learnt, result.indices.get(), network_);
    sample_.reset();
    base_.reset();
    if (status != Status::Ok) return status;
    result.entries = learnt->entries;
    entries_ = result.entries;
    if (learnt->measured) result.quality = learnt->fit.quality;
    enter(Step::Ordering, DecodedPicture{});
    if (translucent) {
        const TranslucentPalette& palette = learnt->palette;
        result.translucent = palette.translucent;
        for (int32_t k = 0; k < palette.entries; ++k) {
            const auto at = static_cast<std::size_t>(k);
            std::copy_n(palette.rgba.data() + 4 * at, 3, result.palette.data() + 3 * at);
            result.alpha[at] = palette.rgba[4 * at + 3];
        }
        if (!report(PERCENT_LEARNT)) return Status::Aborted;
        // Exact pixels are mapped already.
        if (!learnt->exact)
            job.emplace(palette, pixels, width, height, result.indices.get(), settings_.threads, settings_.dither,
                        calm_map_fits_);
        return Status::Ok;
    }
    result.palette = learnt->rgb;
    refined_ = settings_.refine > 0 && !learnt->exact;
    // The brightness order depends on the palette alone, so it is settled
    // before any pixel is mapped, and every pixel goes straight to its
    // final index.
    std::array<uint8_t, MAX_COLOURS> remap{};
    order_palette(result.palette.data(), result.entries, remap.data());
    if (!report(PERCENT_LEARNT)) return Status::Aborted;
    job.emplace(*network_, pixels, width, height, remap.data(), result.indices.get(), settings_.threads,
                mapping_choice(result));
    return Status::Ok;
}

Status Conversion::write_result(const DecodedPicture& picture, const PngOutput& output, const PalettedResult& result,
                                RowSource row_source)
{
    const int32_t width = picture.header.width;
    const int32_t height = picture.header.height;
    Status status = Status::Ok;
    enter(Step::Writing, picture);
    OutputFile created;
    PngOutput out = output;
    const bool to_file = output.file == nullptr && output.memory == nullptr;
    if (to_file) {
        if (hooks_.create_output == nullptr) return failure.set(Status::InvalidArgument, "no output");
        status = hooks_.create_output(hooks_.context, created, failure);
        if (status != Status::Ok) return status;
        out.file = created.stream();
    }
    const PalettedPicture paletted{.width = width,
                                   .height = height,
                                   .indices = result.indices.get(),
                                   .palette = result.palette.data(),
                                   .entries = result.entries,
                                   .alpha = result.alpha.data(),
                                   .translucent = result.translucent,
                                   .colour = picture.colour.any() ? &picture.colour : nullptr};
    out.effort = settings_.effort;
    out.second_thread = deflate_helper_fits_ && settings_.threads != 1 && usable_cores() > 1;
    status = write_png(out, paletted, row_source, hooks_.messages, failure);
    if (status != Status::Ok) return status;
    if (settings_.skip_if_larger && input_size_ >= 0) {
        const int64_t written =
            out.memory != nullptr ? static_cast<int64_t>(out.memory->size) : static_cast<int64_t>(std::ftell(out.file));
        if (written >= input_size_)
            return failure.set(Status::NotSmaller, "the output would be %lld bytes, the input is %lld bytes",
                               static_cast<long long>(written), static_cast<long long>(input_size_));
    }
    // The last report comes before the file is kept: a stop asked for
    // there still removes it.
    if (!report(PERCENT_DONE)) return Status::Aborted;
    if (to_file && created.keep(failure) != Status::Ok) return failure.status;
    return Status::Ok;
}

Status Conversion::convert(const PngInput& input, const PngOutput& output)
{
    return guarded([&] {
        step_ = Step::Reading;
        input_size_ = input_bytes(input);
        if (!report(0)) return Status::Aborted;
        DecodedPicture picture;
        PngInput reading = input;
        reading.keep_alpha = settings_.keep_alpha;
        reading.any_png = settings_.any_png;
        reading.colour_chunks = settings_.colour_chunks;
        Status status =
            read_png(reading, ReadHooks{ConversionAccess::reading, this}, hooks_.messages, picture, failure);
        if (status != Status::Ok) return status;
        enter(Step::Decoded, picture);
        if (!settings_.refuse_at_header) {
            status = refuse(picture);
            if (status != Status::Ok) return status;
        }
        if (!report(PERCENT_DECODED)) return Status::Aborted;
        return convert_decoded(picture, output);
    });
}

Status Conversion::quantize_pixels(const uint8_t* pixels, bool translucent, int32_t width, int32_t height,
                                   PalettedResult& result)
{
    std::optional<MappingJob> job;
    const Status status = start_mapping(pixels, translucent, width, height, result, job);
    if (status != Status::Ok) return status;
    if (job) {
        const int32_t step = rows_per_report(height);
        for (int32_t rows = std::min(step, height);; rows = std::min(rows + step, height)) {
            job->wait_for_rows(rows);
            if (!report(percent_of_rows(rows, height))) return Status::Aborted;
            if (rows == height) break;
        }
    }
    return report(PERCENT_DONE) ? Status::Ok : Status::Aborted;
}

Status Conversion::quantize(const uint8_t* pixels, bool translucent, int32_t width, int32_t height,
                            PalettedResult& result)
{
    return guarded([&] {
        step_ = Step::Decoded;
        if (!report(0)) return Status::Aborted;
        return quantize_pixels(pixels, translucent, width, height, result);
    });
}
