// The keep-alpha benchmark's two helpers, one process a call so that every
// quantizer is timed the same way, start-up included:
//   colornet_alpha_bench convert <keep 0|1> <input.png> <output.png> [best]
//       the library's colornet_convert_file with alpha kept or dropped, at
//       the default settings or the recommended refinement (best);
//   colornet_alpha_bench compare <source.png> <result.png>
//       prints the PSNR of the result against the source, both composited
//       over black and over white (the mean of the two squared errors), the
//       number of pixels opaque in the source and translucent in the result,
//       and the number of pixels hidden (alpha 0) in the source and visible
//       in the result.
#include <png.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "colornet.h"

namespace {

constexpr int CHANNELS = 4;
constexpr double FULL = 255.0;

struct Rgba {
    uint32_t width = 0;
    uint32_t height = 0;
    std::vector<uint8_t> pixels;   // red, green, blue, alpha
};

// Any PNG as 8-bit RGBA, samples as stored (no gamma applied): palettes
// and grey expanded, tRNS as alpha, 16-bit samples rounded to 8.
bool read_rgba(const char* name, Rgba& picture)
{
    std::FILE* file = std::fopen(name, "rb");
    if (file == nullptr) return false;
    png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    if (setjmp(png_jmpbuf(png))) {   // only plain data lives in this frame
        png_destroy_read_struct(&png, &info, nullptr);
        std::fclose(file);
        return false;
    }
    png_init_io(png, file);
    png_read_info(png, info);
    picture.width = png_get_image_width(png, info);
    picture.height = png_get_image_height(png, info);
    png_set_expand(png);
    png_set_scale_16(png);
    png_set_gray_to_rgb(png);
    png_set_add_alpha(png, 0xff, PNG_FILLER_AFTER);
    png_set_interlace_handling(png);
    png_read_update_info(png, info);
    picture.pixels.resize(std::size_t{picture.width} * picture.height * CHANNELS);
    std::vector<png_bytep> rows(picture.height);
    for (uint32_t y = 0; y < picture.height; ++y)
        rows[y] = picture.pixels.data() + std::size_t{y} * picture.width * CHANNELS;
    png_read_image(png, rows.data());
    png_destroy_read_struct(&png, &info, nullptr);
    std::fclose(file);
    return true;
}

int compare(const char* source_name, const char* result_name)
{
    Rgba source;
    Rgba result;
    if (!read_rgba(source_name, source) || !read_rgba(result_name, result) || source.width != result.width ||
        source.height != result.height) {
        std::fprintf(stderr, "cannot compare %s with %s\n", source_name, result_name);
        return 1;
    }
    double squared = 0;
    long long turned = 0;
    long long shown = 0;
    const std::size_t pixels = source.pixels.size() / CHANNELS;
    for (std::size_t k = 0; k < pixels; ++k) {
        const uint8_t* s = source.pixels.data() + CHANNELS * k;
        const uint8_t* r = result.pixels.data() + CHANNELS * k;
        for (int c = 0; c < 3; ++c) {
            const double over_black = (s[c] * s[3] - r[c] * r[3]) / FULL;
            const double over_white = over_black + (r[3] - s[3]);
            squared += over_black * over_black + over_white * over_white;
        }
        turned += s[3] == 255 && r[3] != 255 ? 1 : 0;
        shown += s[3] == 0 && r[3] != 0 ? 1 : 0;
    }
    const double mse = squared / (6.0 * static_cast<double>(pixels));
    std::printf("%.3f %lld %lld\n", mse == 0 ? 99.0 : 10 * std::log10(FULL * FULL / mse), turned, shown);
    return 0;
}

int convert(int keep, const char* input, const char* output, bool best)
{
    colornet_options* options = colornet_options_new();
    colornet_status status = colornet_options_set_keep_alpha(options, keep);
    if (status == COLORNET_OK && best) status = colornet_options_set_refine(options, COLORNET_BEST_REFINE);
    if (status == COLORNET_OK && best) status = colornet_options_set_sample_factor(options, COLORNET_BEST_SAMPLE_FACTOR);
    if (status == COLORNET_OK) status = colornet_convert_file(options, input, output);
    colornet_options_free(options);
    if (status != COLORNET_OK) {
        std::fprintf(stderr, "%s: %s: %s\n", input, colornet_status_text(status), colornet_error_detail());
        return 1;
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv)
{
    if ((argc == 5 || (argc == 6 && std::strcmp(argv[5], "best") == 0)) && std::strcmp(argv[1], "convert") == 0)
        return convert(std::atoi(argv[2]), argv[3], argv[4], argc == 6);
    if (argc == 4 && std::strcmp(argv[1], "compare") == 0) return compare(argv[2], argv[3]);
    std::fprintf(stderr, "usage: %s convert <keep 0|1> <in.png> <out.png> [best] | compare <source.png> <result.png>\n",
                 argv[0]);
    return 2;
}
