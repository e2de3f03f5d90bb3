// PSNR of a quantized picture against its original, over the red, green and
// blue samples (alpha ignored, 16-bit samples by their high byte):
//   psnr original.png quantized.png
//   psnr --blur original.png quantized.png
// With --blur both pictures are first blurred with the same 5x5 Gaussian
// (sigma 1, edges clamped), roughly what the eye sees of a dithered picture
// from a step back.
#include <png.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

// Rows follow each other without padding, three bytes a pixel in red, green, blue order.
struct Rgb {
    uint32_t width = 0;
    uint32_t height = 0;
    std::vector<uint8_t> samples;
};

// Returns a complete picture or ends the process with status 2, so callers need no error path.
Rgb decode(const char* name)
{
    std::FILE* in = std::fopen(name, "rb");
    if (in == nullptr) {
        std::fprintf(stderr, "psnr: cannot open %s\n", name);
        std::exit(2);
    }
    png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    // libpng reports an error by jumping back to this point with a nonzero value, which lands in
    // the branch that exits.
    if (setjmp(png_jmpbuf(png))) {
        std::fprintf(stderr, "psnr: cannot read %s\n", name);
        std::exit(2);
    }
    png_init_io(png, in);
    png_read_info(png, info);
    // Expansion turns palette and low-depth grey into 8-bit samples, and transparency into an
    // alpha channel that is then stripped. Whatever the PNG's type, three bytes a pixel remain.
    png_set_expand(png);
    png_set_strip_16(png);
    png_set_strip_alpha(png);
    png_set_gray_to_rgb(png);
    png_set_interlace_handling(png);
    // Has to follow the transforms: only then does png_get_rowbytes give the size of the converted
    // rows, which sizes the buffer below.
    png_read_update_info(png, info);
    Rgb picture;
    picture.width = png_get_image_width(png, info);
    picture.height = png_get_image_height(png, info);
    const std::size_t row_bytes = png_get_rowbytes(png, info);
    picture.samples.resize(row_bytes * picture.height);
    std::vector<png_bytep> rows(picture.height);
    for (uint32_t y = 0; y < picture.height; ++y) rows[y] = picture.samples.data() + y * row_bytes;
    png_read_image(png, rows.data());
    png_destroy_read_struct(&png, &info, nullptr);
    std::fclose(in);
    return picture;
}

constexpr int BLUR_RADIUS = 2;   // 5x5
constexpr double BLUR_SIGMA = 1.0;

// The picture blurred as doubles, row pass then column pass.
std::vector<double> blurred(const Rgb& picture)
{
    // Before scaling the weights are about 0.135, 0.607, 1, 0.607, 0.135, with total 2.484.
    // Divided by it they become 0.054, 0.244, 0.403, 0.244, 0.054, which sum to 1, so a flat area
    // keeps its value.
    std::array<double, 2 * BLUR_RADIUS + 1> weights{};
    double total = 0;
    for (int d = -BLUR_RADIUS; d <= BLUR_RADIUS; ++d) {
        weights[d + BLUR_RADIUS] = std::exp(-(d * d) / (2 * BLUR_SIGMA * BLUR_SIGMA));
        total += weights[d + BLUR_RADIUS];
    }
    for (double& w : weights) w /= total;
    const auto width = static_cast<int64_t>(picture.width);
    const auto height = static_cast<int64_t>(picture.height);
    // Repeats the edge sample outside the picture: with limit 10, -2 gives 0 and 11 gives 9. The
    // coordinates are signed because x + d goes below zero at the left edge.
    auto at = [](int64_t v, int64_t limit) { return std::clamp<int64_t>(v, 0, limit - 1); };
    // The column pass reads rows above and below the one it writes, so it needs a buffer of its
    // own.
    std::vector<double> across(picture.samples.size());
    std::vector<double> out(picture.samples.size());
    for (int64_t y = 0; y < height; ++y)
        for (int64_t x = 0; x < width; ++x)
            for (int64_t c = 0; c < 3; ++c) {
                double sum = 0;
                for (int d = -BLUR_RADIUS; d <= BLUR_RADIUS; ++d)
                    sum += weights[d + BLUR_RADIUS] * picture.samples[(y * width + at(x + d, width)) * 3 + c];
                across[(y * width + x) * 3 + c] = sum;
            }
    for (int64_t y = 0; y < height; ++y)
        for (int64_t x = 0; x < width; ++x)
            for (int64_t c = 0; c < 3; ++c) {
                double sum = 0;
                for (int d = -BLUR_RADIUS; d <= BLUR_RADIUS; ++d)
                    sum += weights[d + BLUR_RADIUS] * across[(at(y + d, height) * width + x) * 3 + c];
                out[(y * width + x) * 3 + c] = sum;
            }
    return out;
}

}  // namespace

int main(int argc, char** argv)
{
    // The files are the last two arguments in both forms, so only the option needs telling apart.
    const bool blur = argc == 4 && std::strcmp(argv[1], "--blur") == 0;
    if (argc != 3 && !blur) {
        std::fprintf(stderr, "usage: psnr [--blur] original.png quantized.png\n");
        return 2;
    }
    const Rgb a = decode(argv[argc - 2]);
    const Rgb b = decode(argv[argc - 1]);
    // The loops below index b by the size of a, so the sizes must agree first.
    if (a.width != b.width || a.height != b.height || a.samples.size() != b.samples.size()) {
        std::fprintf(stderr, "psnr: sizes differ\n");
        return 2;
    }
    double squared = 0;
    if (blur) {
        const std::vector<double> ba = blurred(a);
        const std::vector<double> bb = blurred(b);
        // The blurred values stay doubles; rounding them to bytes would add an error of its own.
        for (std::size_t k = 0; k < ba.size(); ++k) squared += (ba[k] - bb[k]) * (ba[k] - bb[k]);
    } else {
        for (std::size_t k = 0; k < a.samples.size(); ++k) {
            const double d = static_cast<double>(a.samples[k]) - static_cast<double>(b.samples[k]);
            squared += d * d;
        }
    }
    const double mse = squared / static_cast<double>(a.samples.size());
    // Identical pictures would divide by zero, so they print 99. If every sample is off by 1, the
    // mean square is 1 and the result 48.131.
    std::printf("%.3f\n", mse == 0 ? 99.0 : 10.0 * std::log10(255.0 * 255.0 / mse));
    return 0;
}
