// One conversion with the recommended refinement and a quality target, for
// the table of what each value of the quality scale gives:
//   colornet_quality_target input.png output.png TARGET [COLOURS] [time-only]
// with at most COLOURS colours (256 when not given); TARGET 0 converts at
// COLOURS colours without a target. Prints one line
// (with time-only, seconds=S alone),
//   colours=N quality=Q at_count=Q1 one_fewer=Q2 seconds=S
// where S is the wall time of the conversion (colornet_convert_file) alone,
// N and Q the colour count and quality of the same picture through
// colornet_quantize with the same options, and Q1 and Q2 the qualities
// colornet_quantize gives without a target at N and at N - 1 colours (the
// check that N is the fewest that reach the target; -1 when N is 1).
#include <png.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "colornet.h"

namespace {

colornet_options* preset(int colors, int target)
{
    colornet_options* options = colornet_options_new();
    if (options == nullptr || colornet_options_set_best(options, 1) != COLORNET_OK ||
        colornet_options_set_colors(options, colors) != COLORNET_OK ||
        colornet_options_set_quality(options, 0, target) != COLORNET_OK) {
        std::fprintf(stderr, "colornet_quality_target: options: %s\n", colornet_error_detail());
        std::exit(1);
    }
    return options;
}

// colornet_quantize's colour count and quality, or exits.
void quantize(const std::vector<uint8_t>& rgb, int width, int height, int colors, int target, int& count,
              int& quality)
{
    colornet_options* options = preset(colors, target);
    colornet_result* result = nullptr;
    const colornet_status status = colornet_quantize(options, rgb.data(), width, height,
                                                     static_cast<size_t>(width) * 3, COLORNET_RGB, &result);
    colornet_options_free(options);
    if (status != COLORNET_OK) {
        std::fprintf(stderr, "colornet_quality_target: quantize: %s: %s\n", colornet_status_text(status),
                     colornet_error_detail());
        std::exit(1);
    }
    std::vector<uint8_t> palette(768);
    count = colornet_result_palette(result, palette.data());
    quality = colornet_result_quality(result);
    colornet_result_free(result);
}

}  // namespace

int main(int argc, char** argv)
{
    const bool time_only = argc >= 5 && std::string(argv[argc - 1]) == "time-only";
    const int positional = time_only ? argc - 1 : argc;
    if (positional != 4 && positional != 5) {
        std::fprintf(stderr, "usage: colornet_quality_target input.png output.png target [colours] [time-only]\n");
        return 2;
    }
    const int target = std::atoi(argv[3]);
    const int colours = positional == 5 ? std::atoi(argv[4]) : COLORNET_MAX_COLORS;
    colornet_options* options = preset(colours, target);
    const auto start = std::chrono::steady_clock::now();
    const colornet_status status = colornet_convert_file(options, argv[1], argv[2]);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    colornet_options_free(options);
    if (status != COLORNET_OK) {
        std::fprintf(stderr, "colornet_quality_target: %s: %s\n", colornet_status_text(status),
                     colornet_error_detail());
        return 1;
    }
    if (time_only) {
        std::printf("seconds=%.4f\n", seconds);
        return 0;
    }

    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    if (png_image_begin_read_from_file(&image, argv[1]) == 0) {
        std::fprintf(stderr, "colornet_quality_target: %s: %s\n", argv[1], image.message);
        return 1;
    }
    image.format = PNG_FORMAT_RGB;
    std::vector<uint8_t> rgb(PNG_IMAGE_SIZE(image));
    if (png_image_finish_read(&image, nullptr, rgb.data(), 0, nullptr) == 0) {
        std::fprintf(stderr, "colornet_quality_target: %s: %s\n", argv[1], image.message);
        return 1;
    }
    const int width = static_cast<int>(image.width);
    const int height = static_cast<int>(image.height);
    int count = 0;
    int quality = 0;
    quantize(rgb, width, height, colours, target, count, quality);
    int unused = 0;
    int at_count = 0;
    int one_fewer = -1;
    quantize(rgb, width, height, count, 0, unused, at_count);
    if (count > 1) quantize(rgb, width, height, count - 1, 0, unused, one_fewer);
    std::printf("colours=%d quality=%d at_count=%d one_fewer=%d seconds=%.4f\n", count, quality, at_count, one_fewer,
                seconds);
    return 0;
}
