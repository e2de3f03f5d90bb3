// The C interface: options and results as records the caller owns, every
// failure a status with its detail kept for the calling thread, and the
// engine's steps (read, learn, order, map, write) run in the caller's
// records only.
#include "colornet.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>

#include <sys/stat.h>

#include "common/limits.hpp"
#include "common/status.hpp"
#include "pngio/pngio.hpp"
#include "quant/quant.hpp"

struct colornet_options {
    int32_t colors = DEFAULT_COUNT;
    int32_t sample_factor = DEFAULT_SFACTOR;
    int32_t threads = 0;
    std::size_t memory_limit = 0;
    colornet_message_fn message = nullptr;
    void* message_user = nullptr;
    colornet_progress_fn progress = nullptr;
    void* progress_user = nullptr;
};

struct colornet_result {
    int32_t width = 0;
    int32_t height = 0;
    int32_t entries = 0;
    std::array<uint8_t, PALETTE_BYTES> palette{};
    std::unique_ptr<uint8_t[], FreeRelease> indices;
};

namespace {

constexpr char VERSION[] = COLORNET_VERSION;   // the project's, from the build
// 1: the 1.0 tool. 2: pictures of at most the asked number of colours keep
// exactly their colours.
constexpr int OUTPUT_REVISION = 2;

constexpr int PERCENT_DECODED = 30;   // progress after reading a PNG
constexpr int PERCENT_LEARNT = 45;    // after the palette is set
constexpr int PERCENT_DONE = 100;
constexpr int32_t PROGRESS_STEPS = 20;   // reports while the pixels are mapped

thread_local std::array<char, 512> last_detail{};

colornet_status to_public(Status status)
{
    return static_cast<colornet_status>(status);
}

// Keeps the failure's detail for colornet_error_detail and gives its status.
colornet_status fail(const Failure& failure)
{
    std::memcpy(last_detail.data(), failure.detail.data(), last_detail.size());
    last_detail.back() = '\0';
    return to_public(failure.status);
}

[[gnu::format(printf, 2, 3)]] colornet_status fail(Status status, const char* format, ...)
{
    Failure failure;
    failure.status = status;
    std::va_list arguments;
    va_start(arguments, format);
    std::vsnprintf(failure.detail.data(), failure.detail.size(), format, arguments);
    va_end(arguments);
    return fail(failure);
}

const colornet_options DEFAULT_OPTIONS{};

void to_callback(void* context, const char* line)
{
    const auto* options = static_cast<const colornet_options*>(context);
    options->message(options->message_user, line);
}

MessageSink sink_of(const colornet_options& options)
{
    if (options.message == nullptr) return MessageSink{};
    return MessageSink{to_callback, const_cast<colornet_options*>(&options)};
}

// One call's work on a blue-green-red picture of 3 bytes a pixel and rows
// without gaps, with the progress it reports.
class Run {
public:
    explicit Run(const colornet_options& options) : options_(options) {}

    // False when the caller asked to stop.
    bool report(int percent)
    {
        if (options_.progress == nullptr || percent <= reported_) return true;
        reported_ = percent;
        if (options_.progress(options_.progress_user, percent) == 0) return true;
        failure.set(Status::Aborted, "stopped by the progress callback at %d%%", percent);
        return false;
    }

    // Memory beyond what the caller already counted (`held`), for a
    // picture of this many pixels: the network, the indices and the mapping
    // job. False when over the limit.
    bool within_limit(int64_t pixel_count, int64_t held)
    {
        const int64_t needed = held + pixel_count + int64_t{sizeof(colornet_result)} +
                               mapping_job_bytes(pixel_count) + NETWORK_BYTES;
        if (options_.memory_limit == 0 || needed <= static_cast<int64_t>(options_.memory_limit)) return true;
        failure.set(Status::OutOfMemory, "%lld bytes needed, the memory limit is %zu",
                    static_cast<long long>(needed), options_.memory_limit);
        return false;
    }

