// PNG loader: the header, the row format and the whole-image read into one
// contiguous buffer (blue, green, red for truecolour, and for every colour
// type when any_png asks for it, and alpha after them when it is kept; one
// byte otherwise).
#include <png.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <sys/stat.h>

#include "common/big_memory.hpp"
#include "libpng_lines.hpp"
#include "pngio.hpp"

namespace {

constexpr int32_t RGB_CHANNELS = 3;
constexpr int32_t RGBA_CHANNELS = 4;

// The file is read through read_from_input, which does what libpng's own
// reader does (fread, "Read Error" on a short read) and guards against one
// thing: a chunk whose declared length runs past the end of the input.
// libpng refuses such a file anyway, at the latest when it reads into the
// end of the file, but the handlers of the chunks below first allocate and
// clear a buffer of the declared length and only then read: a 300-byte file
// claiming a 1.8 GB sPLT costs 1.8 GB and seconds before the refusal.
// (Neither png_set_chunk_malloc_max nor png_set_user_limits prevents that in
// libpng 1.6: an oversized chunk length is only a warning, and the buffer is
// still allocated.) For exactly that chunk, and only when its handler would
// get as far as that allocation, libpng is told to skip it: skipping reads
// into the end of the file too and ends in the same "Read Error", after the
// same warnings about the chunk header, so the outcome is libpng's standard
// one. Every other chunk, and every file that is not cut short, is left to
// libpng's standard handling with all its checks and messages. (iCCP is
// not among them: its handler inflates the chunk in small pieces and
// allocates only the size the profile's own header declares, which libpng
// refuses beyond its chunk limit of 8 MB; a cut-short iCCP claiming 1.8 GB
// costs nothing.)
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
constexpr std::size_t MESSAGE_BYTES = 512;
constexpr std::size_t PNG_SIGNATURE_BYTES = 8;

// The colour chunks, by the bit that marks each as seen in the file.
enum ColourChunk : uint32_t { SEEN_GAMA = 1, SEEN_CHRM = 2, SEEN_SRGB = 4, SEEN_ICCP = 8, SEEN_PHYS = 16 };
struct ColourChunkType {
    std::array<png_byte, CHUNK_TYPE_BYTES> type;
    ColourChunk bit;
};
constexpr std::array<ColourChunkType, 5> COLOUR_CHUNK_TYPES = {{
    {{'g', 'A', 'M', 'A'}, SEEN_GAMA},
    {{'c', 'H', 'R', 'M'}, SEEN_CHRM},
    {{'s', 'R', 'G', 'B'}, SEEN_SRGB},
    {{'i', 'C', 'C', 'P'}, SEEN_ICCP},
    {{'p', 'H', 'Y', 's'}, SEEN_PHYS},
}};

// One read: plain data only, as it lives across libpng's long jump.
struct Reading {
    png_structp png;
    png_infop info;
    const PngInput* input;
    int64_t input_size;     // -1 when the input is no regular file
    int64_t input_offset;   // bytes handed to the library so far
    const MessageSink* messages;
    Failure* failure;
    DecodedPicture* picture;
    ReadHooks hooks;
    Status stopped;         // a hook's status, when a hook stopped the reading
    bool described;         // the failure's detail says more than libpng's message
    uint32_t colour_seen;   // the ColourChunk bits of the chunks the file has
};

// libpng's lines, worded as its own default handlers print them. The
// failure's detail is libpng's message, unless the reading has already said
// what happened in words of its own: the message alone ("Read Error", "Not a
// PNG file") does not tell an empty input from one cut short in the pixels.
void on_error(png_structp png, png_const_charp message)
{
    auto* reading = static_cast<Reading*>(png_get_error_ptr(png));
    const char* text = message != nullptr ? message : "undefined";
    send_libpng_line(*reading->messages, LIBPNG_ERROR, text);
    if (!reading->described) {
        if (png_get_io_state(png) == (PNG_IO_READING | PNG_IO_SIGNATURE)) {
            // libpng refuses the 8 bytes at once, and says more only when
            // they are the signature with its line ends changed by a
            // text-mode transfer.
            reading->failure->set(Status::PngError, "not a PNG: the first %zu bytes are not the PNG signature%s",
                                  PNG_SIGNATURE_BYTES,
                                  std::strstr(text, "ASCII") != nullptr ? " (line ends changed as in text)" : "");
        } else {
            reading->failure->set(Status::PngError, "%s", text);
        }
    }
    png_longjmp(png, 1);
}

void on_warning(png_structp png, png_const_charp message)
{
    auto* reading = static_cast<Reading*>(png_get_error_ptr(png));
    send_libpng_line(*reading->messages, LIBPNG_WARNING, message);
}

void skip_chunk_if_cut_short(Reading& reading, const png_byte* header)
{
    const int64_t declared = (int64_t{header[0]} << 24) | (int64_t{header[1]} << 16) |
                             (int64_t{header[2]} << 8) | int64_t{header[3]};
    if (reading.input_size < 0 || declared <= reading.input_size - reading.input_offset) return;
    const png_byte* type = header + 4;
    const auto* chunk = std::find_if(BUFFERED_CHUNKS.begin(), BUFFERED_CHUNKS.end(), [type](const BufferedChunk& c) {
        return std::equal(type, type + CHUNK_TYPE_BYTES, c.type.begin());
    });
    if (chunk == BUFFERED_CHUNKS.end()) return;
    // Before IHDR the handler refuses the chunk unread ("missing IHDR").
    if (png_get_image_width(reading.png, reading.info) == 0) return;
    const png_uint_32 cache_left = png_get_chunk_cache_max(reading.png);
    if (chunk->cached && cache_left != 0 && cache_left <= CHUNK_CACHE_ALMOST_FULL) return;
    png_set_keep_unknown_chunks(reading.png, PNG_HANDLE_CHUNK_NEVER, chunk->type.data(), 1);
}

void note_colour_chunk(Reading& reading, const png_byte* type)
{
    for (const ColourChunkType& chunk : COLOUR_CHUNK_TYPES) {
        if (std::equal(type, type + CHUNK_TYPE_BYTES, chunk.type.begin())) reading.colour_seen |= chunk.bit;
    }
}

// A chunk type as text: four letters, in the order the file has them.
std::array<char, CHUNK_TYPE_BYTES + 1> chunk_type_text(png_uint_32 type)
{
    std::array<char, CHUNK_TYPE_BYTES + 1> text{};
    for (std::size_t k = 0; k < CHUNK_TYPE_BYTES; ++k) {
        const auto letter = static_cast<unsigned char>(type >> (8 * (CHUNK_TYPE_BYTES - 1 - k)));
        text[k] = std::isalpha(letter) != 0 ? static_cast<char>(letter) : '?';
    }
    return text;
}

// The input ended before libpng had the bytes it asked for: says where, from
// what libpng was reading at the time. While it reads a chunk's length and
// type, the chunk libpng names is still the one before.
void describe_end_of_data(Reading& reading, std::size_t got)
{
    Failure& failure = *reading.failure;
    const long long total = reading.input_offset;
    const png_uint_32 state = png_get_io_state(reading.png);
    const png_uint_32 chunk = png_get_io_chunk_type(reading.png);
    const auto name = chunk_type_text(chunk);
    reading.described = true;
    if (total == 0) {
        failure.set(Status::PngError, "empty input");
        return;
    }
    if ((state & PNG_IO_SIGNATURE) != 0) {
        failure.set(Status::PngError, "not a PNG: only %lld bytes, fewer than the %zu of the PNG signature", total,
                    PNG_SIGNATURE_BYTES);
        return;
    }
    std::array<char, MESSAGE_BYTES> where{};
    const bool between_chunks = (state & PNG_IO_CHUNK_HDR) != 0;
    if (between_chunks && chunk == 0) {
        std::snprintf(where.data(), where.size(), "%s",
                      got == 0 ? "right after the PNG signature" : "inside the length and type of the first chunk");
    } else if (between_chunks && got == 0) {
        std::snprintf(where.data(), where.size(), "after the %s chunk, before IEND", name.data());
    } else if (between_chunks) {
        std::snprintf(where.data(), where.size(), "inside the length and type of the chunk after %s", name.data());
    } else if ((state & PNG_IO_CHUNK_CRC) != 0) {
        std::snprintf(where.data(), where.size(), "inside the CRC of %s", name.data());
    } else {
        std::snprintf(where.data(), where.size(), "inside %s", name.data());
    }
    failure.set(Status::PngError, "the data ends after %lld bytes, %s", total, where.data());
}

void read_from_input(png_structp png, png_bytep data, std::size_t length)
{
    auto* reading = static_cast<Reading*>(png_get_io_ptr(png));
    const PngInput& input = *reading->input;
    std::size_t got = 0;
    if (input.file != nullptr) {
        got = std::fread(data, 1, length, input.file);
    } else {
        const std::size_t offset = static_cast<std::size_t>(reading->input_offset);
        got = std::min(length, input.size - offset);
        if (got > 0) std::memcpy(data, input.data + offset, got);
    }
    reading->input_offset += static_cast<int64_t>(got);
    if (got != length) {
        describe_end_of_data(*reading, got);
        png_error(png, "Read Error");
    }
    if (length == CHUNK_HEADER_BYTES && png_get_io_state(png) == (PNG_IO_READING | PNG_IO_CHUNK_HDR)) {
        note_colour_chunk(*reading, data + CHUNK_HEADER_BYTES - CHUNK_TYPE_BYTES);
        skip_chunk_if_cut_short(*reading, data);
    }
}

// The colour chunks the file has, as libpng accepted them; values libpng
// derives from another chunk (gamma from sRGB, say) are left out.
Status keep_colour_chunks(Reading& reading)
{
    png_structp png = reading.png;
    png_infop info = reading.info;
    ColourChunks& colour = reading.picture->colour;
    const uint32_t seen = reading.colour_seen;
    png_fixed_point gamma = 0;
    if ((seen & SEEN_GAMA) != 0 && png_get_gAMA_fixed(png, info, &gamma) != 0) {
        colour.gama = true;
        colour.gamma = gamma;
    }
    std::array<png_fixed_point, 8> c{};
    if ((seen & SEEN_CHRM) != 0 &&
        png_get_cHRM_fixed(png, info, &c[0], &c[1], &c[2], &c[3], &c[4], &c[5], &c[6], &c[7]) != 0) {
        colour.chrm = true;
        std::copy(c.begin(), c.end(), colour.chromaticities.begin());
    }
    int intent = 0;
    if ((seen & SEEN_SRGB) != 0 && png_get_sRGB(png, info, &intent) != 0) {
        colour.srgb = true;
        colour.rendering_intent = intent;
    }
    png_charp name = nullptr;
    int compression = 0;
    png_bytep profile = nullptr;
    png_uint_32 profile_bytes = 0;
    if ((seen & SEEN_ICCP) != 0 && png_get_iCCP(png, info, &name, &compression, &profile, &profile_bytes) != 0 &&
        profile_bytes > 0 && profile_bytes <= MAX_ICC_PROFILE_BYTES) {
        colour.icc_profile.reset(static_cast<uint8_t*>(std::malloc(profile_bytes)));
        if (colour.icc_profile == nullptr)
            return reading.failure->set(Status::OutOfMemory, "no memory for an ICC profile of %u bytes",
                                        static_cast<unsigned>(profile_bytes));
        std::memcpy(colour.icc_profile.get(), profile, profile_bytes);
        colour.icc_bytes = profile_bytes;
        if (name != nullptr) std::snprintf(colour.icc_name.data(), colour.icc_name.size(), "%s", name);
    }
    png_uint_32 x = 0;
    png_uint_32 y = 0;
    int unit = 0;
    if ((seen & SEEN_PHYS) != 0 && png_get_pHYs(png, info, &x, &y, &unit) != 0) {
        colour.phys = true;
        colour.pixels_per_unit_x = x;
        colour.pixels_per_unit_y = y;
        colour.phys_unit = unit;
    }
    return Status::Ok;
}

void copy_palette(Reading& reading)
{
    std::array<uint8_t, PALETTE_BYTES>& palette = reading.picture->palette;
    png_colorp entries = nullptr;
    int entry_count = 0;
    if (png_get_PLTE(reading.png, reading.info, &entries, &entry_count) != 0) {
        int32_t copies = std::min(entry_count, reading.picture->header.num_palette);
        if (copies > MAX_COLOURS) copies = MAX_COLOURS;
        for (int32_t k = 0; k < copies; ++k) {
            palette[3 * k] = entries[k].red;
            palette[3 * k + 1] = entries[k].green;
            palette[3 * k + 2] = entries[k].blue;
        }
    } else {
        for (int32_t k = 0; k < MAX_COLOURS; ++k)
            palette[3 * k] = palette[3 * k + 1] = palette[3 * k + 2] = static_cast<uint8_t>(k);
    }
}

// Asks the caller's hook; false when it stops the reading.
bool hook_allows(Reading& reading, ReadStage stage)
{
    if (reading.hooks.check == nullptr) return true;
    reading.stopped = reading.hooks.check(reading.hooks.context, *reading.picture, stage);
    return reading.stopped == Status::Ok;
}

// Everything after the recovery point; a library error long-jumps out.
// Returns Ok, or the status a check stopped the reading with.
Status read_body(Reading& reading)
{
    png_structp png = reading.png;
    png_infop info = reading.info;
    DecodedPicture& picture = *reading.picture;
    if (reading.input->file != nullptr) {
        struct stat file_status;
        reading.input_size = fstat(fileno(reading.input->file), &file_status) == 0 && S_ISREG(file_status.st_mode)
                                 ? int64_t{file_status.st_size}
                                 : -1;
    } else {
        reading.input_size = static_cast<int64_t>(reading.input->size);
    }
    reading.input_offset = 0;
    png_set_read_fn(png, &reading, read_from_input);
    png_read_info(png, info);

    PngHeader& header = picture.header;
    header.bit_depth = png_get_bit_depth(png, info);
    header.color_type = png_get_color_type(png, info);
    header.height = static_cast<int32_t>(png_get_image_height(png, info));
    header.interlace_type = png_get_interlace_type(png, info);
    png_colorp entries = nullptr;
    int entry_count = 0;
    header.num_palette = png_get_PLTE(png, info, &entries, &entry_count) != 0 ? entry_count : 0;
    header.width = static_cast<int32_t>(png_get_image_width(png, info));
    if (reading.input->colour_chunks) {
        const Status kept = keep_colour_chunks(reading);
        if (kept != Status::Ok) return kept;
    }
    const bool truecolour = header.color_type == PNG_COLOR_TYPE_RGB || header.color_type == PNG_COLOR_TYPE_RGB_ALPHA;
    // Read as colour: a truecolour file, or with any_png every colour type,
    // made truecolour by libpng's expansions.
    const bool as_colour = truecolour || reading.input->any_png;
    const bool alpha_channel = (header.color_type & PNG_COLOR_MASK_ALPHA) != 0;
    const bool colour_key = png_get_valid(png, info, PNG_INFO_tRNS) != 0;
    const bool alpha_kept = as_colour && reading.input->keep_alpha && (alpha_channel || colour_key);
    picture.channels = alpha_kept ? RGBA_CHANNELS : as_colour ? RGB_CHANNELS : 1;
    if (!hook_allows(reading, ReadStage::Header)) return reading.stopped;

    // Every pixel must arrive as exactly `channels` bytes: 16-bit samples keep
    // their high byte, alpha goes (unless kept), sub-byte samples get a byte each.
    if (as_colour) png_set_bgr(png);
    if (as_colour && !truecolour) {
        // Palette entries become their colours (and a tRNS chunk their
        // alpha, dropped below unless kept); grey of 1, 2 or 4 bits is
        // scaled to 8 and repeated in red, green and blue.
        if (header.color_type == PNG_COLOR_TYPE_PALETTE) {
            png_set_palette_to_rgb(png);
        } else {
            if (header.bit_depth < 8) png_set_expand_gray_1_2_4_to_8(png);
            png_set_gray_to_rgb(png);
        }
    }
    if (alpha_kept) {
        // A colour key becomes alpha 0 for the key colour and 255 for every
        // other pixel; a palette's tRNS gives each entry its own alpha.
        if (!alpha_channel) png_set_tRNS_to_alpha(png);
    } else if (alpha_channel || (as_colour && !truecolour && colour_key)) {
        png_set_strip_alpha(png);
    }
    if (header.bit_depth == 16) png_set_strip_16(png);
    if (header.bit_depth < 8 && !as_colour) png_set_packing(png);
    if (header.interlace_type != PNG_INTERLACE_NONE) png_set_interlace_handling(png);
    png_read_update_info(png, info);
    if (!as_colour) copy_palette(reading);
    if (!hook_allows(reading, ReadStage::Transformed)) return reading.stopped;

    const int64_t row_bytes = int64_t{header.width} * picture.channels;
    const int64_t bytes = int64_t{header.height} * row_bytes;   // cannot overflow in 64 bits
    if (bytes > MAX_PICTURE_BYTES) {
        return reading.failure->set(Status::PictureTooLarge, "%dx%d pixels: more than %lld bytes", header.width,
                                    header.height, static_cast<long long>(MAX_PICTURE_BYTES));
    }
    picture.pixels.reset(static_cast<uint8_t*>(big_malloc(static_cast<std::size_t>(bytes))));
    if (picture.pixels == nullptr)
        return reading.failure->set(Status::OutOfMemory, "no memory for %lld bytes of pixels", static_cast<long long>(bytes));
    if (!hook_allows(reading, ReadStage::Rows)) return reading.stopped;

    // The transforms above guarantee this; never let the library write past a row.
    if (static_cast<int64_t>(png_get_rowbytes(png, info)) != row_bytes)
        return reading.failure->set(Status::PngError, "unexpected row size");

    // As png_read_image does it, without a table of row pointers: every
    // pass over every row.
    const int passes = png_set_interlace_handling(png);
    uint8_t* const rows = picture.pixels.get();
    for (int pass = 0; pass < passes; ++pass) {
        for (int32_t k = 0; k < header.height; ++k) png_read_row(png, rows + k * row_bytes, nullptr);
    }
    png_read_end(png, nullptr);
    return Status::Ok;
}

}  // namespace

Status read_png(const PngInput& input, ReadHooks hooks, const MessageSink& messages, DecodedPicture& picture,
                Failure& failure)
{
    Reading reading{};
    reading.input = &input;
    reading.messages = &messages;
    reading.failure = &failure;
    reading.picture = &picture;
    reading.hooks = hooks;
    reading.png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &reading, on_error, on_warning);
    if (reading.png == nullptr) return failure.set(Status::OutOfMemory, "no memory for libpng's read state");
    reading.info = png_create_info_struct(reading.png);
    if (reading.info == nullptr) {
        png_destroy_read_struct(&reading.png, nullptr, nullptr);
        return failure.set(Status::OutOfMemory, "no memory for libpng's read state");
    }
    if (setjmp(png_jmpbuf(reading.png)) != 0) {   // libpng refused the data
        png_destroy_read_struct(&reading.png, &reading.info, nullptr);
        picture.pixels.reset();
        return Status::PngError;
    }
    const Status status = read_body(reading);
    png_destroy_read_struct(&reading.png, &reading.info, nullptr);
    if (status != Status::Ok) picture.pixels.reset();
    return status;
}
