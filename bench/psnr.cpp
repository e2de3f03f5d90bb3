// PSNR of a quantized picture against its original, over the red, green and
// blue samples (alpha ignored, 16-bit samples by their high byte):
//   psnr original.png quantized.png
#include <png.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace {

struct Rgb {
    uint32_t width = 0;
    uint32_t height = 0;
    std::vector<uint8_t> samples;
};

Rgb decode(const char* name)
{
    std::FILE* in = std::fopen(name, "rb");
    if (in == nullptr) {
        std::fprintf(stderr, "psnr: cannot open %s\n", name);
        std::exit(2);
    }
    png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    if (setjmp(png_jmpbuf(png))) {
        std::fprintf(stderr, "psnr: cannot read %s\n", name);
        std::exit(2);
    }
    png_init_io(png, in);
    png_read_info(png, info);
    png_set_expand(png);
    png_set_strip_16(png);
    png_set_strip_alpha(png);
    png_set_gray_to_rgb(png);
    png_set_interlace_handling(png);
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

}  // namespace

int main(int argc, char** argv)
{
    if (argc != 3) {
        std::fprintf(stderr, "usage: psnr original.png quantized.png\n");
        return 2;
    }
    const Rgb a = decode(argv[1]);
    const Rgb b = decode(argv[2]);
    if (a.width != b.width || a.height != b.height || a.samples.size() != b.samples.size()) {
        std::fprintf(stderr, "psnr: sizes differ\n");
        return 2;
    }
    double squared = 0;
    for (std::size_t k = 0; k < a.samples.size(); ++k) {
        const double d = static_cast<double>(a.samples[k]) - static_cast<double>(b.samples[k]);
        squared += d * d;
    }
    const double mse = squared / static_cast<double>(a.samples.size());
    std::printf("%.3f\n", mse == 0 ? 99.0 : 10.0 * std::log10(255.0 * 255.0 / mse));
    return 0;
}
