// PNG writer: picks the first free output name, creates it without ever
// touching an existing file, and writes the paletted picture through libpng
// with its defaults.
#include <png.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "driver/state.hpp"
#include "pngio.hpp"

namespace {

constexpr int32_t NAME_SLOTS = 100;      // numbers 0 ... 99 are tried
constexpr std::size_t SHORT_NAME = 8;    // base + number up to this keeps the base
constexpr int32_t OUTPUT_BIT_DEPTH = 8;

int32_t name_counter = 0;

// State shared with the recovery point; file scope keeps the setjmp frame plain.
png_structp write_state = nullptr;
png_infop write_info = nullptr;
std::array<png_color, MAX_COLOURS> write_palette;

// The output file this run created, while it is being written. When writing
// fails it is removed again: a partly written file under a result name would
// pass for a result. Only the very file created here goes, never a file that
// has taken its name since (the name must still lead to the same file).
bool output_created = false;
std::FILE* output_stream = nullptr;   // open stream on it, if any
struct stat created_identity;

void remember_created(int descriptor)
{
    output_created = fstat(descriptor, &created_identity) == 0;
}

[[noreturn]] void fail_writing(const char* message)
{
    if (output_stream != nullptr) std::fclose(output_stream);   // its own error no longer matters
    output_stream = nullptr;
    struct stat named;
    if (output_created && lstat(output_name, &named) == 0 && named.st_dev == created_identity.st_dev &&
        named.st_ino == created_identity.st_ino)
        unlink(output_name);
    output_created = false;
    fatal(message);
}

// Any directory entry of the name makes it taken, a dangling link included.
bool name_taken(const char* name)
{
    struct stat entry;
    return lstat(name, &entry) == 0;
}

void write_png_body(std::FILE* file, const uint8_t* palette, RowSource rows)
{
    png_init_io(write_state, file);
    for (int32_t k = 0; k < MAX_COLOURS; ++k) {
        write_palette[k].red = palette[3 * k];
        write_palette[k].green = palette[3 * k + 1];
        write_palette[k].blue = palette[3 * k + 2];
    }
    png_set_IHDR(write_state, write_info, static_cast<png_uint_32>(Picture.width),
                 static_cast<png_uint_32>(Picture.height), Picture.bit_depth,
                 PNG_COLOR_TYPE_PALETTE, Picture.interlace_type, PNG_COMPRESSION_TYPE_DEFAULT,
                 PNG_FILTER_TYPE_DEFAULT);
    png_set_PLTE(write_state, write_info, write_palette.data(), Picture.num_palette);
    png_write_info(write_state, write_info);

    const int passes = png_set_interlace_handling(write_state);
    const std::size_t row_bytes = static_cast<std::size_t>(Picture.width);
    for (int pass = 0; pass < passes; ++pass) {
        for (int32_t k = 0; k < Picture.height; ++k) {
            if (rows.wait_for_rows != nullptr) rows.wait_for_rows(rows.context, k + 1);
            png_write_row(write_state, Picture.pixels + k * row_bytes);
        }
    }
    png_write_end(write_state, nullptr);
}

}  // namespace

void reset_name_counter()
{
    name_counter = 0;
}

int32_t write_PNG(std::FILE* file, const uint8_t* palette, RowSource rows)
{
    write_state = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    if (write_state == nullptr) fail_writing("out of memory in xalloc");
    write_info = png_create_info_struct(write_state);
    if (write_info == nullptr) {
        png_destroy_write_struct(&write_state, nullptr);
        fail_writing("out of memory in xalloc");
    }
    if (setjmp(png_jmpbuf(write_state))) {
        png_destroy_write_struct(&write_state, &write_info);
        fail_writing("write_PNG: problem writing to the file");
    }
    write_png_body(file, palette, rows);
    png_destroy_write_struct(&write_state, &write_info);
    // Data still buffered must reach the file too: a full disk shows up here.
    if (std::fflush(file) != 0) fail_writing("write_PNG: problem writing to the file");
    return 0;
}

int32_t writethePNG(const char* name, const uint8_t* palette, RowSource rows)
{
    char base[NAME_SIZE];
    char number[12];
    char message[NAME_SIZE + 32];

    std::snprintf(base, sizeof base, "%s", name);
    if (char* dot = std::strchr(base, '.')) *dot = '\0';
    const std::size_t len = std::strlen(base);

    std::FILE* file = nullptr;
    while (file == nullptr) {
        const int32_t n = name_counter;
        std::snprintf(number, sizeof number, "%i", n);
        if (len + std::strlen(number) <= SHORT_NAME)   // so the base is at most 8 characters
            std::snprintf(output_name, NAME_SIZE, "%.8s%i.png", base, n);
        else
            std::snprintf(output_name, NAME_SIZE, "TMP_%i.png", n);
        ++name_counter;

        // Created exclusively: a file that appears after the probe is taken too.
        int descriptor = -1;
        if (!name_taken(output_name)) {
            descriptor = open(output_name, O_WRONLY | O_CREAT | O_EXCL, 0666);
            if (descriptor < 0 && errno != EEXIST) {
                std::fprintf(stderr, "%s: %s\n", output_name, std::strerror(errno));
                std::snprintf(message, sizeof message, "writethePNG: open failed: '%s'",
                              output_name);
                fatal(message);
            }
        }
        if (descriptor >= 0) {
            remember_created(descriptor);
            file = fdopen(descriptor, "wb");
            if (file == nullptr) {
                std::fprintf(stderr, "%s: %s\n", output_name, std::strerror(errno));
                close(descriptor);
                std::snprintf(message, sizeof message, "writethePNG: open failed: '%s'",
                              output_name);
                fail_writing(message);
            }
        } else if (name_counter >= NAME_SLOTS) {
            fatal("no free name slot");
        }
    }

    output_stream = file;
    Picture.bit_depth = OUTPUT_BIT_DEPTH;
    write_PNG(file, palette, rows);
    output_stream = nullptr;
    if (std::fclose(file) != 0) fail_writing("write_PNG: problem writing to the file");
    output_created = false;
    return 0;
}
