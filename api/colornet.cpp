// The C interface: options and results as records the caller owns, every
// failure a status with its detail kept for the calling thread, and the
// engine's steps (read, learn, order, map, write) run in the caller's
// records only.
#include "common/big_memory.hpp"
#include "colornet.h"
#include "colornet_internal.hpp"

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
#include "pipeline/conversion.hpp"

// Checks what a C caller passes in, turns an options record into the engine's ConversionSettings
// and runs a Conversion on pixels, a file or a buffer. Setters built on change_settings alter the
// record only after a check; each conversion then works on its own copy made by settings_of, so
// one record can serve several conversions. The caller's callbacks and output name reach the
// engine through a Caller record that hooks_of wires into the hooks. A failing step goes through
// fail, which stores the text in a per-thread buffer and returns the public status. What a
// successful conversion makes belongs to the caller, who gives it back through
// colornet_result_free or colornet_free.
struct colornet_options {
    ConversionSettings settings;
    colornet_message_fn message = nullptr;
    void* message_user = nullptr;
    colornet_progress_fn progress = nullptr;
    void* progress_user = nullptr;
    bool strip = true;   // the colour chunks are not copied: today's bytes by default
};

// Made by colornet_quantize only, and owns its palette and indices; the accessors below copy out
// of it, so their buffers stay usable after colornet_result_free.
struct colornet_result {
    PalettedResult picture;
};