    // The palette, in brightness order, and the remap from network order.
    Status learn(const uint8_t* bgr, int32_t width, int32_t height, colornet_result& result,
                 std::array<uint8_t, MAX_COLOURS>& remap)
    {
        network_ = new_network();
        if (network_ == nullptr) return failure.set(Status::OutOfMemory, "no memory for the network");
        result.width = width;
        result.height = height;
        result.entries = learn_palette(*network_, bgr, options_.colors, width * height, options_.sample_factor,
                                       result.palette.data());
        order_palette(result.palette.data(), result.entries, remap.data());
        return report(PERCENT_LEARNT) ? Status::Ok : Status::Aborted;
    }

    const Network& network() const { return *network_; }

    // Waits for the rows of a job, reporting progress between PERCENT_LEARNT
    // and 99; false when the caller asked to stop.
    bool wait_for_rows(MappingJob& job, int32_t rows, int32_t height)
    {
        job.wait_for_rows(rows);
        const int percent = PERCENT_LEARNT + static_cast<int>((int64_t{99 - PERCENT_LEARNT} * rows) / height);
        return report(percent);
    }

    Failure failure;

private:
    static constexpr int64_t NETWORK_BYTES = 16 * 1024;   // the network record, rounded up

    const colornet_options& options_;
    int reported_ = -1;
    NetworkPtr network_;
};

// How many rows between progress reports.
int32_t rows_per_report(int32_t height)
{
    return std::max<int32_t>(1, height / PROGRESS_STEPS);
}

// A job's rows for the writer, with progress reports.
struct WriterRows {
    Run* run;
    MappingJob* job;
    int32_t height;
    int32_t next_report;
};

bool writer_wait(void* context, int32_t rows)
{
    auto* w = static_cast<WriterRows*>(context);
    if (rows < w->next_report && rows < w->height) {
        w->job->wait_for_rows(rows);
        return true;
    }
    w->next_report = rows + rows_per_report(w->height);
    return w->run->wait_for_rows(*w->job, rows, w->height);
}

// Refuses, right after the header, what cannot be quantized and what would
// not fit the limits.
Status check_header(void* context, const DecodedPicture& picture, ReadStage stage)
{
    if (stage != ReadStage::Header) return Status::Ok;
    auto* run = static_cast<Run*>(context);
    const PngHeader& header = picture.header;
    if (picture.channels != 3)
        return run->failure.set(Status::UnsupportedPicture, "not an RGB or RGBA picture (PNG colour type %d)",
                                header.color_type);
    if (header.num_palette != 0)
        return run->failure.set(Status::UnsupportedPicture, "an RGB picture carrying a suggested palette");
    const int64_t pixel_count = int64_t{header.width} * header.height;
    if (3 * pixel_count > MAX_PICTURE_BYTES)
        return run->failure.set(Status::PictureTooLarge, "%dx%d pixels: more than %lld bytes", header.width,
                                header.height, static_cast<long long>(MAX_PICTURE_BYTES));
    if (!run->within_limit(pixel_count, 3 * pixel_count)) return Status::OutOfMemory;
    return Status::Ok;
}

// The PNG's picture quantized and written to `output`; `created`, when
// writing to a file, is the file to keep at the end.
Status convert(const colornet_options& options, Run& run, const PngInput& input, const PngOutput& output,
               OutputFile* created, const char* output_name)
{
    const MessageSink messages = sink_of(options);
    if (!run.report(0)) return Status::Aborted;
    DecodedPicture picture;
    Status status = read_png(input, ReadHooks{check_header, &run}, messages, picture, run.failure);
    if (status != Status::Ok) return status;
    if (!run.report(PERCENT_DECODED)) return Status::Aborted;

    const int32_t width = picture.header.width;
    const int32_t height = picture.header.height;
    colornet_result result;
    std::array<uint8_t, MAX_COLOURS> remap{};
    status = run.learn(picture.pixels.get(), width, height, result, remap);
    if (status != Status::Ok) return status;
    result.indices.reset(static_cast<uint8_t*>(std::malloc(static_cast<std::size_t>(int64_t{width} * height))));
    if (result.indices == nullptr) return run.failure.set(Status::OutOfMemory, "no memory for the indices");

    if (created != nullptr) {
        status = created->create(output_name, run.failure);
        if (status != Status::Ok) return status;
    }
    MappingJob job(run.network(), picture.pixels.get(), width, height, remap.data(), result.indices.get(),
                   options.threads);
    WriterRows rows{&run, &job, height, 0};
    const PalettedPicture paletted{.width = width,
                                   .height = height,
                                   .indices = result.indices.get(),
                                   .palette = result.palette.data(),
                                   .entries = result.entries};
    PngOutput out = output;
    if (created != nullptr) out.file = created->stream();
    status = write_png(out, paletted, RowSource{writer_wait, &rows}, messages, run.failure);
    if (status != Status::Ok) return status;
    if (created != nullptr && created->keep(run.failure) != Status::Ok) return run.failure.status;
    return run.report(PERCENT_DONE) ? Status::Ok : Status::Aborted;
}

// Pixels of any layout as tight blue-green-red triples: the caller's own
// when they are that already, else a copy in `copy`.
const uint8_t* as_bgr(const uint8_t* pixels, int32_t width, int32_t height, std::size_t stride,
                      colornet_layout layout, std::unique_ptr<uint8_t[], FreeRelease>& copy)
{
    const std::size_t row_bytes = 3 * static_cast<std::size_t>(width);
    if (layout == COLORNET_BGR && stride == row_bytes) return pixels;
    copy.reset(static_cast<uint8_t*>(std::malloc(row_bytes * static_cast<std::size_t>(height))));
    if (copy == nullptr) return nullptr;
    const bool reversed = layout == COLORNET_RGB || layout == COLORNET_RGBA;
    const std::size_t step = layout == COLORNET_RGBA || layout == COLORNET_BGRA ? 4 : 3;
    for (int32_t y = 0; y < height; ++y) {
        const uint8_t* from = pixels + static_cast<std::size_t>(y) * stride;
        uint8_t* to = copy.get() + static_cast<std::size_t>(y) * row_bytes;
        for (int32_t x = 0; x < width; ++x, from += step, to += 3) {
            to[0] = reversed ? from[2] : from[0];
            to[1] = from[1];
            to[2] = reversed ? from[0] : from[2];
        }
    }
    return copy.get();
}

}  // namespace

