// The conversion sequence and its progress: 0 at the start, 30 once a PNG
// is decoded, 45 once the palette is set, up to 99 while the pixels are
// mapped (and written), 100 at the end, just before a file is kept.
#include "conversion.hpp"

#include <algorithm>
#include <new>
#include <optional>

#include "quant/translucent.hpp"

namespace {

constexpr int PERCENT_DECODED = 30;   // after reading a PNG
constexpr int PERCENT_LEARNT = 45;    // after the palette is set
constexpr int PERCENT_MAPPED = 99;    // every row mapped
constexpr int PERCENT_DONE = 100;
constexpr int32_t PROGRESS_STEPS = 20;   // reports while the pixels are mapped
constexpr int64_t NETWORK_BYTES = 16 * 1024;   // the network record, rounded up

// How many rows between progress reports.
int32_t rows_per_report(int32_t height)
{
    return std::max<int32_t>(1, height / PROGRESS_STEPS);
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
    if (sample_factor < MIN_SFACTOR || sample_factor > MAX_SFACTOR)
        return failure.set(Status::InvalidArgument, "sample factor is %d, not %d..%d", sample_factor, MIN_SFACTOR,
                           MAX_SFACTOR);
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
    result.indices.reset(static_cast<uint8_t*>(std::malloc(static_cast<std::size_t>(int64_t{width} * height))));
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
                           NETWORK_BYTES + (settings_.refine > 0 ? refine_bytes() + nearest_grid_bytes() : 0) +
                           (settings_.dither > 0 ? dither_bytes(width) : 0) +
                           tight_writing_bytes(width, height, settings_.effort);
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
    const bool alpha_read = settings_.keep_alpha && (header.color_type & COLOR_TYPE_ALPHA_BIT) != 0;
    const int64_t pixel_bytes = alpha_read ? TranslucentPixel::BYTES : WORKING_PIXEL_BYTES;
    if (!within_limit(header.width, header.height, pixel_bytes * pixel_count)) return Status::OutOfMemory;
    return Status::Ok;
}

Status Conversion::learn_and_order(const uint8_t* bgr, int32_t width, int32_t height, PalettedResult& result,
                                   std::array<uint8_t, MAX_COLOURS>& remap)
{
    const int64_t pixel_count = int64_t{width} * height;
    const Status started = start_result(width, height, result);
    if (started != Status::Ok) return started;

    enter(Step::Learning, DecodedPicture{});
    network_ = new_network();
    if (network_ == nullptr) return failure.set(Status::OutOfMemory, "no memory for the network");
    bool exact = false;
    result.entries = learn_palette(*network_, bgr, settings_.colours, static_cast<int32_t>(pixel_count),
                                   settings_.sample_factor, result.palette.data(), &exact);
    entries_ = result.entries;
    // A picture that keeps its own colours has nothing to improve.
    refined_ = settings_.refine > 0 && !exact;
    if (refined_) refine_palette(bgr, pixel_count, settings_.refine, result.palette.data(), result.entries);
    enter(Step::Ordering, DecodedPicture{});
    // The brightness order depends on the palette alone, so it is settled
    // before any pixel is mapped, and every pixel goes straight to its
    // final index.
    order_palette(result.palette.data(), result.entries, remap.data());
    return report(PERCENT_LEARNT) ? Status::Ok : Status::Aborted;
}

MappingChoice Conversion::mapping_choice(const PalettedResult& result) const
{
    // The network's own search needs no palette: the default mapping stays
    // exactly as it was.
    const bool by_palette = refined_ || settings_.dither > 0;
    return MappingChoice{.palette = by_palette ? result.palette.data() : nullptr,
                         .entries = result.entries,
                         .nearest = refined_,
                         .dither = settings_.dither};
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
    if (translucent) {
        TranslucentPalette palette;
        bool exact = false;
        const Status status = learn_translucent(pixels, width, height, result, palette, exact);
        if (status != Status::Ok) return status;
        // Exact pixels are mapped already.
        if (!exact)
            job.emplace(palette, pixels, width, height, result.indices.get(), settings_.threads, settings_.dither);
        return Status::Ok;
    }
    std::array<uint8_t, MAX_COLOURS> remap{};
    const Status status = learn_and_order(pixels, width, height, result, remap);
    if (status != Status::Ok) return status;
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
    status = write_png(out, paletted, row_source, hooks_.messages, failure);
    if (status != Status::Ok) return status;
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

// Learns the palette in four channels and puts it in its final order; a
// picture that keeps its exact pixels has its indices set too.
Status Conversion::learn_translucent(const uint8_t* bgra, int32_t width, int32_t height, PalettedResult& result,
                                     TranslucentPalette& palette, bool& exact)
{
    const Status started = start_result(width, height, result);
    if (started != Status::Ok) return started;
    enter(Step::Learning, DecodedPicture{});
    exact = learn_translucent_palette(bgra, width, height, settings_.colours, settings_.sample_factor,
                                      settings_.refine, {}, palette, result.indices.get());
    result.entries = palette.entries;
    result.translucent = palette.translucent;
    for (int32_t k = 0; k < palette.entries; ++k) {
        const auto at = static_cast<std::size_t>(k);
        std::copy_n(palette.rgba.data() + 4 * at, 3, result.palette.data() + 3 * at);
        result.alpha[at] = palette.rgba[4 * at + 3];
    }
    entries_ = result.entries;
    enter(Step::Ordering, DecodedPicture{});
    return report(PERCENT_LEARNT) ? Status::Ok : Status::Aborted;
}