namespace {

constexpr char VERSION[] = COLORNET_VERSION;   // the project's, from the build
// 1: the 1.0 tool. 2: pictures of at most the asked number of colours keep
// exactly their colours. 3: refinement and the mapping to a refined
// palette weigh the channels 3, 6, 1; dithering keeps runs; at an effort
// above 0 a large picture's filters are chosen on bands of its rows. 4:
// refined opaque palettes of fewer than 256 entries are merged from the
// refined palette of 256.
constexpr int OUTPUT_REVISION = 4;

// Starts zeroed, so a thread without a failure reads an empty text. A success does not clear it:
// the text belongs to the latest failure on this thread and means something only right after one.
thread_local std::array<char, 512> last_detail{};

// The header's defaults and limits are the engine's.
static_assert(COLORNET_DEFAULT_COLORS == DEFAULT_COUNT && COLORNET_MAX_COLORS == MAX_COLOURS);
// The two limits are also the ones colornet_options_set_sample_factor clamps to, so a caller who
// relies on the header's values gets exactly that range.
static_assert(COLORNET_DEFAULT_SAMPLE_FACTOR == DEFAULT_SAMPLE_FACTOR && COLORNET_MIN_SAMPLE_FACTOR == MIN_SAMPLE_FACTOR &&
              COLORNET_MAX_SAMPLE_FACTOR == MAX_SAMPLE_FACTOR);

static_assert(COLORNET_MAX_REFINE == MAX_REFINE_PASSES && COLORNET_MAX_DITHER == MAX_DITHER_PERCENT);
static_assert(COLORNET_BEST_REFINE == BEST_REFINE && COLORNET_BEST_SAMPLE_FACTOR == BEST_SAMPLE_FACTOR);
static_assert(COLORNET_DEFAULT_EFFORT == 0 && COLORNET_MAX_EFFORT == MAX_EFFORT);

// The engine's statuses mirror the public ones value for value.
static_assert(static_cast<int>(Status::Ok) == COLORNET_OK);
static_assert(static_cast<int>(Status::InvalidArgument) == COLORNET_INVALID_ARGUMENT);
static_assert(static_cast<int>(Status::OutOfMemory) == COLORNET_OUT_OF_MEMORY);
static_assert(static_cast<int>(Status::UnsupportedPicture) == COLORNET_UNSUPPORTED_PICTURE);
static_assert(static_cast<int>(Status::PngError) == COLORNET_PNG_ERROR);
static_assert(static_cast<int>(Status::IoError) == COLORNET_IO_ERROR);
static_assert(static_cast<int>(Status::OutputExists) == COLORNET_OUTPUT_EXISTS);
static_assert(static_cast<int>(Status::Aborted) == COLORNET_ABORTED);
static_assert(static_cast<int>(Status::PictureTooLarge) == COLORNET_PICTURE_TOO_LARGE);
static_assert(static_cast<int>(Status::QualityTooLow) == COLORNET_QUALITY_TOO_LOW);
static_assert(static_cast<int>(Status::NotSmaller) == COLORNET_NOT_SMALLER);
// Ties the end of the engine's list to the end of the public one: moving Last on for a new status
// stops the build until the public enum and these lines follow.
static_assert(static_cast<int>(Status::Last) == COLORNET_NOT_SMALLER, "a status missing from the mirror");

// The plain cast is right only because the assertions above hold the two enums equal in value.
colornet_status to_public(Status status)
{
    return static_cast<colornet_status>(status);
}

// Keeps the failure's detail for colornet_error_detail and gives its status.
colornet_status fail(const Failure& failure)
{
    // Copies the whole fixed buffer, not just the text, so Failure::detail must hold at least as
    // many bytes as last_detail.
    std::memcpy(last_detail.data(), failure.detail.data(), last_detail.size());
    // Ends the text even if the detail filled its buffer, so colornet_error_detail can hand it out
    // as a C string.
    last_detail.back() = '\0';
    return to_public(failure.status);
}

// The attribute has the compiler check the arguments against the format, which are parameters 3
// onward and 2.
[[gnu::format(printf, 2, 3)]] colornet_status fail(Status status, const char* format, ...)
{
    Failure failure;
    failure.status = status;
    std::va_list arguments;
    va_start(arguments, format);
    // A text too long for the buffer is cut and still terminated, so long file names in a message
    // do no harm beyond losing its end.
    std::vsnprintf(failure.detail.data(), failure.detail.size(), format, arguments);
    va_end(arguments);
    return fail(failure);
}

// Stands in for a NULL options argument. Its callbacks are null, so such a conversion gets neither
// a message nor a progress hook.
const colornet_options DEFAULT_OPTIONS{};

// The caller's callbacks and output name, as the conversion's hooks see them.
struct Caller {
    // Borrowed: the record must stay alive and unchanged while a conversion runs on it.
    const colornet_options* options;
    const char* output_name;   // convert_file only
};

// Calls through without a null test, since hooks_of installs it only when the record has a message
// callback.
void to_message_callback(void* context, const char* line)
{
    const colornet_options* options = static_cast<const Caller*>(context)->options;
    options->message(options->message_user, line);
}

// The two sides use opposite senses: the caller returns 0 to go on, the hook returns true. A
// callback that returns 1, as the batch's keep_going does after a stop signal, becomes false here.
bool to_progress_callback(void* context, int percent)
{
    const colornet_options* options = static_cast<const Caller*>(context)->options;
    return options->progress(options->progress_user, percent) == 0;
}

Status create_named(void* context, OutputFile& file, Failure& failure)
{
    return file.create(static_cast<const Caller*>(context)->output_name, failure);
}

// The fixed choices are assigned after resolved(), so they win over whatever it settled. The
// record's strip flag is turned round on the way: strip true means colour_chunks false.
ConversionSettings settings_of(const colornet_options& options)
{
    ConversionSettings settings = options.settings.resolved();
    settings.refuse_at_header = true;
    settings.any_png = true;
    settings.colour_chunks = !options.strip;
    return settings;
}

// Applies one change to a copy of the record's settings and keeps it only
// when the settings' own check passes.
template <typename Change>
colornet_status change_settings(colornet_options* options, Change change)
{
    // Tested here once, so setters that go through this function report a NULL record in the same
    // words.
    if (options == nullptr) return fail(Status::InvalidArgument, "options is NULL");
    ConversionSettings changed = options->settings;
    change(changed);
    Failure failure;
    // The check sees the complete settings, not just the changed field, so values from earlier
    // calls take part in the verdict. On refusal the record keeps its former settings.
    if (changed.check(failure) != Status::Ok) return fail(failure);
    options->settings = changed;
    return COLORNET_OK;
}

// Leaves a hook unset when the caller gave nothing for it. The hooks hold a pointer to `caller`,
// which must therefore outlive the Conversion that uses them.
ConversionHooks hooks_of(const Caller& caller)
{
    ConversionHooks hooks;
    // The cast only fits the context's void pointer type; the three callbacks turn it back into a
    // const Caller and write nothing through it.
    hooks.context = const_cast<Caller*>(&caller);
    if (caller.options->message != nullptr) hooks.messages = MessageSink{to_message_callback, hooks.context};
    if (caller.options->progress != nullptr) hooks.progress = to_progress_callback;
    if (caller.output_name != nullptr) hooks.create_output = create_named;
    return hooks;
}

// Pixels of any layout as tight working pixels: the caller's own when they
// are that already, else a copy in `copy`.
const uint8_t* as_working(const uint8_t* pixels, int32_t width, int32_t height, std::size_t stride,
                          colornet_layout layout, std::unique_ptr<uint8_t[], FreeRelease>& copy)
{
    const std::size_t row_bytes = WORKING_PIXEL_BYTES * static_cast<std::size_t>(width);
    // Both conditions matter: a BGR row of 100 pixels is 300 bytes, so a stride of 304 has padding
    // and must be copied. When this returns, `copy` stays empty and the caller's pixels must live
    // as long as the result is used.
    if (layout == COLORNET_BGR && stride == row_bytes) return pixels;
    // Relies on colornet_quantize having checked the dimensions and the picture's size first.
    copy.reset(static_cast<uint8_t*>(big_malloc(row_bytes * static_cast<std::size_t>(height))));
    if (copy == nullptr) return nullptr;
    const bool reversed = layout == COLORNET_RGB || layout == COLORNET_RGBA;
    // With four bytes a pixel the step passes over the alpha byte, which is how transparency is
    // dropped when it is not kept.
    const std::size_t step = layout == COLORNET_RGBA || layout == COLORNET_BGRA ? 4 : 3;
    for (int32_t y = 0; y < height; ++y) {
        const uint8_t* from = pixels + static_cast<std::size_t>(y) * stride;
        uint8_t* to = copy.get() + static_cast<std::size_t>(y) * row_bytes;
        for (int32_t x = 0; x < width; ++x, from += step, to += WORKING_PIXEL_BYTES) {
            // An RGB pixel 10, 20, 30 is reversed: blue takes from[2], 30, and red takes from[0],
            // 10. Green is in the middle in all four layouts.
            to[WorkingPixel::BLUE] = reversed ? from[2] : from[0];
            to[WorkingPixel::GREEN] = from[1];
            to[WorkingPixel::RED] = reversed ? from[0] : from[2];
        }
    }
    return copy.get();
}

bool has_alpha(colornet_layout layout)
{
    return layout == COLORNET_RGBA || layout == COLORNET_BGRA;
}

// RGBA or BGRA pixels as tight blue-green-red-alpha pixels, in `copy`.
const uint8_t* as_translucent(const uint8_t* pixels, int32_t width, int32_t height, std::size_t stride,
                              colornet_layout layout, std::unique_ptr<uint8_t[], FreeRelease>& copy)
{
    const std::size_t row_bytes = TranslucentPixel::BYTES * static_cast<std::size_t>(width);
    // Copies even tight BGRA pixels, unlike as_working: colornet_quantize hands this buffer on as
    // writable memory, and the caller's pixels are const.
    copy.reset(static_cast<uint8_t*>(big_malloc(row_bytes * static_cast<std::size_t>(height))));
    if (copy == nullptr) return nullptr;
    const bool reversed = layout == COLORNET_RGBA;
    for (int32_t y = 0; y < height; ++y) {
        const uint8_t* from = pixels + static_cast<std::size_t>(y) * stride;
        uint8_t* to = copy.get() + static_cast<std::size_t>(y) * row_bytes;
        for (int32_t x = 0; x < width; ++x, from += 4, to += TranslucentPixel::BYTES) {
            to[TranslucentPixel::BLUE] = reversed ? from[2] : from[0];
            to[TranslucentPixel::GREEN] = from[1];
            to[TranslucentPixel::RED] = reversed ? from[0] : from[2];
            to[TranslucentPixel::ALPHA] = from[3];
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
    // Has no default label, so a compiler that warns about unhandled enum values points out a
    // status added without a text.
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
    case COLORNET_QUALITY_TOO_LOW: return "quality too low";
    case COLORNET_NOT_SMALLER: return "not smaller";
    }
    // Reached by a number outside the enum, which a C caller can pass.
    return "unknown status";
}

// Points into the calling thread's own buffer. The next failure on that thread overwrites it, so a
// caller who wants to keep the text copies it first.
const char* colornet_error_detail(void)
{
    return last_detail.data();
}

colornet_options* colornet_options_new(void)
{
    // Gives NULL when memory runs out, instead of letting an exception cross into C code.
    return new (std::nothrow) colornet_options;
}

void colornet_options_free(colornet_options* options)
{
    delete options;
}

colornet_status colornet_options_set_colors(colornet_options* options, int colors)
{
    return change_settings(options, [colors](ConversionSettings& s) { s.colours = colors; });
}

colornet_status colornet_options_set_sample_factor(colornet_options* options, int factor)
{
    return change_settings(options, [factor](ConversionSettings& s) {
        // Clamped before the check, so a factor out of range is pulled in and not refused: with
        // the limits 1..30, 50 becomes 30.
        s.sample_factor = std::clamp(factor, MIN_SAMPLE_FACTOR, MAX_SAMPLE_FACTOR);
        // Records that the factor was asked for, which the value alone cannot show when it equals
        // the default.
        s.sample_factor_given = true;
    });
}

colornet_status colornet_options_set_threads(colornet_options* options, int threads)
{
    // The batch passes each worker's share of the cores: 8 cores and 4 jobs give 2 threads a
    // conversion.
    return change_settings(options, [threads](ConversionSettings& s) { s.threads = threads; });
}

colornet_status colornet_options_set_memory_limit(colornet_options* options, size_t bytes)
{
    return change_settings(options, [bytes](ConversionSettings& s) { s.memory_limit = bytes; });
}

colornet_status colornet_options_set_keep_alpha(colornet_options* options, int keep)
{
    // The flag must be judged here, because keep == 1 turns 5 into false and the settings' check
    // could no longer see it. NULL options fall through on purpose, to be reported by
    // change_settings.
    if (options != nullptr && keep != 0 && keep != 1)
        return fail(Status::InvalidArgument, "keep is %d, not 0 or 1", keep);
    return change_settings(options, [keep](ConversionSettings& s) { s.keep_alpha = keep == 1; });
}

colornet_status colornet_options_set_refine(colornet_options* options, int passes)
{
    // Unlike the sample factor, the number of passes is not clamped but left to the check.
    return change_settings(options, [passes](ConversionSettings& s) {
        s.refine = passes;
        s.refine_given = true;
    });
}

colornet_status colornet_options_set_dither(colornet_options* options, int percent)
{
    return change_settings(options, [percent](ConversionSettings& s) { s.dither = percent; });
}

colornet_status colornet_options_set_best(colornet_options* options, int best)
{
    if (options != nullptr && best != 0 && best != 1)
        return fail(Status::InvalidArgument, "best is %d, not 0 or 1", best);
    return change_settings(options, [best](ConversionSettings& s) { s.best = best == 1; });
}

colornet_status colornet_options_set_quality(colornet_options* options, int minimum, int target)
{
    // Both values change in one step, so the check judges the new pair and not a new minimum
    // beside an old target.
    return change_settings(options, [minimum, target](ConversionSettings& s) {
        s.quality_minimum = minimum;
        s.quality_target = target;
    });
}

colornet_status colornet_options_set_skip_if_larger(colornet_options* options, int skip)
{
    if (options != nullptr && skip != 0 && skip != 1)
        return fail(Status::InvalidArgument, "skip is %d, not 0 or 1", skip);
    return change_settings(options, [skip](ConversionSettings& s) { s.skip_if_larger = skip == 1; });
}

colornet_status colornet_options_set_strip(colornet_options* options, int strip)
{
    // Strip lives beside the settings, not in them, so change_settings does not apply and both
    // tests are made here.
    if (options == nullptr) return fail(Status::InvalidArgument, "options is NULL");
    if (strip != 0 && strip != 1) return fail(Status::InvalidArgument, "strip is %d, not 0 or 1", strip);
    options->strip = strip == 1;
    return COLORNET_OK;
}

colornet_status colornet_options_set_effort(colornet_options* options, int effort)
{
    return change_settings(options, [effort](ConversionSettings& s) { s.effort = effort; });
}

colornet_status colornet_options_set_message_callback(colornet_options* options, colornet_message_fn callback,
                                                      void* user)
{
    if (options == nullptr) return fail(Status::InvalidArgument, "options is NULL");
    // A null callback turns messages off again. The user pointer is kept as given, so what it
    // points to must last as long as conversions use this record.
    options->message = callback;
    options->message_user = user;
    return COLORNET_OK;
}

colornet_status colornet_options_set_progress_callback(colornet_options* options, colornet_progress_fn callback,
                                                       void* user)
{
    if (options == nullptr) return fail(Status::InvalidArgument, "options is NULL");
    // A non-zero return asks the conversion to stop. When several threads convert with one record,
    // as the batch's workers do, they share this callback and its user pointer, so it must bear
    // calls from several threads at once.
    options->progress = callback;
    options->progress_user = user;
    return COLORNET_OK;
}

colornet_status colornet_quantize(const colornet_options* options, const uint8_t* pixels, int width, int height,
                                  size_t stride, colornet_layout layout, colornet_result** result)
{
    // Must come before the next line, which writes through the pointer so that a failed call
    // leaves NULL there.
    if (result == nullptr) return fail(Status::InvalidArgument, "result is NULL");
    *result = nullptr;
    if (pixels == nullptr) return fail(Status::InvalidArgument, "pixels is NULL");
    if (width < 1 || height < 1)
        return fail(Status::InvalidArgument, "the picture is %dx%d, not at least 1x1", width, height);
    if (layout != COLORNET_RGB && layout != COLORNET_RGBA && layout != COLORNET_BGR && layout != COLORNET_BGRA)
        return fail(Status::InvalidArgument, "layout %d is none of the four", static_cast<int>(layout));
    const std::size_t pixel_bytes = layout == COLORNET_RGBA || layout == COLORNET_BGRA ? 4 : 3;
    // Divides the stride instead of multiplying the width, so the test itself cannot overflow. For
    // 100 RGB pixels a stride of 299 gives 99 and is refused, 300 gives 100 and passes.
    if (stride / pixel_bytes < static_cast<std::size_t>(width))
        return fail(Status::InvalidArgument, "stride %zu is shorter than a row of %d pixels (%zu bytes)", stride,
                    width, pixel_bytes * static_cast<std::size_t>(width));
    // Widened before multiplying: 65536x65536 is 4294967296 pixels, more than 32 bits hold.
    const int64_t pixel_count = int64_t{width} * height;
    // Measured in working pixels whatever the layout, so an RGBA picture has the same size limit
    // as an RGB one.
    if (WORKING_PIXEL_BYTES * pixel_count > MAX_PICTURE_BYTES)
        return fail(Status::PictureTooLarge, "%dx%d pixels: more than %lld bytes", width, height,
                    static_cast<long long>(MAX_PICTURE_BYTES));
    const colornet_options& o = options != nullptr ? *options : DEFAULT_OPTIONS;
    const Caller caller{&o, nullptr};
    ConversionSettings settings = settings_of(o);
    // Fills in the figure that colornet_result_quality returns.
    settings.measure_quality = true;
    settings.effort = 0;   // nothing is written: the writer's memory is not needed
    Conversion conversion(settings, hooks_of(caller));
    // Asking to keep alpha has no effect on a layout without an alpha byte; such pixels take the
    // opaque path.
    const bool alpha_kept = o.settings.keep_alpha && has_alpha(layout);
    // Repeats the condition under which as_working returns the caller's pixels. The two must
    // change together, or the limit below would count a copy that is not made, or miss one that
    // is.
    const bool copied =
        alpha_kept || !(layout == COLORNET_BGR && stride == WORKING_PIXEL_BYTES * static_cast<std::size_t>(width));
    const int64_t copy_bytes = alpha_kept ? TranslucentPixel::BYTES : WORKING_PIXEL_BYTES;
    // Asked before the copy is allocated. A 1000x1000 RGB picture adds 3,000,000 bytes for its
    // copy, a tight BGR one of that size adds 0.
    if (!conversion.within_limit(width, height, copied ? copy_bytes * pixel_count : 0))
        return fail(conversion.failure);

    // Declared at this level because `working` may point into it and must stay valid through the
    // quantize call.
    std::unique_ptr<uint8_t[], FreeRelease> copy;
    const uint8_t* working = alpha_kept ? as_translucent(pixels, width, height, stride, layout, copy)
                                        : as_working(pixels, width, height, stride, layout, copy);
    if (working == nullptr) return fail(Status::OutOfMemory, "no memory for a copy of the pixels");
    // Decides which kind of pixel the engine is told it gets. `working` still points at the start
    // of `copy`, the memory handed to take_pixel_kind here.
    const bool translucent =
        alpha_kept && take_pixel_kind(copy.get(), TranslucentPixel::BYTES, pixel_count);
    // Held by a unique_ptr so that a failed quantize frees the half-made result; it is released to
    // the caller only on success.
    auto made = std::unique_ptr<colornet_result>(new (std::nothrow) colornet_result);
    if (made == nullptr) return fail(Status::OutOfMemory, "no memory for the result");
    if (conversion.quantize(working, translucent, width, height, made->picture) != Status::Ok)
        return fail(conversion.failure);
    *result = made.release();
    return COLORNET_OK;
}

int colornet_result_palette(const colornet_result* result, uint8_t rgb[768])
{
    if (result == nullptr || rgb == nullptr) {
        // Called for the stored detail alone: this function returns a count, so 0 is the sign of
        // failure.
        fail(Status::InvalidArgument, result == nullptr ? "result is NULL" : "rgb is NULL");
        return 0;
    }
    // Writes only the entries in use: a palette of 16 fills 48 bytes and leaves the rest of the
    // 768 as they were.
    std::memcpy(rgb, result->picture.palette.data(), 3 * static_cast<std::size_t>(result->picture.entries));
    return result->picture.entries;
}

int colornet_result_palette_rgba(const colornet_result* result, uint8_t rgba[1024])
{
    if (result == nullptr || rgba == nullptr) {
        fail(Status::InvalidArgument, result == nullptr ? "result is NULL" : "rgba is NULL");
        return 0;
    }
    const PalettedResult& picture = result->picture;
    for (int32_t k = 0; k < picture.entries; ++k) {
        const auto at = static_cast<std::size_t>(k);
        std::memcpy(rgba + 4 * at, picture.palette.data() + 3 * at, 3);
        // Entries with an alpha of their own come first. With 4 entries and 1 translucent, entry 0
        // takes its stored alpha and entries 1 to 3 are opaque.
        rgba[4 * at + 3] = k < picture.translucent ? picture.alpha[at] : TranslucentPixel::OPAQUE;
    }
    return picture.entries;
}

colornet_status colornet_result_indices(const colornet_result* result, uint8_t* indices, size_t stride)
{
    if (result == nullptr) return fail(Status::InvalidArgument, "result is NULL");
    if (indices == nullptr) return fail(Status::InvalidArgument, "indices is NULL");
    const PalettedResult& picture = result->picture;
    const auto width = static_cast<std::size_t>(picture.width);
    if (stride < width) return fail(Status::InvalidArgument, "stride %zu is shorter than the width %zu", stride, width);
    for (int32_t y = 0; y < picture.height; ++y) {
        // The stored rows are tight and only `width` bytes of each target row are written, so
        // padding is left alone. A 5x3 picture at stride 8 needs 8 * 2 + 5 = 21 bytes.
        std::memcpy(indices + static_cast<std::size_t>(y) * stride,
                    picture.indices.get() + static_cast<std::size_t>(y) * width, width);
    }
    return COLORNET_OK;
}

int colornet_result_quality(const colornet_result* result)
{
    if (result == nullptr) {
        fail(Status::InvalidArgument, "result is NULL");
        // Negative, so it cannot be taken for a quality on the 0..100 scale.
        return -1;
    }
    return result->picture.quality;
}

int colornet_result_width(const colornet_result* result)
{
    // Gives 0 for NULL, which no real result has, since colornet_quantize refuses a width below 1.
    return result != nullptr ? result->picture.width : 0;
}

int colornet_result_height(const colornet_result* result)
{
    return result != nullptr ? result->picture.height : 0;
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
    // lstat looks at the name itself, so even a link that leads nowhere counts as taken.
    if (lstat(output_png, &entry) == 0) return fail(Status::OutputExists, "%s: the name is taken", output_png);
    std::FILE* file = std::fopen(input_png, "rb");
    if (file == nullptr) return fail(Status::IoError, "%s: %s", input_png, std::strerror(errno));
    const Caller caller{&o, output_png};
    Conversion conversion(settings_of(o), hooks_of(caller));
    // The empty PngOutput names no target: the output is opened through the create_named hook,
    // which hooks_of installed because the Caller has an output name.
    const Status status = conversion.convert(PngInput{.file = file}, PngOutput{});
    // Closed on success and failure alike; the reason for a failure is held in `conversion`, so
    // closing first does not lose it.
    std::fclose(file);
    return status == Status::Ok ? COLORNET_OK : fail(conversion.failure);
}

colornet_status colornet_convert_memory(const colornet_options* options, const void* png, size_t size,
                                        void** out_png, size_t* out_size)
{
    // Both outputs are cleared before any check can return, each behind its own test, so a failed
    // call leaves NULL and 0 in whichever were given.
    if (out_png != nullptr) *out_png = nullptr;
    if (out_size != nullptr) *out_size = 0;
    if (out_png == nullptr || out_size == nullptr)
        return fail(Status::InvalidArgument, out_png == nullptr ? "out_png is NULL" : "out_size is NULL");
    if (png == nullptr) return fail(Status::InvalidArgument, "png is NULL");
    const colornet_options& o = options != nullptr ? *options : DEFAULT_OPTIONS;
    const Caller caller{&o, nullptr};
    Conversion conversion(settings_of(o), hooks_of(caller));
    MemoryOutput memory;
    const Status status = conversion.convert(PngInput{.data = static_cast<const uint8_t*>(png), .size = size},
                                             PngOutput{.memory = &memory});
    if (status != Status::Ok) {
        // Releases whatever output had been gathered before the failure; free accepts NULL when
        // there was none. On success the buffer passes to the caller instead.
        std::free(memory.data);
        return fail(conversion.failure);
    }
    *out_png = memory.data;
    *out_size = memory.size;
    return COLORNET_OK;
}

void colornet_free(void* memory)
{
    // Pairs with the buffer from colornet_convert_memory, so a caller need not know which
    // allocator the library uses.
    std::free(memory);
}

}  // extern "C"

colornet_status colornet_internal::set_dither_runs(colornet_options* options, int keep)
{
    // Checks the flag before it becomes a bool and leaves NULL to change_settings, as the public
    // 0-or-1 setters do.
    if (options != nullptr && keep != 0 && keep != 1)
        return fail(Status::InvalidArgument, "dither runs is %d, not 0 or 1", keep);
    return change_settings(options, [keep](ConversionSettings& s) { s.dither_runs = keep == 1; });
}

colornet_status colornet_internal::set_merged_counts(colornet_options* options, int merged)
{
    // Without this test a value such as 2 would quietly switch merging off, because only 1
    // compares equal.
    if (options != nullptr && merged != 0 && merged != 1)
        return fail(Status::InvalidArgument, "merged counts is %d, not 0 or 1", merged);
    return change_settings(options, [merged](ConversionSettings& s) { s.merged_counts = merged == 1; });
}
