// PNG writer: the paletted picture through libpng, to a file created
// without ever touching an existing one, or to memory. At effort 0 libpng
// encodes the rows with its defaults as they come. Above it the image data
// is made here, for size: the rows packed to the fewest bits a pixel that
// hold the palette, filtered, and deflated by libdeflate into a zlib
// stream, which libpng then writes as IDAT chunks between the header
// chunks it writes and IEND.
#include <libdeflate.h>
#include <png.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <system_error>
#include <thread>

#include <fcntl.h>
#include <unistd.h>

#include "common/big_memory.hpp"
#include "libpng_lines.hpp"
#include "pngio.hpp"

namespace {

constexpr int32_t OUTPUT_BIT_DEPTH = 8;
constexpr char LIBPNG_WRITE_ERROR[] = "Write Error";   // libpng's words for a failed fwrite
constexpr std::size_t FIRST_CAPACITY = 64 * 1024;   // memory output grows from here, doubling
constexpr std::size_t IDAT_CHUNK_BYTES = std::size_t{1} << 20;   // image data per IDAT chunk, at most
constexpr std::array<png_byte, 5> IDAT_TYPE = {'I', 'D', 'A', 'T', 0};
constexpr std::array<png_byte, 5> IEND_TYPE = {'I', 'E', 'N', 'D', 0};
constexpr int32_t BITS_PER_BYTE = 8;
constexpr int QUICK_LEVEL = 6;   // libdeflate's level for comparing two ways of filtering
// Of larger pictures, the comparison deflates bands of rows spread over the
// picture, about this many bytes of them.
constexpr std::size_t TRIAL_BYTES = std::size_t{128} << 10;
constexpr std::size_t TRIAL_BAND_ROWS = 16;
// Image data of this many bytes or more is deflated as two halves, which
// two threads can make at once (deflate_halves); always, so that the bytes
// never depend on the threads.
constexpr std::size_t HALVES_FROM = std::size_t{1} << 16;
constexpr char DEFAULT_ICC_NAME[] = "ICC profile";   // for a profile that came without a name

// The row filters of PNG, by their type byte.
enum RowFilter : uint8_t { FILTER_NONE = 0, FILTER_SUB, FILTER_UP, FILTER_AVERAGE, FILTER_PAETH, FILTER_COUNT };

// The image data made at an effort above 0: a zlib stream of the filtered
// rows, for the bit depth it was made for.
struct ImageData {
    std::unique_ptr<uint8_t[], FreeRelease> bytes;
    std::size_t size = 0;
    int32_t bit_depth = OUTPUT_BIT_DEPTH;
};

// The fewest bits a pixel that hold every index.
int32_t bits_for(int32_t entries)
{
    if (entries <= 2) return 1;
    if (entries <= 4) return 2;
    if (entries <= 16) return 4;
    return OUTPUT_BIT_DEPTH;
}

std::size_t packed_row_bytes(int32_t width, int32_t bits)
{
    return (static_cast<std::size_t>(width) * static_cast<std::size_t>(bits) + BITS_PER_BYTE - 1) / BITS_PER_BYTE;
}

// One row of indices at `bits` a pixel, leftmost pixel in the high bits.
void pack_row(const uint8_t* indices, int32_t width, int32_t bits, uint8_t* packed)
{
    if (bits == OUTPUT_BIT_DEPTH) {
        std::memcpy(packed, indices, static_cast<std::size_t>(width));
        return;
    }
    const int32_t per_byte = BITS_PER_BYTE / bits;
    std::memset(packed, 0, packed_row_bytes(width, bits));
    for (int32_t x = 0; x < width; ++x) {
        const int32_t shift = BITS_PER_BYTE - bits * (x % per_byte + 1);
        packed[x / per_byte] = static_cast<uint8_t>(packed[x / per_byte] | (indices[x] << shift));
    }
}

uint8_t paeth(int32_t left, int32_t up, int32_t up_left)
{
    const int32_t estimate = left + up - up_left;
    const int32_t to_left = std::abs(estimate - left);
    const int32_t to_up = std::abs(estimate - up);
    const int32_t to_up_left = std::abs(estimate - up_left);
    if (to_left <= to_up && to_left <= to_up_left) return static_cast<uint8_t>(left);
    if (to_up <= to_up_left) return static_cast<uint8_t>(up);
    return static_cast<uint8_t>(up_left);
}

// One packed row under one filter (a pixel is one byte at 8 bits; below,
// the byte to the left stands in for it, as PNG filters whole bytes).
void filter_row(RowFilter filter, const uint8_t* row, const uint8_t* above, std::size_t bytes, uint8_t* out)
{
    for (std::size_t k = 0; k < bytes; ++k) {
        const int32_t left = k > 0 ? row[k - 1] : 0;
        const int32_t up = above[k];
        const int32_t up_left = k > 0 ? above[k - 1] : 0;
        int32_t predicted = 0;
        switch (filter) {
        case FILTER_SUB: predicted = left; break;
        case FILTER_UP: predicted = up; break;
        case FILTER_AVERAGE: predicted = (left + up) / 2; break;
        case FILTER_PAETH: predicted = paeth(left, up, up_left); break;
        default: break;
        }
        out[k] = static_cast<uint8_t>(row[k] - predicted);
    }
}

// The usual guess of the filter that deflates best: the least sum of the
// filtered bytes taken as signed.
uint64_t filtered_cost(const uint8_t* filtered, std::size_t bytes)
{
    uint64_t cost = 0;
    for (std::size_t k = 0; k < bytes; ++k) cost += static_cast<uint64_t>(std::abs(static_cast<int8_t>(filtered[k])));
    return cost;
}

// Rows as PNG stores them, filter byte first, from packed rows: all
// without a filter, or each under the filter guessed best for it.
void filter_rows(const uint8_t* packed, int32_t height, std::size_t row_bytes, bool adaptive, uint8_t* out,
                 uint8_t* trial, const uint8_t* zero_row)
{
    for (int32_t y = 0; y < height; ++y) {
        const uint8_t* row = packed + static_cast<std::size_t>(y) * row_bytes;
        const uint8_t* above = y > 0 ? row - row_bytes : zero_row;
        uint8_t* line = out + static_cast<std::size_t>(y) * (row_bytes + 1);
        line[0] = FILTER_NONE;
        std::memcpy(line + 1, row, row_bytes);
        if (!adaptive) continue;
        uint64_t best = filtered_cost(row, row_bytes);
        for (uint8_t f = FILTER_SUB; f < FILTER_COUNT; ++f) {
            filter_row(static_cast<RowFilter>(f), row, above, row_bytes, trial);
            const uint64_t cost = filtered_cost(trial, row_bytes);
            if (cost < best) {
                best = cost;
                line[0] = f;
                std::memcpy(line + 1, trial, row_bytes);
            }
        }
    }
}

struct CompressorRelease {
    void operator()(libdeflate_compressor* compressor) const { libdeflate_free_compressor(compressor); }
};
using Compressor = std::unique_ptr<libdeflate_compressor, CompressorRelease>;

// `size` bytes at `data` compressed into a block of their own in `out`,
// as a zlib stream or as raw deflate data; gives their size, 0 when they
// did not fit the bound, and leaves `out` empty when there is no memory.
enum class Wrapping { Zlib, Raw };
std::size_t compress_block(libdeflate_compressor* compressor, Wrapping wrapping, const uint8_t* data, std::size_t size,
                           std::unique_ptr<uint8_t[], FreeRelease>& out)
{
    const bool zlib = wrapping == Wrapping::Zlib;
    const std::size_t bound = zlib ? libdeflate_zlib_compress_bound(compressor, size)
                                   : libdeflate_deflate_compress_bound(compressor, size);
    out.reset(static_cast<uint8_t*>(big_malloc(bound)));
    if (out == nullptr) return 0;
    return zlib ? libdeflate_zlib_compress(compressor, data, size, out.get(), bound)
                : libdeflate_deflate_compress(compressor, data, size, out.get(), bound);
}

// A zlib stream of `size` bytes at `data`, in `out`.
Status deflate_rows(libdeflate_compressor* compressor, const uint8_t* data, std::size_t size, ImageData& out,
                    Failure& failure)
{
    out.size = compress_block(compressor, Wrapping::Zlib, data, size, out.bytes);
    if (out.bytes == nullptr) return failure.set(Status::OutOfMemory, "no memory for %zu bytes of image data", size);
    if (out.size == 0) return failure.set(Status::PngError, "libdeflate: the image data did not fit its bound");
    return Status::Ok;
}

// Raw deflate data of one half of the image data.
struct DeflatedHalf {
    std::unique_ptr<uint8_t[], FreeRelease> bytes;
    std::size_t size = 0;
};

bool deflate_half(libdeflate_compressor* compressor, const uint8_t* data, std::size_t size, DeflatedHalf& out)
{
    out.size = compress_block(compressor, Wrapping::Raw, data, size, out.bytes);
    return out.size > 0;
}

// Where the last block of a whole raw deflate stream starts and where its
// data ends, in bits from the start (deflate fills each byte from its
// lowest bit). zlib's inflate stops at each block boundary when asked and
// tells how many bits of the last byte it took are left, and whether the
// block before was the last. Z_OK; Z_MEM_ERROR when zlib has no memory for
// its window; Z_DATA_ERROR when the stream does not end where zlib expects.
int find_last_block(const uint8_t* deflated, std::size_t size, uint64_t& last_start, uint64_t& end)
{
    z_stream stream{};
    const int started = inflateInit2(&stream, -MAX_WBITS);
    if (started != Z_OK) return started == Z_MEM_ERROR ? Z_MEM_ERROR : Z_DATA_ERROR;
    std::array<uint8_t, 1 << 15> sink;
    stream.next_in = const_cast<Bytef*>(deflated);
    stream.avail_in = static_cast<uInt>(size);
    uint64_t boundary = 0;   // the first block starts at bit 0
    bool ended = false;
    int result = Z_OK;
    while (result == Z_OK) {
        stream.next_out = sink.data();
        stream.avail_out = static_cast<uInt>(sink.size());
        result = inflate(&stream, Z_BLOCK);
        const uint64_t at = uint64_t{stream.total_in} * BITS_PER_BYTE - static_cast<uint64_t>(stream.data_type & 7);
        // At a boundary (128) after a block not marked last (64) the next
        // one starts; after the last one, the stream's data ends (the
        // stream's end that follows is rounded up to a byte).
        if (result == Z_OK && (stream.data_type & (128 | 64)) == 128) boundary = at;
        if (result == Z_OK && (stream.data_type & (128 | 64)) == (128 | 64)) {
            end = at;
            ended = true;
        }
    }
    last_start = boundary;
    const bool whole = result == Z_STREAM_END && stream.avail_in == 0 && ended && end > last_start;
    inflateEnd(&stream);
    if (result == Z_MEM_ERROR) return Z_MEM_ERROR;
    return whole ? Z_OK : Z_DATA_ERROR;
}

constexpr std::array<uint8_t, 2> ZLIB_HEADER = {0x78, 0xda};   // deflate, 32 KiB window, best compression
constexpr std::array<uint8_t, 4> EMPTY_STORED_LENGTHS = {0x00, 0x00, 0xff, 0xff};   // LEN 0, NLEN

// A zlib stream of `size` bytes at `data` made of two halves, split at a
// row, each deflated on its own (the second on a helper thread when
// `helper` is set and a thread starts): the first half's blocks, its last
// one no longer marked last, then an empty stored block that ends on a
// byte boundary, then the second half's blocks as they are. The same bytes
// whether one thread or two made them.
Status deflate_halves(libdeflate_compressor* compressor, int32_t level, bool helper, const uint8_t* data,
                      std::size_t size, std::size_t row_bytes, ImageData& out, Failure& failure)
{
    const std::size_t rows = size / row_bytes;
    const std::size_t first_size = rows / 2 * row_bytes;
    std::array<DeflatedHalf, 2> halves;
    bool second_made = false;
    std::thread thread;
    Compressor second_compressor;
    if (helper) {
        second_compressor.reset(libdeflate_alloc_compressor(level));
        if (second_compressor != nullptr) {
            try {
                thread = std::thread([&] {
                    second_made = deflate_half(second_compressor.get(), data + first_size, size - first_size, halves[1]);
                });
            } catch (const std::system_error&) {
            }
        }
    }
    const bool first_made = deflate_half(compressor, data, first_size, halves[0]);
    if (thread.joinable()) {
        thread.join();
    } else {
        second_made = deflate_half(compressor, data + first_size, size - first_size, halves[1]);
    }
    if (!first_made || !second_made)
        return failure.set(Status::OutOfMemory, "no memory for %zu bytes of image data", 2 * size);
    uint64_t last_start = 0;
    uint64_t end = 0;
    const int found = find_last_block(halves[0].bytes.get(), halves[0].size, last_start, end);
    if (found == Z_MEM_ERROR) return failure.set(Status::OutOfMemory, "no memory for zlib's inflate window");
    if (found != Z_OK)
        return failure.set(Status::PngError, "libdeflate: the first half of the image data does not inflate");
    // The empty stored block: three zero bits (not last, stored), then
    // the rest of the byte, then its lengths.
    const std::size_t first_bytes = static_cast<std::size_t>((end + 3 + BITS_PER_BYTE - 1) / BITS_PER_BYTE);
    const std::size_t total =
        ZLIB_HEADER.size() + first_bytes + EMPTY_STORED_LENGTHS.size() + halves[1].size + sizeof(uint32_t);
    out.bytes.reset(static_cast<uint8_t*>(big_calloc(total, 1)));
    if (out.bytes == nullptr) return failure.set(Status::OutOfMemory, "no memory for %zu bytes of image data", total);
    uint8_t* at = out.bytes.get();
    at = std::copy(ZLIB_HEADER.begin(), ZLIB_HEADER.end(), at);
    std::memcpy(at, halves[0].bytes.get(), std::min(halves[0].size, first_bytes));
    at[last_start / BITS_PER_BYTE] = static_cast<uint8_t>(at[last_start / BITS_PER_BYTE] & ~(1U << (last_start % BITS_PER_BYTE)));
    // Whatever follows the end in its last byte is zero: the new block's
    // header and padding.
    at[end / BITS_PER_BYTE] = static_cast<uint8_t>(at[end / BITS_PER_BYTE] & ((1U << (end % BITS_PER_BYTE)) - 1));
    at += first_bytes;
    at = std::copy(EMPTY_STORED_LENGTHS.begin(), EMPTY_STORED_LENGTHS.end(), at);
    at = std::copy(halves[1].bytes.get(), halves[1].bytes.get() + halves[1].size, at);
    const uint32_t check = libdeflate_adler32(1, data, size);
    for (int32_t shift = 24; shift >= 0; shift -= BITS_PER_BYTE) *at++ = static_cast<uint8_t>(check >> shift);
    out.size = total;
    return Status::Ok;
}

// Every how many bands of TRIAL_BAND_ROWS rows one goes into the quick
// trial of the filters: enough that the trial deflates about TRIAL_BYTES.
std::size_t trial_step(std::size_t stored_bytes, std::size_t line_bytes)
{
    const std::size_t band_bytes = TRIAL_BAND_ROWS * line_bytes;
    return std::max<std::size_t>(1, stored_bytes / std::max(TRIAL_BYTES, band_bytes));
}

// The size of the rows unfiltered or each under its guessed best filter
// (all of them written to `stored`), deflated at the quick level: of a
// large picture, only one band of rows in every trial_step; 0 when out of
// memory.
std::size_t quick_size(const uint8_t* packed, int32_t height, std::size_t row_bytes, bool filtered, uint8_t* stored,
                       uint8_t* trial, const uint8_t* zero_row)
{
    filter_rows(packed, height, row_bytes, filtered, stored, trial, zero_row);
    const Compressor quick(libdeflate_alloc_compressor(QUICK_LEVEL));
    if (quick == nullptr) return 0;
    const std::size_t line_bytes = row_bytes + 1;
    const std::size_t size = static_cast<std::size_t>(height) * line_bytes;
    const std::size_t step = trial_step(size, line_bytes);
    std::unique_ptr<uint8_t[], FreeRelease> bands;
    const uint8_t* tried = stored;
    std::size_t tried_size = size;
    if (step > 1) {
        bands.reset(static_cast<uint8_t*>(big_malloc(size / step + TRIAL_BAND_ROWS * line_bytes)));
        if (bands == nullptr) return 0;
        tried_size = 0;
        const std::size_t band_bytes = TRIAL_BAND_ROWS * line_bytes;
        for (std::size_t from = 0; from < size; from += step * band_bytes) {
            const std::size_t length = std::min(band_bytes, size - from);
            std::memcpy(bands.get() + tried_size, stored + from, length);
            tried_size += length;
        }
        tried = bands.get();
    }
    std::unique_ptr<uint8_t[], FreeRelease> out;
    return compress_block(quick.get(), Wrapping::Zlib, tried, tried_size, out);
}

// The stored rows deflated at the effort's level: in two halves when large.
Status finish_image_data(libdeflate_compressor* compressor, int32_t effort, bool second_thread, const uint8_t* rows,
                         std::size_t stored_bytes, std::size_t row_bytes, int32_t height, ImageData& data,
                         Failure& failure)
{
    if (stored_bytes >= HALVES_FROM && height >= 2)
        return deflate_halves(compressor, DEFLATE_LEVELS[static_cast<std::size_t>(effort)], second_thread, rows,
                              stored_bytes, row_bytes + 1, data, failure);
    return deflate_rows(compressor, rows, stored_bytes, data, failure);
}

// The image data at an effort above 0, once every row is final: packed to
// the fewest bits, deflated at the effort's level. At 8 bits, the rows left
// unfiltered (best for most paletted pictures) and each row under its
// guessed best filter are both deflated at a quick level first (at once,
// given a second thread), and only the smaller of the two at the effort's.
Status make_image_data(const PalettedPicture& picture, RowSource rows, int32_t effort, bool second_thread,
                       ImageData& data, Failure& failure)
{
    data.bit_depth = bits_for(picture.entries);
    const std::size_t row_bytes = packed_row_bytes(picture.width, data.bit_depth);
    const auto height = static_cast<std::size_t>(picture.height);
    const std::size_t stored_bytes = height * (row_bytes + 1);
    std::unique_ptr<uint8_t[], FreeRelease> packed(static_cast<uint8_t*>(big_malloc(height * row_bytes)));
    std::unique_ptr<uint8_t[], FreeRelease> stored(static_cast<uint8_t*>(big_malloc(stored_bytes)));
    std::unique_ptr<uint8_t[], FreeRelease> scratch(static_cast<uint8_t*>(std::calloc(2, row_bytes)));
    Compressor compressor(libdeflate_alloc_compressor(DEFLATE_LEVELS[static_cast<std::size_t>(effort)]));
    if (packed == nullptr || stored == nullptr || scratch == nullptr || compressor == nullptr)
        return failure.set(Status::OutOfMemory, "no memory for %zu bytes of filtered rows", 2 * stored_bytes);
    const auto width = static_cast<std::size_t>(picture.width);
    for (int32_t y = 0; y < picture.height; ++y) {
        if (rows.wait_for_rows != nullptr && !rows.wait_for_rows(rows.context, y + 1))
            return failure.set(Status::Aborted, "stopped by the progress callback");
        pack_row(picture.indices + static_cast<std::size_t>(y) * width, picture.width, data.bit_depth,
                 packed.get() + static_cast<std::size_t>(y) * row_bytes);
    }
    uint8_t* const trial = scratch.get();
    const uint8_t* const zero_row = scratch.get() + row_bytes;
    const uint8_t* rows_data = stored.get();
    if (data.bit_depth == OUTPUT_BIT_DEPTH) {
        // The rows unfiltered here and under their guessed filters on a
        // second thread, when there is one, in rows of its own.
        std::unique_ptr<uint8_t[], FreeRelease> second_stored;
        std::unique_ptr<uint8_t[], FreeRelease> second_trial;
        std::size_t filtered_size = 0;
        std::thread thread;
        if (second_thread) {
            second_stored.reset(static_cast<uint8_t*>(big_malloc(stored_bytes)));
            second_trial.reset(static_cast<uint8_t*>(std::malloc(row_bytes)));
            if (second_stored != nullptr && second_trial != nullptr) {
                try {
                    thread = std::thread([&] {
                        filtered_size = quick_size(packed.get(), picture.height, row_bytes, true, second_stored.get(),
                                                   second_trial.get(), zero_row);
                    });
                } catch (const std::system_error&) {
                }
            }
        }
        const std::size_t plain_size =
            quick_size(packed.get(), picture.height, row_bytes, false, stored.get(), trial, zero_row);
        const bool beside = thread.joinable();
        if (beside) {
            thread.join();
        } else {
            filtered_size = quick_size(packed.get(), picture.height, row_bytes, true, stored.get(), trial, zero_row);
        }
        if (plain_size == 0 || filtered_size == 0) return failure.set(Status::OutOfMemory, "no memory for a compressor");
        const bool adaptive = filtered_size < plain_size;
        if (beside) {
            if (adaptive) rows_data = second_stored.get();
            // Kept to the end: the rows chosen may be these.
            return finish_image_data(compressor.get(), effort, second_thread, rows_data, stored_bytes, row_bytes,
                                     picture.height, data, failure);
        }
        if (!adaptive) filter_rows(packed.get(), picture.height, row_bytes, false, stored.get(), trial, zero_row);
    } else {
        filter_rows(packed.get(), picture.height, row_bytes, false, stored.get(), trial, zero_row);
    }
    return finish_image_data(compressor.get(), effort, second_thread, rows_data, stored_bytes, row_bytes, picture.height,
                             data, failure);
}

// The colour chunks for libpng to write before the image data. One that
// libpng finds wrong or at odds with another is left out with a warning,
// as when it reads one.
void set_colour_chunks(png_structp png, png_infop info, const ColourChunks& colour)
{
    png_set_benign_errors(png, 1);
    if (colour.gama) png_set_gAMA_fixed(png, info, colour.gamma);
    if (colour.chrm) {
        const auto& c = colour.chromaticities;
        png_set_cHRM_fixed(png, info, c[0], c[1], c[2], c[3], c[4], c[5], c[6], c[7]);
    }
    if (colour.srgb) png_set_sRGB(png, info, colour.rendering_intent);
    if (colour.icc_profile != nullptr) {
        png_set_iCCP(png, info, colour.icc_name[0] == '\0' ? DEFAULT_ICC_NAME : colour.icc_name.data(),
                     PNG_COMPRESSION_TYPE_BASE, colour.icc_profile.get(), colour.icc_bytes);
    }
    if (colour.phys)
        png_set_pHYs(png, info, colour.pixels_per_unit_x, colour.pixels_per_unit_y, colour.phys_unit);
    // An ICC profile libpng knows as sRGB's (or an sRGB chunk) makes it
    // derive a gamma and chromaticities and write them as chunks of their
    // own; only the chunks the input had are written.
    png_uint_32 derived = 0;
    if (!colour.gama) derived |= PNG_INFO_gAMA;
    if (!colour.chrm) derived |= PNG_INFO_cHRM;
    if (derived != 0) png_set_invalid(png, info, static_cast<int>(derived));
}

// One write: plain data only, as it lives across libpng's long jump.
struct Writing {
    png_structp png;
    png_infop info;
    const MessageSink* messages;
    Failure* failure;
    MemoryOutput* memory;
    std::FILE* file;
    std::array<png_color, MAX_COLOURS> palette;
};

void on_error(png_structp png, png_const_charp message)
{
    const int system_error = errno;   // what a failed write of libpng's left, before anything else runs
    auto* writing = static_cast<Writing*>(png_get_error_ptr(png));
    send_libpng_line(*writing->messages, LIBPNG_ERROR, message);
    // A failure already recorded (a memory shortage of the output) says
    // more. libpng's own file writes fail with "Write Error" when the system
    // refuses the bytes (a full disk, a size limit): that is the system's
    // failure, told in its words. Anything else is a codec failure.
    if (writing->failure->status == Status::Ok) {
        if (writing->file != nullptr && message != nullptr && std::strcmp(message, LIBPNG_WRITE_ERROR) == 0 &&
            system_error != 0) {
            writing->failure->system_error = system_error;
            writing->failure->set(Status::IoError, "%s", std::strerror(system_error));
        } else {
            writing->failure->set(Status::PngError, "libpng: %s", message != nullptr ? message : "undefined");
        }
    }
    png_longjmp(png, 1);
}

void on_warning(png_structp png, png_const_charp message)
{
    auto* writing = static_cast<Writing*>(png_get_error_ptr(png));
    send_libpng_line(*writing->messages, LIBPNG_WARNING, message);
}

void write_to_memory(png_structp png, png_bytep data, std::size_t length)
{
    auto* writing = static_cast<Writing*>(png_get_io_ptr(png));
    MemoryOutput& out = *writing->memory;
    if (length > out.capacity - out.size) {
        std::size_t capacity = out.capacity == 0 ? FIRST_CAPACITY : out.capacity;
        while (capacity - out.size < length) capacity *= 2;
        void* grown = std::realloc(out.data, capacity);
        if (grown == nullptr) {
            writing->failure->set(Status::OutOfMemory, "no memory for %zu bytes of output", out.size + length);
            png_error(png, "Write Error");
        }
        out.data = static_cast<uint8_t*>(grown);
        out.capacity = capacity;
    }
    std::memcpy(out.data + out.size, data, length);
    out.size += length;
}

void flush_memory(png_structp) {}

// Everything after the recovery point; a library error long-jumps out.
Status write_body(Writing& writing, const PngOutput& output, const PalettedPicture& picture, RowSource rows,
                  const uint8_t* image_data, std::size_t image_bytes, int32_t bit_depth)
{
    png_structp png = writing.png;
    if (output.file != nullptr) {
        png_init_io(png, output.file);
    } else {
        png_set_write_fn(png, &writing, write_to_memory, flush_memory);
    }
    for (int32_t k = 0; k < MAX_COLOURS; ++k) {
        writing.palette[k].red = picture.palette[3 * k];
        writing.palette[k].green = picture.palette[3 * k + 1];
        writing.palette[k].blue = picture.palette[3 * k + 2];
    }
    png_set_IHDR(png, writing.info, static_cast<png_uint_32>(picture.width),
                 static_cast<png_uint_32>(picture.height), bit_depth, PNG_COLOR_TYPE_PALETTE,
                 PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_set_PLTE(png, writing.info, writing.palette.data(), picture.entries);
    if (picture.translucent > 0) png_set_tRNS(png, writing.info, picture.alpha, picture.translucent, nullptr);
    if (picture.colour != nullptr) set_colour_chunks(png, writing.info, *picture.colour);
    png_write_info(png, writing.info);
    if (image_data != nullptr) {
        for (std::size_t at = 0; at < image_bytes; at += IDAT_CHUNK_BYTES)
            png_write_chunk(png, IDAT_TYPE.data(), image_data + at, std::min(IDAT_CHUNK_BYTES, image_bytes - at));
        png_write_chunk(png, IEND_TYPE.data(), nullptr, 0);
        return Status::Ok;
    }

    const int passes = png_set_interlace_handling(png);
    const std::size_t row_bytes = static_cast<std::size_t>(picture.width);
    for (int pass = 0; pass < passes; ++pass) {
        for (int32_t k = 0; k < picture.height; ++k) {
            if (rows.wait_for_rows != nullptr && !rows.wait_for_rows(rows.context, k + 1))
                return writing.failure->set(Status::Aborted, "stopped by the progress callback");
            png_write_row(png, picture.indices + k * row_bytes);
        }
    }
    png_write_end(png, nullptr);
    return Status::Ok;
}

}  // namespace

int64_t tight_writing_bytes(int32_t width, int32_t height, int32_t effort)
{
    if (effort == 0) return 0;
    // The packed rows, the stored rows and two deflated streams at most
    // about their size each, and libdeflate's two compressors (measured in
    // libdeflate 1.14: 9009543 bytes at levels 10 to 12, 668295 at 6).
    constexpr int64_t COPIES = 4;
    constexpr int64_t COMPRESSOR_BYTES = int64_t{10} << 20;
    return COPIES * (int64_t{width} + 1) * height + COMPRESSOR_BYTES;
}

int64_t second_writing_bytes(int32_t width, int32_t height)
{
    constexpr int64_t COMPRESSOR_BYTES = int64_t{10} << 20;
    constexpr int64_t COPIES = 2;   // the filtered rows and their quick trial's stream
    return COPIES * (int64_t{width} + 1) * height + COMPRESSOR_BYTES;
}

namespace {

// The image data made here is written as it is (null: libpng encodes the
// rows). Only plain data lives in this frame, the one of libpng's long
// jump; kept out of line so that no caller's owning records join it (a
// WebAssembly build allows no cleanup beside setjmp in one function).
[[gnu::noinline]] Status encode(const PngOutput& output, const PalettedPicture& picture, RowSource rows,
                                const MessageSink& messages, Failure& failure, const uint8_t* image_data,
                                std::size_t image_bytes, int32_t bit_depth)
{
    Writing writing{};
    writing.messages = &messages;
    writing.failure = &failure;
    writing.memory = output.memory;
    writing.file = output.file;
    writing.png = png_create_write_struct(PNG_LIBPNG_VER_STRING, &writing, on_error, on_warning);
    if (writing.png == nullptr) return failure.set(Status::OutOfMemory, "no memory for libpng's write state");
    writing.info = png_create_info_struct(writing.png);
    if (writing.info == nullptr) {
        png_destroy_write_struct(&writing.png, nullptr);
        return failure.set(Status::OutOfMemory, "no memory for libpng's write state");
    }
    if (setjmp(png_jmpbuf(writing.png)) != 0) {
        png_destroy_write_struct(&writing.png, &writing.info);
        return failure.status;
    }
    errno = 0;   // so that a failed write's error is its own
    const Status status = write_body(writing, output, picture, rows, image_data, image_bytes, bit_depth);
    png_destroy_write_struct(&writing.png, &writing.info);
    if (status != Status::Ok) return status;
    // Data still buffered must reach the file too: a full disk shows up here.
    if (output.file != nullptr && std::fflush(output.file) != 0) {
        failure.system_error = errno;
        return failure.set(Status::IoError, "%s", std::strerror(errno));
    }
    return Status::Ok;
}

}  // namespace

Status write_png(const PngOutput& output, const PalettedPicture& picture, RowSource rows,
                 const MessageSink& messages, Failure& failure)
{
    // The image data of an effort above 0 is made before libpng's recovery
    // point: what it owns does not live across the long jump.
    ImageData data;
    if (output.effort > 0) {
        const Status made = make_image_data(picture, rows, output.effort, output.second_thread, data, failure);
        if (made != Status::Ok) return made;
    }
    return encode(output, picture, rows, messages, failure, data.bytes.get(), data.size, data.bit_depth);
}

Status OutputFile::create(const char* name, Failure& failure)
{
    discard();
    // Any directory entry of the name makes it taken, a dangling link
    // included; created exclusively, so a file that appears after the probe
    // is taken too.
    struct stat entry;
    if (lstat(name, &entry) == 0) return failure.set(Status::OutputExists, "%s: the name is taken", name);
    const int descriptor = open(name, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (descriptor < 0) {
        const int error = errno;
        if (error == EEXIST) return failure.set(Status::OutputExists, "%s: the name is taken", name);
        failure.system_error = error;
        return failure.set(Status::IoError, "%s: %s", name, std::strerror(error));
    }
    name_ = name;
    created_ = fstat(descriptor, &identity_) == 0;
    stream_ = fdopen(descriptor, "wb");
    if (stream_ == nullptr) {
        const int error = errno;
        close(descriptor);
        discard();
        failure.system_error = error;
        return failure.set(Status::IoError, "%s: %s", name, std::strerror(error));
    }
    return Status::Ok;
}

Status OutputFile::keep(Failure& failure)
{
    std::FILE* stream = stream_;
    stream_ = nullptr;
    if (stream != nullptr && std::fclose(stream) != 0) {
        const int error = errno;
        discard();
        failure.system_error = error;
        return failure.set(Status::IoError, "%s: %s", name_.c_str(), std::strerror(error));
    }
    created_ = false;
    return Status::Ok;
}

void OutputFile::discard()
{
    if (stream_ != nullptr) std::fclose(stream_);   // its own error no longer matters
    stream_ = nullptr;
    // A partly written file under a result name would pass for a result;
    // only the very file created here goes.
    struct stat named;
    if (created_ && lstat(name_.c_str(), &named) == 0 && named.st_dev == identity_.st_dev &&
        named.st_ino == identity_.st_ino)
        unlink(name_.c_str());
    created_ = false;
}
