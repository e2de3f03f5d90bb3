// The tool's side of reading and writing: the header report and progress
// lines while the library reads, its refusals worded as the tool words them,
// libpng's lines on standard error, and the search for a free output name.
#include <array>
#include <cstdio>
#include <cstring>

#include <png.h>

#include "state.hpp"
#include "tool_io.hpp"

int32_t PNG_width;
int32_t PNG_height;
int32_t PNG_bit_depth;
int32_t PNG_color_type;
int32_t PNG_interlace_type;
int32_t PNG_num_palette;

namespace {

constexpr int32_t NAME_SLOTS = 100;      // numbers 0 ... 99 are tried
constexpr std::size_t SHORT_NAME = 8;    // base + number up to this keeps the base
constexpr int32_t OUTPUT_BIT_DEPTH = 8;
constexpr char PROBLEM_WRITING[] = "write_PNG: problem writing to the file";

int32_t name_counter = 0;
DecodedPicture loaded;
bool header_seen = false;
bool too_many_rows = false;
std::array<char, NAME_SIZE + 32> open_failure{};

// libpng's lines, where its own default handlers print them.
void to_standard_error(void*, const char* line)
{
    std::fprintf(stderr, "%s\n", line);
}
const MessageSink STANDARD_ERROR{to_standard_error, nullptr};

Status report_while_reading(void*, const DecodedPicture& picture, ReadStage stage)
{
    const PngHeader& header = picture.header;
    switch (stage) {
    case ReadStage::Header:
        header_seen = true;
        PNG_bit_depth = header.bit_depth;
        PNG_color_type = header.color_type;
        PNG_height = header.height;
        PNG_interlace_type = header.interlace_type;
        PNG_num_palette = header.num_palette;
        PNG_width = header.width;
        report_header();
        if (picture.channels == 3) print_line("channels = 3;");
        break;
    case ReadStage::Transformed:
        if (picture.channels == 1) std::printf("num_palette = %i\n", PNG_num_palette);
        if (PNG_interlace_type != PNG_INTERLACE_NONE) print_line("--- interlaced!");
        break;
    case ReadStage::Rows:
        if (PNG_height > MAXHI) {
            too_many_rows = true;
            return Status::Aborted;
        }
        break;
    }
    return Status::Ok;
}

}  // namespace

void report_header()
{
    std::printf("   PNG_width = %i  PNG_height = %i \n", PNG_width, PNG_height);
    std::printf("   PNG_bit_depth = %i, PNG_interlace_type = %i \n", PNG_bit_depth,
                PNG_interlace_type);
    std::printf("   PNG_num_palette = %i \n", PNG_num_palette);
    std::printf("   PNG_color_type = %i\n   ", PNG_color_type);
    switch (PNG_color_type) {
    case PNG_COLOR_TYPE_GRAY: print_line("PNG_color_type = PNG_COLOR_TYPE_GRAY"); break;
    case PNG_COLOR_TYPE_GRAY_ALPHA:
        print_line("PNG_color_type = PNG_COLOR_TYPE_GRAY_ALPHA");
        break;
    case PNG_COLOR_TYPE_PALETTE: print_line("PNG_color_type = PNG_COLOR_TYPE_PALETTE"); break;
    case PNG_COLOR_TYPE_RGB: print_line("PNG_color_type = PNG_COLOR_TYPE_RGB"); break;
    case PNG_COLOR_TYPE_RGB_ALPHA: print_line("PNG_color_type = PNG_COLOR_TYPE_RGB_ALPHA"); break;
    default: break;
    }
}

int32_t read_png(const char* name)
{
    std::FILE* file = std::fopen(name, "rb");
    if (file == nullptr) {
        print_line("file not found");
        return 0;
    }
    header_seen = false;
    too_many_rows = false;
    loaded = DecodedPicture{};
    Failure failure;
    const Status status = read_png(PngInput{.file = file}, ReadHooks{report_while_reading, nullptr},
                                   STANDARD_ERROR, loaded, failure);
    std::fclose(file);
    switch (status) {
    case Status::Ok: return 1;
    case Status::Aborted:
        if (too_many_rows) fatal("png height > MAXHI");
        break;
    case Status::OutOfMemory:
        if (!header_seen) fatal("out of memory in xalloc");
        fatal("no mem");
    case Status::PictureTooLarge: fatal("no mem");
    default: break;
    }
    fatal("There was a problem reading the file");
}

int32_t load_picture(char* name)
{
    constexpr char SUFFIX[] = ".png";
    if (std::strchr(name, '.') == nullptr) {
        if (std::strlen(name) + std::strlen(SUFFIX) >= NAME_SIZE) fatal("input name too long");
        std::strcat(name, SUFFIX);
    }
    if (read_png(name) == 0) return 0;

    Picture.bit_depth = PNG_bit_depth;
    Picture.color_type = PNG_color_type;
    Picture.width = PNG_width;
    Picture.height = PNG_height;
    Picture.num_palette = PNG_num_palette;
    Picture.interlace_type = PNG_interlace_type;
    Picture.pixels = loaded.pixels.get();   // lives as long as the run, or until the next load
    Picture.palette = loaded.palette.data();
    return 1;
}

void reset_name_counter()
{
    name_counter = 0;
}

const char* writethePNG(const char* name, const uint8_t* palette, RowSource rows)
{
    char base[NAME_SIZE];
    char number[12];

    std::snprintf(base, sizeof base, "%s", name);
    if (char* dot = std::strchr(base, '.')) *dot = '\0';
    const std::size_t len = std::strlen(base);

    OutputFile output;
    Failure failure;
    for (;;) {
        const int32_t n = name_counter;
        std::snprintf(number, sizeof number, "%i", n);
        if (len + std::strlen(number) <= SHORT_NAME)   // so the base is at most 8 characters
            std::snprintf(output_name, NAME_SIZE, "%.8s%i.png", base, n);
        else
            std::snprintf(output_name, NAME_SIZE, "TMP_%i.png", n);
        ++name_counter;

        const Status status = output.create(output_name, failure);
        if (status == Status::Ok) break;
        if (status == Status::IoError) {
            std::fprintf(stderr, "%s: %s\n", output_name, std::strerror(failure.system_error));
            std::snprintf(open_failure.data(), open_failure.size(), "writethePNG: open failed: '%s'",
                          output_name);
            return open_failure.data();
        }
        if (name_counter >= NAME_SLOTS) return "no free name slot";
    }

    Picture.bit_depth = OUTPUT_BIT_DEPTH;
    const PalettedPicture picture{.width = Picture.width,
                                  .height = Picture.height,
                                  .indices = Picture.pixels,
                                  .palette = palette,
                                  .entries = Picture.num_palette};
    const Status status = write_png(PngOutput{.file = output.stream()}, picture, rows, STANDARD_ERROR, failure);
    if (status == Status::OutOfMemory) return "out of memory in xalloc";   // libpng's write state
    if (status != Status::Ok) return PROBLEM_WRITING;
    if (output.keep(failure) != Status::Ok) return PROBLEM_WRITING;
    return nullptr;
}
