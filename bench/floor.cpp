// The floor: what it costs merely to decode the input and encode colornet's
// own output for it, with nothing quantized.
//   floor prepare colornet_output.png prepared.bin   (outside the timing)
//   floor run input.png prepared.bin output.png      (timed)
// `run` decodes the input through libpng into blue-green-red rows as the
// tool does, then writes the prepared palette and indices through libpng
// with the same defaults as the tool.
#include <png.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

// Gives a lower bound for the time of a conversion by doing its decoding and encoding with no
// quantizing between. `prepare` unpacks a finished paletted PNG into a raw file, so that `run` can
// load the palette and indices without inflating them. `run` then decodes the real input, discards
// its pixels and encodes the prepared ones. The two commands share nothing but the raw file, whose
// layout is fixed by the order of writes in prepare and has to match the reads in load_prepared.
// Errors end the process through die, so the setjmp branches release nothing themselves.
[[noreturn]] void die(const char* what)
{
    std::fprintf(stderr, "floor: %s\n", what);
    std::exit(1);
}

struct Prepared {
    // The raw file starts with these three numbers, 4 bytes each in the machine's own byte order,
    // followed by the palette and the indices. A 100 x 50 picture with 256 colours takes 12 + 768
    // + 5000 = 5780 bytes.
    uint32_t width = 0;
    uint32_t height = 0;
    int32_t entries = 0;
    std::vector<png_color> palette;
    std::vector<uint8_t> indices;
};

void prepare(const char* paletted, const char* out_name)
{
    std::FILE* in = std::fopen(paletted, "rb");
    if (in == nullptr) die("cannot open the paletted file");
    png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    if (setjmp(png_jmpbuf(png))) die("cannot read the paletted file");
    png_init_io(png, in);
    png_read_info(png, info);
    Prepared p;
    p.width = png_get_image_width(png, info);
    p.height = png_get_image_height(png, info);
    png_colorp colours = nullptr;
    int entries = 0;
    png_get_PLTE(png, info, &colours, &entries);
    p.entries = entries;
    p.indices.resize(static_cast<std::size_t>(p.width) * p.height);
    std::vector<png_bytep> rows(p.height);
    for (uint32_t y = 0; y < p.height; ++y) rows[y] = p.indices.data() + static_cast<std::size_t>(y) * p.width;
    png_read_image(png, rows.data());
    std::FILE* out = std::fopen(out_name, "wb");
    std::fwrite(&p.width, 4, 1, out);
    std::fwrite(&p.height, 4, 1, out);
    std::fwrite(&p.entries, 4, 1, out);
    // `colours` points into memory owned by `info`, so the palette is written before the structs
    // are destroyed. It goes straight to the file, and p.palette stays empty in this command.
    std::fwrite(colours, sizeof(png_color), static_cast<std::size_t>(entries), out);
    std::fwrite(p.indices.data(), 1, p.indices.size(), out);
    std::fclose(out);
    png_destroy_read_struct(&png, &info, nullptr);
    std::fclose(in);
}

Prepared load_prepared(const char* name)
{
    std::FILE* in = std::fopen(name, "rb");
    if (in == nullptr) die("cannot open the prepared file");
    Prepared p;
    // The header comes first because it sizes the two vectors. Each read is checked, so a file cut
    // short ends the program instead of leaving zeros in the picture.
    if (std::fread(&p.width, 4, 1, in) != 1 || std::fread(&p.height, 4, 1, in) != 1 ||
        std::fread(&p.entries, 4, 1, in) != 1)
        die("short prepared file");
    p.palette.resize(static_cast<std::size_t>(p.entries));
    p.indices.resize(static_cast<std::size_t>(p.width) * p.height);
    if (std::fread(p.palette.data(), sizeof(png_color), p.palette.size(), in) != p.palette.size() ||
        std::fread(p.indices.data(), 1, p.indices.size(), in) != p.indices.size())
        die("short prepared file");
    std::fclose(in);
    return p;
}

void run(const char* input, const char* prepared_name, const char* output)
{
    // Loading is part of the timed command, but it is a plain read with nothing to decompress.
    const Prepared p = load_prepared(prepared_name);

    std::FILE* in = std::fopen(input, "rb");
    if (in == nullptr) die("cannot open the input");
    png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    if (setjmp(png_jmpbuf(png))) die("cannot read the input");
    // Every chunk gets libpng's standard handling, as in colornet, which
    // steps in only for a chunk longer than what is left of the file.
    png_init_io(png, in);
    png_read_info(png, info);
    const uint32_t width = png_get_image_width(png, info);
    const uint32_t height = png_get_image_height(png, info);
    const int color_type = png_get_color_type(png, info);
    // For a red-green-blue input, with or without alpha, these steps leave 3 bytes a pixel, the
    // stride used for the rows below. They must be set before png_read_update_info.
    png_set_bgr(png);
    if (color_type & PNG_COLOR_MASK_ALPHA) png_set_strip_alpha(png);
    // Keeps the high byte of each sample, so 0x12ff becomes 0x12 without rounding.
    if (png_get_bit_depth(png, info) == 16) png_set_strip_16(png);
    png_set_interlace_handling(png);
    png_read_update_info(png, info);
    // malloc leaves the memory unfilled, where a vector would first write zeros over all of it and
    // add that cost to the floor.
    auto* pixels = static_cast<uint8_t*>(std::malloc(static_cast<std::size_t>(width) * height * 3));
    std::vector<png_bytep> rows(height);
    for (uint32_t y = 0; y < height; ++y) rows[y] = pixels + static_cast<std::size_t>(y) * width * 3;
    png_read_image(png, rows.data());
    // Reads on past the pixels to the end of the PNG, so the chunks after the image data are part
    // of the cost too.
    png_read_end(png, nullptr);
    png_destroy_read_struct(&png, &info, nullptr);
    std::fclose(in);
    // The prepared indices are written below with the input's width and height, so another size
    // would read wrong rows or run past the end. Another picture of the same size passes.
    if (width != p.width || height != p.height) die("prepared data is for another picture");

    std::FILE* out = std::fopen(output, "wb");
    if (out == nullptr) die("cannot create the output");
    png_structp wpng = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop winfo = png_create_info_struct(wpng);
    if (setjmp(png_jmpbuf(wpng))) die("cannot write the output");
    png_init_io(wpng, out);
    // The depth is 8 bits even for a small palette, because the prepared indices are handed over
    // one byte a pixel.
    png_set_IHDR(wpng, winfo, width, height, 8, PNG_COLOR_TYPE_PALETTE, PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_set_PLTE(wpng, winfo, p.palette.data(), p.entries);
    png_write_info(wpng, winfo);
    for (uint32_t y = 0; y < height; ++y) png_write_row(wpng, p.indices.data() + static_cast<std::size_t>(y) * width);
    png_write_end(wpng, nullptr);
    png_destroy_write_struct(&wpng, &winfo);
    // Closing writes out what stdio still holds, so a full disc may show up only here.
    if (std::fclose(out) != 0) die("cannot finish the output");
    // The decoded pixels feed nothing; they were made for the cost of making them.
    std::free(pixels);
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc == 4 && std::strcmp(argv[1], "prepare") == 0) {
        prepare(argv[2], argv[3]);
        return 0;
    }
    if (argc == 5 && std::strcmp(argv[1], "run") == 0) {
        run(argv[2], argv[3], argv[4]);
        return 0;
    }
    // Wrong usage exits with 2, failed work with 1.
    std::fprintf(stderr, "usage: floor prepare paletted.png prepared.bin | floor run input.png prepared.bin output.png\n");
    return 2;
}
