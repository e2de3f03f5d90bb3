// PNG loader: header report, row format and the whole-image read into one
// contiguous buffer (blue, green, red for truecolour; one byte otherwise).
#include <png.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>

#include <sys/stat.h>

#include "driver/state.hpp"
#include "pngio.hpp"

int32_t PNG_width;
int32_t PNG_height;
int32_t PNG_bit_depth;
int32_t PNG_color_type;
int32_t PNG_interlace_type;
int32_t PNG_num_palette;

namespace {

constexpr int32_t RGB_CHANNELS = 3;

std::array<uint8_t, PALETTE_BYTES> loader_palette;
uint8_t* picture_buffer = nullptr;
std::array<png_bytep, MAXHI> row_pointers;

// State shared with the recovery point; file scope keeps the setjmp frame plain.
png_structp read_state = nullptr;
png_infop read_info = nullptr;
std::FILE* read_file = nullptr;

void release_reader()
{
    png_destroy_read_struct(&read_state, &read_info, nullptr);
    if (read_file != nullptr) std::fclose(read_file);
    read_file = nullptr;
}

[[noreturn]] void fail_reading(const char* message)
{
    release_reader();
    std::free(picture_buffer);   // never handed out on this path
    picture_buffer = nullptr;
    fatal(message);
}

// The file is read through read_from_file, which does what libpng's own
// reader does (fread, "Read Error" on a short read) and guards against one
// thing: a chunk whose declared length runs past the end of the file. libpng
// refuses such a file anyway, at the latest when it reads into the end of the
// file, but the handlers of the chunks below first allocate and clear a
// buffer of the declared length and only then read: a 300-byte file claiming
// a 1.8 GB sPLT costs 1.8 GB and seconds before the refusal. (Neither
// png_set_chunk_malloc_max nor png_set_user_limits prevents that in libpng
// 1.6: an oversized chunk length is only a warning, and the buffer is still
// allocated.) For exactly that chunk, and only when its handler would get as
// far as that allocation, libpng is told to skip it: skipping reads into the
// end of the file too and ends in the same "Read Error", after the same
// warnings about the chunk header, so the outcome is libpng's standard one.
// Every other chunk, and every file that is not cut short, is left to
// libpng's standard handling with all its checks and messages.
struct BufferedChunk {
    std::array<png_byte, 5> type;   // the name as png_set_keep_unknown_chunks takes it
    bool cached;                    // its handler counts it in the chunk cache first
};
constexpr std::array<BufferedChunk, 6> BUFFERED_CHUNKS = {{
    {{'i', 'T', 'X', 't', 0}, true},
    {{'p', 'C', 'A', 'L', 0}, false},
    {{'s', 'C', 'A', 'L', 0}, false},
    {{'s', 'P', 'L', 'T', 0}, true},
    {{'t', 'E', 'X', 't', 0}, true},
    {{'z', 'T', 'X', 't', 0}, true},
}};
constexpr std::size_t CHUNK_HEADER_BYTES = 8;   // length, then type
constexpr std::size_t CHUNK_TYPE_BYTES = 4;
// The chunk cache counts down (0: no limit); when it is down to 2 or 1 the
// handlers of cached chunks skip the chunk themselves, at no cost.
constexpr png_uint_32 CHUNK_CACHE_ALMOST_FULL = 2;

int64_t file_size = -1;   // -1 when the input is no regular file
int64_t file_offset = 0;  // bytes handed to the library so far

void skip_chunk_if_cut_short(png_structp png, const png_byte* header)
{
    const int64_t declared = (int64_t{header[0]} << 24) | (int64_t{header[1]} << 16) |
                             (int64_t{header[2]} << 8) | int64_t{header[3]};
    if (file_size < 0 || declared <= file_size - file_offset) return;
    const png_byte* type = header + 4;
    const auto* chunk = std::find_if(BUFFERED_CHUNKS.begin(), BUFFERED_CHUNKS.end(), [type](const BufferedChunk& c) {
        return std::equal(type, type + CHUNK_TYPE_BYTES, c.type.begin());
    });
    if (chunk == BUFFERED_CHUNKS.end()) return;
    // Before IHDR the handler refuses the chunk unread ("missing IHDR").
    if (png_get_image_width(png, read_info) == 0) return;
    const png_uint_32 cache_left = png_get_chunk_cache_max(png);
    if (chunk->cached && cache_left != 0 && cache_left <= CHUNK_CACHE_ALMOST_FULL) return;
    png_set_keep_unknown_chunks(png, PNG_HANDLE_CHUNK_NEVER, chunk->type.data(), 1);
}

void read_from_file(png_structp png, png_bytep data, std::size_t length)
{
    const std::size_t got = std::fread(data, 1, length, read_file);
    file_offset += static_cast<int64_t>(got);
    if (got != length) png_error(png, "Read Error");
    if (length == CHUNK_HEADER_BYTES && png_get_io_state(png) == (PNG_IO_READING | PNG_IO_CHUNK_HDR))
        skip_chunk_if_cut_short(png, data);
}

void copy_palette()
{
    png_colorp entries = nullptr;
    int entry_count = 0;
    if (png_get_PLTE(read_state, read_info, &entries, &entry_count) != 0) {
        int32_t copies = entry_count < PNG_num_palette ? entry_count : PNG_num_palette;
        if (copies > MAX_COLOURS) copies = MAX_COLOURS;
        for (int32_t k = 0; k < copies; ++k) {
            loader_palette[3 * k] = entries[k].red;
            loader_palette[3 * k + 1] = entries[k].green;
            loader_palette[3 * k + 2] = entries[k].blue;
        }
    } else {
        for (int32_t k = 0; k < MAX_COLOURS; ++k) {
            loader_palette[3 * k] = loader_palette[3 * k + 1] = loader_palette[3 * k + 2] =
                static_cast<uint8_t>(k);
        }
    }
}

// Everything after the recovery point; a library error long-jumps out.
void read_png_body()
{
    struct stat file_status;
    file_size = fstat(fileno(read_file), &file_status) == 0 && S_ISREG(file_status.st_mode)
                    ? int64_t{file_status.st_size}
                    : -1;
    file_offset = 0;
    png_set_read_fn(read_state, read_file, read_from_file);
    png_read_info(read_state, read_info);

    PNG_bit_depth = png_get_bit_depth(read_state, read_info);
    PNG_color_type = png_get_color_type(read_state, read_info);
    PNG_height = static_cast<int32_t>(png_get_image_height(read_state, read_info));
    PNG_interlace_type = png_get_interlace_type(read_state, read_info);
    png_colorp entries = nullptr;
    int entry_count = 0;
    PNG_num_palette =
        png_get_PLTE(read_state, read_info, &entries, &entry_count) != 0 ? entry_count : 0;
    PNG_width = static_cast<int32_t>(png_get_image_width(read_state, read_info));

    report_header();

    int32_t channels = 1;
    if (PNG_color_type == PNG_COLOR_TYPE_RGB || PNG_color_type == PNG_COLOR_TYPE_RGB_ALPHA) {
        channels = RGB_CHANNELS;
        print_line("channels = 3;");
    }

    // Every pixel must arrive as exactly `channels` bytes: 16-bit samples keep
    // their high byte, alpha goes, sub-byte samples get a byte each.
    if (channels == RGB_CHANNELS) png_set_bgr(read_state);
    if (PNG_color_type & PNG_COLOR_MASK_ALPHA) png_set_strip_alpha(read_state);
    if (PNG_bit_depth == 16) png_set_strip_16(read_state);
    if (PNG_bit_depth < 8) png_set_packing(read_state);
    if (PNG_interlace_type != PNG_INTERLACE_NONE) png_set_interlace_handling(read_state);
    png_read_update_info(read_state, read_info);

    if (channels == 1) {
        std::printf("num_palette = %i\n", PNG_num_palette);
        copy_palette();
    }
    if (PNG_interlace_type != PNG_INTERLACE_NONE) print_line("--- interlaced!");

    const int64_t row_bytes = int64_t{PNG_width} * channels;
    const int64_t bytes = int64_t{PNG_height} * row_bytes;   // cannot overflow in 64 bits
    if (bytes > INT32_MAX) fail_reading("no mem");
    picture_buffer = static_cast<uint8_t*>(std::malloc(static_cast<std::size_t>(bytes)));
    if (picture_buffer == nullptr) fail_reading("no mem");

    if (PNG_height > MAXHI) fail_reading("png height > MAXHI");

    // The transforms above guarantee this; never let the library write past a row.
    if (static_cast<int64_t>(png_get_rowbytes(read_state, read_info)) != row_bytes)
        fail_reading("There was a problem reading the file");

    for (int32_t k = 0; k < PNG_height; ++k) row_pointers[k] = picture_buffer + k * row_bytes;
    png_read_image(read_state, row_pointers.data());
    png_read_end(read_state, nullptr);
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
    picture_buffer = nullptr;
    read_state = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    if (read_state == nullptr) fatal("out of memory in xalloc");
    read_info = png_create_info_struct(read_state);
    if (read_info == nullptr) {
        png_destroy_read_struct(&read_state, nullptr, nullptr);
        fatal("out of memory in xalloc");
    }

    read_file = std::fopen(name, "rb");
    if (read_file == nullptr) {
        png_destroy_read_struct(&read_state, &read_info, nullptr);
        print_line("file not found");
        return 0;
    }

    if (setjmp(png_jmpbuf(read_state))) fail_reading("There was a problem reading the file");
    read_png_body();
    release_reader();
    return 1;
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
    Picture.pixels = picture_buffer;
    Picture.palette = loader_palette.data();
    return 1;
}
