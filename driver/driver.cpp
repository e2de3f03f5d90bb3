// The run from the command line to the written file: arguments, load,
// refusal of what cannot be quantized, quantization, palette ordering and
// writing, one progress line per stage.
#include <array>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "driver.hpp"
#include "quant/quant.hpp"
#include "tool_io.hpp"

namespace {

constexpr const char* METHOD_NAME = "Colornet method";
constexpr const char* BOX_LINE =
    "+----------------------------------------------------------------+";

}  // namespace

int32_t text_to_int(const char* text)
{
    constexpr int64_t LIMIT = int64_t{INT32_MAX} + 1;   // beyond either 32-bit limit
    while (std::isspace(static_cast<unsigned char>(*text))) ++text;
    bool negative = false;
    if (*text == '+' || *text == '-') negative = (*text++ == '-');
    int64_t value = 0;
    while (*text >= '0' && *text <= '9') {
        value = value * 10 + (*text++ - '0');
        if (value > LIMIT) value = LIMIT;    // saturate, the rest cannot matter
    }
    if (negative) value = -value;
    if (value > INT32_MAX) return INT32_MAX;
    if (value < INT32_MIN) return INT32_MIN;
    return static_cast<int32_t>(value);
}

void process_picture()
{
    std::printf("Png is %ix%i-%ic\n", Picture.width, Picture.height, Picture.num_palette);
    if (Picture.num_palette != 0 || (Picture.color_type != COLOR_TYPE_RGB && Picture.color_type != COLOR_TYPE_RGB_ALPHA))
        fatal("Not an RGB picture");

    QuantizedPalette = static_cast<uint8_t*>(std::malloc(PALETTE_BYTES));
    if (QuantizedPalette == nullptr) fatal("no mem for QuantizedPalette");
    std::memset(QuantizedPalette, 0, PALETTE_BYTES);   // unused slots are written as zeros
    const int64_t pixel_count = int64_t{Picture.width} * Picture.height;
    QuantizedPicture = static_cast<uint8_t*>(std::malloc(static_cast<std::size_t>(pixel_count)));
    if (QuantizedPicture == nullptr) fatal("no mem for QuantizedPicture");

    print_line("\nQuantizing...");
    const uint8_t* truecolour = Picture.pixels;
    NetworkPtr network = new_network();
    if (network == nullptr) fatal("out of memory in xalloc");
    const int32_t entries =
        learn_palette(*network, truecolour, count, static_cast<int32_t>(pixel_count), sFactor, QuantizedPalette);

    Picture.pixels = QuantizedPicture;
    Picture.palette = QuantizedPalette;
    Picture.num_palette = entries;
    Picture.color_type = COLOR_TYPE_PALETTE;
    Picture.interlace_type = 0;

    // The brightness order depends on the palette alone, so it is settled
    // first and every pixel is mapped straight to its final index, in the
    // background, while the writer encodes the rows already done.
    print_line("Sorting palette...");
    std::array<uint8_t, MAX_COLOURS> remap{};
    order_palette(Picture.palette, entries, remap.data());
    const char* failure = nullptr;
    try {
        MappingJob mapping(*network, truecolour, Picture.width, Picture.height, remap.data(), QuantizedPicture);
        const RowSource rows{[](void* job, int32_t done) {
                                 static_cast<MappingJob*>(job)->wait_for_rows(done);
                                 return true;
                             },
                             &mapping};
        std::printf("Making PNG... ");
        failure = writethePNG(input_name, Picture.palette, rows);
    } catch (const MappingMemoryShortage& shortage) {
        failure = shortage.message;
    }
    // Only here, with the mapping threads joined, may the run end.
    if (failure != nullptr) fatal(failure);
    print_line("written");
}

void parse_arguments(int argc, char** argv)
{
    if (argc > 2) {
        count = text_to_int(argv[2]);
        if (count < 1 || count > MAX_COLOURS) fatal("color count must be 1..256");
    }
    if (argc > 3) {
        sFactor = text_to_int(argv[3]);
        if (sFactor < MIN_SFACTOR) sFactor = MIN_SFACTOR;
        if (sFactor > MAX_SFACTOR) sFactor = MAX_SFACTOR;
    }
    std::printf("Requested color count = %i\n", count);
    std::printf("Now loading '%s'...\n", argv[1]);
    if (std::strlen(argv[1]) >= NAME_SIZE) fatal("input name too long");
    std::strcpy(input_name, argv[1]);
    if (load_picture(input_name) == 0) fatal("No PNG found");
    process_picture();
}

int run_colornet(int argc, char** argv, const char* build_stamp)
{
    print_line(BOX_LINE);
    std::printf("| PNG->PNG %s by Orvik, Build: %s |\n", METHOD_NAME, build_stamp);
    print_line(BOX_LINE);
    if (argc < 2) {
        std::printf("Usage: %s pic[.png] [count] [sFactor]\n", argv[0]);
        return 1;
    }
    parse_arguments(argc, argv);
    std::printf("%s, %s, sFactor= %i, %i colors saved.\n", METHOD_NAME, output_name, sFactor,
                Picture.num_palette);
    return 0;
}
