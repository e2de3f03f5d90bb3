// The command's hooks into the engine's conversion: the lines it prints at
// each stage of the reading and at each step, the free output name it
// creates, and the one message it ends with when something fails.
#include <cstdio>
#include <cstring>

#include <png.h>

#include "console.hpp"
#include "pipeline/conversion.hpp"
#include "tool_io.hpp"

namespace {

constexpr int32_t NAME_SLOTS = 100;      // numbers 0 ... 99 are tried
constexpr std::size_t SHORT_NAME = 8;    // base + number up to this keeps the base
constexpr char PROBLEM_WRITING[] = "write_PNG: problem writing to the file";
constexpr char OUT_OF_MEMORY[] = "out of memory in xalloc";
constexpr char PROBLEM_READING[] = "There was a problem reading the file";

// libpng's lines, where its own default handlers print them.
void to_standard_error(void*, const char* line)
{
    std::fprintf(stderr, "%s\n", line);
}

void report_header(const PngHeader& header)
{
    std::printf("   PNG_width = %i  PNG_height = %i \n", header.width, header.height);
    std::printf("   PNG_bit_depth = %i, PNG_interlace_type = %i \n", header.bit_depth, header.interlace_type);
    std::printf("   PNG_num_palette = %i \n", header.num_palette);
    std::printf("   PNG_color_type = %i\n   ", header.color_type);
    switch (header.color_type) {
    case PNG_COLOR_TYPE_GRAY: print_line("PNG_color_type = PNG_COLOR_TYPE_GRAY"); break;
    case PNG_COLOR_TYPE_GRAY_ALPHA: print_line("PNG_color_type = PNG_COLOR_TYPE_GRAY_ALPHA"); break;
    case PNG_COLOR_TYPE_PALETTE: print_line("PNG_color_type = PNG_COLOR_TYPE_PALETTE"); break;
    case PNG_COLOR_TYPE_RGB: print_line("PNG_color_type = PNG_COLOR_TYPE_RGB"); break;
    case PNG_COLOR_TYPE_RGB_ALPHA: print_line("PNG_color_type = PNG_COLOR_TYPE_RGB_ALPHA"); break;
    default: break;
    }
}

Status report_while_reading(void* context, const DecodedPicture& picture, ReadStage stage)
{
    auto& run = *static_cast<ToolRun*>(context);
    switch (stage) {
    case ReadStage::Header:
        run.header_seen = true;
        run.header = picture.header;
        report_header(run.header);
        if (picture.channels == WORKING_PIXEL_BYTES) print_line("channels = 3;");
        break;
    case ReadStage::Transformed:
        if (picture.channels == 1) std::printf("num_palette = %i\n", run.header.num_palette);
        if (run.header.interlace_type != PNG_INTERLACE_NONE) print_line("--- interlaced!");
        break;
    case ReadStage::Rows:
        if (run.header.height > MAXHI) {
            run.too_many_rows = true;
            return Status::Aborted;
        }
        break;
    }
    return Status::Ok;
}

void report_step(void* context, Step step, const DecodedPicture&)
{
    const auto& run = *static_cast<const ToolRun*>(context);
    switch (step) {
    case Step::Reading: break;
    case Step::Decoded:
        std::printf("Png is %ix%i-%ic\n", run.header.width, run.header.height, run.header.num_palette);
        break;
    case Step::Learning: print_line("\nQuantizing..."); break;
    case Step::Ordering: print_line("Sorting palette..."); break;
    case Step::Writing: std::printf("Making PNG... "); break;
    }
}

// The first free name: the input's base up to its first dot and the first
// free number, or TMP_<number>.png when those pass 8 characters.
Status create_free_name(void* context, OutputFile& output, Failure& failure)
{
    auto& run = *static_cast<ToolRun*>(context);
    char base[NAME_SIZE];
    char number[12];
    std::snprintf(base, sizeof base, "%s", run.input_name.data());
    if (char* dot = std::strchr(base, '.')) *dot = '\0';
    const std::size_t len = std::strlen(base);

    for (;;) {
        const int32_t n = run.name_counter;
        std::snprintf(number, sizeof number, "%i", n);
        if (len + std::strlen(number) <= SHORT_NAME)   // so the base is at most 8 characters
            std::snprintf(run.output_name.data(), NAME_SIZE, "%.8s%i.png", base, n);
        else
            std::snprintf(run.output_name.data(), NAME_SIZE, "TMP_%i.png", n);
        ++run.name_counter;

        const Status status = output.create(run.output_name.data(), failure);
        if (status == Status::Ok) return status;
        if (status == Status::IoError) {
            std::fprintf(stderr, "%s: %s\n", run.output_name.data(), std::strerror(failure.system_error));
            std::snprintf(run.open_failure.data(), run.open_failure.size(), "writethePNG: open failed: '%s'",
                          run.output_name.data());
            run.create_failure = run.open_failure.data();
            return status;
        }
        if (run.name_counter >= NAME_SLOTS) {
            run.create_failure = "no free name slot";
            return failure.set(Status::OutputExists, "no free name slot");
        }
    }
}

// The command's message for a conversion that failed at `step`.
const char* message_for(const ToolRun& run, const Conversion& conversion, Status status)
{
    switch (conversion.step()) {
    case Step::Reading:
        if (status == Status::Aborted && run.too_many_rows) return "png height > MAXHI";
        if (status == Status::OutOfMemory) return run.header_seen ? "no mem" : OUT_OF_MEMORY;
        if (status == Status::PictureTooLarge) return "no mem";
        return PROBLEM_READING;
    case Step::Decoded:
        if (status == Status::OutOfMemory) return "no mem for QuantizedPicture";
        return "Not an RGB picture";
    case Step::Learning: return OUT_OF_MEMORY;   // the network record
    case Step::Ordering:
        // The mapping job's own memory: its colour cache says so.
        if (conversion.failure.shortage == Shortage::ColourCache) return COLOUR_CACHE_SHORTAGE;
        return OUT_OF_MEMORY;
    case Step::Writing:
        if (run.create_failure != nullptr) return run.create_failure;
        if (status == Status::OutOfMemory) return OUT_OF_MEMORY;   // libpng's write state
        return PROBLEM_WRITING;
    }
    return PROBLEM_WRITING;
}

}  // namespace

const char* load_and_convert(ToolRun& run)
{
    constexpr char SUFFIX[] = ".png";
    char* name = run.input_name.data();
    if (std::strchr(name, '.') == nullptr) {
        if (std::strlen(name) + std::strlen(SUFFIX) >= NAME_SIZE) return "input name too long";
        std::strcat(name, SUFFIX);
    }
    std::FILE* file = std::fopen(name, "rb");
    if (file == nullptr) {
        print_line("file not found");
        return "No PNG found";
    }
    ConversionHooks hooks;
    hooks.context = &run;
    hooks.messages = MessageSink{to_standard_error, nullptr};
    hooks.reading = report_while_reading;
    hooks.step = report_step;
    hooks.create_output = create_free_name;
    // The command reports the size line of every picture it reads, so it
    // refuses only once the rows are read.
    Conversion conversion(ConversionSettings{.colours = run.count,
                                             .sample_factor = run.sFactor,
                                             .threads = 0,
                                             .memory_limit = 0,
                                             .refuse_at_header = false},
                          hooks);
    const Status status = conversion.convert(PngInput{.file = file}, PngOutput{});
    std::fclose(file);
    if (status != Status::Ok) return message_for(run, conversion, status);
    run.num_palette = conversion.entries();
    return nullptr;
}
