// File sizes and times of the writer's efforts on photos: each photo
// converted in memory at every effort, colour chunks stripped (same
// palette and indices, checked),
// and the effort-0 picture written again by libpng with zlib at level 9,
// as the yardstick. Prints one Markdown row a photo:
//   colornet_files_bench rounds photo.png...
#include <png.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

#include "colornet.h"

namespace {

// Measures how small and how fast each effort makes a photo, with libpng's zlib output as the
// yardstick. For each photo, timed_convert yields the PNG bytes of one effort, read_paletted
// decodes them again, and same_picture holds them against the effort-0 picture. That effort
// therefore has to come first in the loop. zlib_best_size then re-encodes the effort-0 picture,
// and the two sizes give the gain. libpng reads and writes strings in memory through the callbacks
// here. Failures are thrown as runtime_error and nothing in the program catches them, so one ends
// the run.
constexpr int ZLIB_BEST = 9;

std::string slurp(const char* name)
{
    // A file that cannot be opened gives an empty string, not an error, so the caller gets no sign
    // of it here.
    std::ifstream in(name, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

struct Paletted {
    png_uint_32 width = 0;
    png_uint_32 height = 0;
    // May be longer than `alpha`: in a PNG, the palette entries past the end of the transparency
    // list are opaque.
    std::vector<png_color> palette;
    std::vector<png_byte> alpha;
    std::vector<png_byte> indices;   // unpacked, one a pixel
};

struct Reader {
    // Borrowed: the string has to outlive the reading.
    const std::string* bytes;
    std::size_t at;
};

void read_memory(png_structp png, png_bytep data, std::size_t length)
{
    // libpng expects exactly `length` bytes or an error. png_error does not return; it jumps to
    // the setjmp in read_into, so the copy below runs only when the bytes are there.
    auto* reader = static_cast<Reader*>(png_get_io_ptr(png));
    if (reader->at + length > reader->bytes->size()) png_error(png, "end of data");
    std::memcpy(data, reader->bytes->data() + reader->at, length);
    reader->at += length;
}

// Only plain data lives in this frame (the vectors are sized before it).
bool read_into(const std::string& bytes, png_structp png, png_infop info, Paletted& out, std::vector<png_bytep>& rows)
{
    // libpng keeps a pointer to this local, so all reading has to be done before the function
    // returns. The caller only destroys the structs afterwards.
    Reader reader{&bytes, 0};
    if (setjmp(png_jmpbuf(png))) return false;
    png_set_read_fn(png, &reader, read_memory);
    png_read_info(png, info);
    // Indices may be stored at 1, 2 or 4 bits. Unpacked, each fills a byte, which the row pointers
    // below count on: five pixels at 4 bits take 3 bytes packed and 5 here. It has to be requested
    // before png_read_update_info.
    png_set_packing(png);
    png_read_update_info(png, info);
    out.width = png_get_image_width(png, info);
    out.height = png_get_image_height(png, info);
    out.indices.resize(std::size_t{out.width} * out.height);
    rows.resize(out.height);
    for (png_uint_32 y = 0; y < out.height; ++y) rows[y] = out.indices.data() + std::size_t{y} * out.width;
    png_read_image(png, rows.data());
    // The palette and alpha pointers lead into memory owned by `info`, so both are copied before
    // read_paletted destroys it.
    png_colorp palette = nullptr;
    int entries = 0;
    png_get_PLTE(png, info, &palette, &entries);
    out.palette.assign(palette, palette + entries);
    png_bytep alpha = nullptr;
    int translucent = 0;
    if (png_get_tRNS(png, info, &alpha, &translucent, nullptr) != 0) out.alpha.assign(alpha, alpha + translucent);
    return true;
}

Paletted read_paletted(const std::string& bytes)
{
    png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    Paletted out;
    std::vector<png_bytep> rows;
    const bool ok = read_into(bytes, png, info, out, rows);
    // Reached after success and failure alike, so the structs are freed before the exception
    // leaves.
    png_destroy_read_struct(&png, &info, nullptr);
    if (!ok) throw std::runtime_error("libpng cannot read an output");
    return out;
}

void append(png_structp png, png_bytep data, std::size_t length)
{
    auto* out = static_cast<std::string*>(png_get_io_ptr(png));
    out->append(reinterpret_cast<const char*>(data), length);
}

// Strings need no flushing, but the callback must exist: given null, libpng may fall back on its
// own flush, which takes the io pointer for a FILE.
void flush(png_structp) {}

// The picture as libpng writes it by default, but with zlib at level 9.
std::size_t zlib_best_size(const Paletted& p)
{
    std::string out;
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    // An error inside libpng lands here by longjmp. It becomes a C++ exception only after libpng's
    // frames are left and its structs are freed.
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, &info);
        throw std::runtime_error("libpng cannot write");
    }
    png_set_write_fn(png, &out, append, flush);
    png_set_compression_level(png, ZLIB_BEST);
    png_set_IHDR(png, info, p.width, p.height, 8, PNG_COLOR_TYPE_PALETTE, PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_set_PLTE(png, info, p.palette.data(), static_cast<int>(p.palette.size()));
    // Written only if the effort-0 picture has transparency, so an opaque photo's yardstick is not
    // charged for the chunk.
    if (!p.alpha.empty()) png_set_tRNS(png, info, p.alpha.data(), static_cast<int>(p.alpha.size()), nullptr);
    png_write_info(png, info);
    for (png_uint_32 y = 0; y < p.height; ++y) png_write_row(png, p.indices.data() + std::size_t{y} * p.width);
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
    return out.size();
}

bool same_picture(const Paletted& a, const Paletted& b)
{
    // The palette sizes are compared before std::equal, which takes just the start of the second
    // range and would otherwise run past a shorter one. Order counts: the same colours in other
    // places are a different picture here.
    return a.width == b.width && a.height == b.height && a.indices == b.indices && a.alpha == b.alpha &&
           a.palette.size() == b.palette.size() &&
           std::equal(a.palette.begin(), a.palette.end(), b.palette.begin(), [](const png_color& x, const png_color& y) {
               return x.red == y.red && x.green == y.green && x.blue == y.blue;
           });
}

// The output at `effort` and the least time of `rounds` conversions, in ms.
std::string timed_convert(const std::string& input, int effort, int rounds, double& best_ms)
{
    colornet_options* options = colornet_options_new();
    colornet_options_set_effort(options, effort);
    colornet_options_set_strip(options, 1);   // the yardstick has no colour chunks either
    std::string bytes;
    // Larger than any real time, so the first round replaces it. main passes at least one round;
    // with none, this value and an empty string would come back.
    best_ms = 1e30;
    for (int r = 0; r < rounds; ++r) {
        void* out = nullptr;
        std::size_t size = 0;
        // The clock covers the conversion alone; copying the bytes and freeing the library's
        // buffer fall outside it.
        const auto start = std::chrono::steady_clock::now();
        if (colornet_convert_memory(options, input.data(), input.size(), &out, &size) != COLORNET_OK)
            throw std::runtime_error(colornet_error_detail());
        const auto end = std::chrono::steady_clock::now();
        best_ms = std::min(best_ms, std::chrono::duration<double, std::milli>(end - start).count());
        bytes.assign(static_cast<const char*>(out), size);
        colornet_free(out);
    }
    colornet_options_free(options);
    return bytes;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc < 3) {
        std::fprintf(stderr, "usage: colornet_files_bench rounds photo.png...\n");
        return 2;
    }
    // Text that is no number reads as 0 and becomes one round.
    const int rounds = std::max(1, std::atoi(argv[1]));
    std::printf("| photo | zlib 9 (bytes) | effort 0 | effort 1 | effort 2 | effort 3 | effort 3 vs zlib 9 | "
                "time 0 / 1 / 2 / 3 (ms) |\n|---|---|---|---|---|---|---|---|\n");
    std::vector<double> gains;
    for (int k = 2; k < argc; ++k) {
        const std::string input = slurp(argv[k]);
        std::vector<std::size_t> sizes;
        std::vector<double> times;
        Paletted base;
        // The printed header and row have four effort columns and read sizes[0] to sizes[3], so a
        // change of COLORNET_MAX_EFFORT needs a change there too.
        for (int effort = 0; effort <= COLORNET_MAX_EFFORT; ++effort) {
            double ms = 0;
            const std::string out = timed_convert(input, effort, rounds, ms);
            const Paletted picture = read_paletted(out);
            if (effort == 0) base = picture;
            else if (!same_picture(picture, base)) throw std::runtime_error("another palette or other indices");
            sizes.push_back(out.size());
            times.push_back(ms);
        }
        const std::size_t best9 = zlib_best_size(base);
        // Taken from the highest effort: 150000 bytes against 200000 gives 25.0, and a larger file
        // gives a negative gain.
        const double gain = 100.0 * (1.0 - static_cast<double>(sizes.back()) / static_cast<double>(best9));
        gains.push_back(gain);
        std::string name = argv[k];
        // With no slash, find_last_of returns npos, and adding 1 wraps to 0, which keeps the whole
        // name.
        name = name.substr(name.find_last_of('/') + 1);
        std::printf("| %s | %zu | %zu | %zu | %zu | %zu | %.1f %% smaller | %.0f / %.0f / %.0f / %.0f |\n", name.c_str(),
                    best9, sizes[0], sizes[1], sizes[2], sizes[3], gain, times[0], times[1], times[2], times[3]);
    }
    std::sort(gains.begin(), gains.end());
    const std::size_t n = gains.size();
    // The argument check guarantees one gain or more. Of four sorted gains, the middle two, [1]
    // and [2], are averaged.
    const double median = n % 2 == 1 ? gains[n / 2] : (gains[n / 2 - 1] + gains[n / 2]) / 2;
    std::printf("\nMedian: effort 3 is %.1f %% smaller than zlib at level 9 (least %.1f %%, most %.1f %%).\n", median,
                gains.front(), gains.back());
    return 0;
}