extern "C" {

const char* colornet_version(void)
{
    return VERSION;
}

int colornet_output_revision(void)
{
    return OUTPUT_REVISION;
}

const char* colornet_status_text(colornet_status status)
{
    switch (status) {
    case COLORNET_OK: return "ok";
    case COLORNET_INVALID_ARGUMENT: return "invalid argument";
    case COLORNET_OUT_OF_MEMORY: return "out of memory";
    case COLORNET_UNSUPPORTED_PICTURE: return "unsupported picture";
    case COLORNET_PNG_ERROR: return "PNG error";
    case COLORNET_IO_ERROR: return "input/output error";
    case COLORNET_OUTPUT_EXISTS: return "output exists";
    case COLORNET_ABORTED: return "aborted";
    case COLORNET_PICTURE_TOO_LARGE: return "picture too large";
    }
    return "unknown status";
}

const char* colornet_error_detail(void)
{
    return last_detail.data();
}

colornet_options* colornet_options_new(void)
{
    return new (std::nothrow) colornet_options;
}

void colornet_options_free(colornet_options* options)
{
    delete options;
}

colornet_status colornet_options_set_colors(colornet_options* options, int colors)
{
    if (options == nullptr) return fail(Status::InvalidArgument, "options is NULL");
    if (colors < 1 || colors > MAX_COLOURS)
        return fail(Status::InvalidArgument, "colors is %d, not 1..%d", colors, MAX_COLOURS);
    options->colors = colors;
    return COLORNET_OK;
}

colornet_status colornet_options_set_sample_factor(colornet_options* options, int factor)
{
    if (options == nullptr) return fail(Status::InvalidArgument, "options is NULL");
    options->sample_factor = std::clamp(factor, MIN_SFACTOR, MAX_SFACTOR);
    return COLORNET_OK;
}

colornet_status colornet_options_set_threads(colornet_options* options, int threads)
{
    if (options == nullptr) return fail(Status::InvalidArgument, "options is NULL");
    if (threads < 0) return fail(Status::InvalidArgument, "threads is %d, not 0 or more", threads);
    options->threads = threads;
    return COLORNET_OK;
}

colornet_status colornet_options_set_memory_limit(colornet_options* options, size_t bytes)
{
    if (options == nullptr) return fail(Status::InvalidArgument, "options is NULL");
    options->memory_limit = bytes;
    return COLORNET_OK;
}

colornet_status colornet_options_set_message_callback(colornet_options* options, colornet_message_fn callback,
                                                      void* user)
{
    if (options == nullptr) return fail(Status::InvalidArgument, "options is NULL");
    options->message = callback;
    options->message_user = user;
    return COLORNET_OK;
}

colornet_status colornet_options_set_progress_callback(colornet_options* options, colornet_progress_fn callback,
                                                       void* user)
{
    if (options == nullptr) return fail(Status::InvalidArgument, "options is NULL");
    options->progress = callback;
    options->progress_user = user;
    return COLORNET_OK;
}

colornet_status colornet_quantize(const colornet_options* options, const uint8_t* pixels, int width, int height,
                                  size_t stride, colornet_layout layout, colornet_result** result)
{
    if (result == nullptr) return fail(Status::InvalidArgument, "result is NULL");
    *result = nullptr;
    if (pixels == nullptr) return fail(Status::InvalidArgument, "pixels is NULL");
    if (width < 1 || height < 1)
        return fail(Status::InvalidArgument, "the picture is %dx%d, not at least 1x1", width, height);
    if (layout != COLORNET_RGB && layout != COLORNET_RGBA && layout != COLORNET_BGR && layout != COLORNET_BGRA)
        return fail(Status::InvalidArgument, "layout %d is none of the four", static_cast<int>(layout));
    const std::size_t pixel_bytes = layout == COLORNET_RGBA || layout == COLORNET_BGRA ? 4 : 3;
    if (stride / pixel_bytes < static_cast<std::size_t>(width))
        return fail(Status::InvalidArgument, "stride %zu is shorter than a row of %d pixels (%zu bytes)", stride,
                    width, pixel_bytes * static_cast<std::size_t>(width));
    const int64_t pixel_count = int64_t{width} * height;
    if (3 * pixel_count > MAX_PICTURE_BYTES)
        return fail(Status::PictureTooLarge, "%dx%d pixels: more than %lld bytes", width, height,
                    static_cast<long long>(MAX_PICTURE_BYTES));
    const colornet_options& o = options != nullptr ? *options : DEFAULT_OPTIONS;
    Run run(o);
    const bool copied = !(layout == COLORNET_BGR && stride == 3 * static_cast<std::size_t>(width));
    if (!run.within_limit(pixel_count, copied ? 3 * pixel_count : 0)) return fail(run.failure);

    try {
        if (!run.report(0)) return fail(run.failure);
        std::unique_ptr<uint8_t[], FreeRelease> copy;
        const uint8_t* bgr = as_bgr(pixels, width, height, stride, layout, copy);
        if (bgr == nullptr) return fail(Status::OutOfMemory, "no memory for a copy of the pixels");
        auto made = std::make_unique<colornet_result>();
        std::array<uint8_t, MAX_COLOURS> remap{};
        if (run.learn(bgr, width, height, *made, remap) != Status::Ok) return fail(run.failure);
        made->indices.reset(static_cast<uint8_t*>(std::malloc(static_cast<std::size_t>(pixel_count))));
        if (made->indices == nullptr) return fail(Status::OutOfMemory, "no memory for the indices");
        {
            MappingJob job(run.network(), bgr, width, height, remap.data(), made->indices.get(), o.threads);
            const int32_t step = rows_per_report(height);
            for (int32_t rows = std::min(step, height); ; rows = std::min(rows + step, height)) {
                if (!run.wait_for_rows(job, rows, height)) return fail(run.failure);
                if (rows == height) break;
            }
        }
        if (!run.report(PERCENT_DONE)) return fail(run.failure);
        *result = made.release();
        return COLORNET_OK;
    } catch (const std::bad_alloc&) {
        return fail(Status::OutOfMemory, "out of memory");
    } catch (const MappingMemoryShortage& shortage) {
        return fail(Status::OutOfMemory, "%s", shortage.message);
    }
}

int colornet_result_palette(const colornet_result* result, uint8_t rgb[768])
{
    if (result == nullptr || rgb == nullptr) {
        fail(Status::InvalidArgument, result == nullptr ? "result is NULL" : "rgb is NULL");
        return 0;
    }
    std::memcpy(rgb, result->palette.data(), 3 * static_cast<std::size_t>(result->entries));
    return result->entries;
}

colornet_status colornet_result_indices(const colornet_result* result, uint8_t* indices, size_t stride)
{
    if (result == nullptr) return fail(Status::InvalidArgument, "result is NULL");
    if (indices == nullptr) return fail(Status::InvalidArgument, "indices is NULL");
    const auto width = static_cast<std::size_t>(result->width);
    if (stride < width) return fail(Status::InvalidArgument, "stride %zu is shorter than the width %zu", stride, width);
    for (int32_t y = 0; y < result->height; ++y) {
        std::memcpy(indices + static_cast<std::size_t>(y) * stride,
                    result->indices.get() + static_cast<std::size_t>(y) * width, width);
    }
    return COLORNET_OK;
}

int colornet_result_width(const colornet_result* result)
{
    return result != nullptr ? result->width : 0;
}

int colornet_result_height(const colornet_result* result)
{
    return result != nullptr ? result->height : 0;
}

void colornet_result_free(colornet_result* result)
{
    delete result;
}

colornet_status colornet_convert_file(const colornet_options* options, const char* input_png,
                                      const char* output_png)
{
    if (input_png == nullptr) return fail(Status::InvalidArgument, "input_png is NULL");
    if (output_png == nullptr) return fail(Status::InvalidArgument, "output_png is NULL");
    const colornet_options& o = options != nullptr ? *options : DEFAULT_OPTIONS;
    // Before any work: a taken name fails at once (and again, exclusively,
    // when the file is created).
    struct stat entry;
    if (lstat(output_png, &entry) == 0) return fail(Status::OutputExists, "%s: the name is taken", output_png);
    std::FILE* file = std::fopen(input_png, "rb");
    if (file == nullptr) return fail(Status::IoError, "%s: %s", input_png, std::strerror(errno));
    Run run(o);
    Status status = Status::Ok;
    try {
        OutputFile output;
        status = convert(o, run, PngInput{.file = file}, PngOutput{}, &output, output_png);
    } catch (const std::bad_alloc&) {
        status = run.failure.set(Status::OutOfMemory, "out of memory");
    } catch (const MappingMemoryShortage& shortage) {
        status = run.failure.set(Status::OutOfMemory, "%s", shortage.message);
    }
    std::fclose(file);
    return status == Status::Ok ? COLORNET_OK : fail(run.failure);
}

colornet_status colornet_convert_memory(const colornet_options* options, const void* png, size_t size,
                                        void** out_png, size_t* out_size)
{
    if (out_png != nullptr) *out_png = nullptr;
    if (out_size != nullptr) *out_size = 0;
    if (out_png == nullptr || out_size == nullptr)
        return fail(Status::InvalidArgument, out_png == nullptr ? "out_png is NULL" : "out_size is NULL");
    if (png == nullptr) return fail(Status::InvalidArgument, "png is NULL");
    const colornet_options& o = options != nullptr ? *options : DEFAULT_OPTIONS;
    Run run(o);
    MemoryOutput memory;
    Status status = Status::Ok;
    try {
        status = convert(o, run, PngInput{.data = static_cast<const uint8_t*>(png), .size = size},
                         PngOutput{.memory = &memory}, nullptr, nullptr);
    } catch (const std::bad_alloc&) {
        status = run.failure.set(Status::OutOfMemory, "out of memory");
    } catch (const MappingMemoryShortage& shortage) {
        status = run.failure.set(Status::OutOfMemory, "%s", shortage.message);
    }
    if (status != Status::Ok) {
        std::free(memory.data);
        return fail(run.failure);
    }
    *out_png = memory.data;
    *out_size = memory.size;
    return COLORNET_OK;
}

void colornet_free(void* memory)
{
    std::free(memory);
}

}  // extern "C"
