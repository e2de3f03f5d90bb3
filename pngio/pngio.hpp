// Reading a PNG into a truecolour picture and writing a paletted one,
// through libpng with error and warning handlers of our own: nothing is
// printed, libpng's lines go to the caller's MessageSink, and every failure
// comes back as a Status with its detail. All state of a read or a write
// lives in the call and the caller's records.
#pragma once

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include <sys/stat.h>

#include "common/limits.hpp"
#include "common/status.hpp"

// The header values, as the file gives them.
struct PngHeader {
    int32_t width = 0;
    int32_t height = 0;
    int32_t bit_depth = 0;
    int32_t color_type = 0;      // 0 grey, 2 RGB, 3 palette, 4 grey+alpha, 6 RGBA
    int32_t interlace_type = 0;  // 0 none, 1 Adam7
    int32_t num_palette = 0;     // PLTE entries, 0 without one
};

struct FreeRelease {
    void operator()(void* memory) const { std::free(memory); }
};

// The chunks that say how a picture's colours and pixels are to be shown:
// gAMA, cHRM, sRGB, iCCP and pHYs, each only when the file has it (libpng
// also derives gamma and end points from sRGB and iCCP; those are not
// chunks of the file and are not kept). Values as libpng gives them.
struct ColourChunks {
    bool gama = false;
    int32_t gamma = 0;                   // times 100000
    bool chrm = false;
    std::array<int32_t, 8> chromaticities{};   // white, red, green, blue x and y, times 100000
    bool srgb = false;
    int32_t rendering_intent = 0;
    std::array<char, 80> icc_name{};     // iCCP: the profile's name, at most 79 letters
    std::unique_ptr<uint8_t[], FreeRelease> icc_profile;   // null without one
    uint32_t icc_bytes = 0;
    bool phys = false;
    uint32_t pixels_per_unit_x = 0;
    uint32_t pixels_per_unit_y = 0;
    int32_t phys_unit = 0;               // 0 unknown (an aspect ratio only), 1 metre

    bool any() const { return gama || chrm || srgb || icc_profile != nullptr || phys; }
};
// ICC profiles larger than this are not kept (the output has none): real
// profiles take a few KiB to a few hundred; libpng itself refuses chunks
// beyond 8 MB when it reads them.
constexpr std::size_t MAX_ICC_PROFILE_BYTES = std::size_t{4} << 20;

// A decoded picture: blue, green, red for RGB and RGBA files (16-bit
// samples keep their high byte, alpha is dropped), one byte a pixel for the
// others; rows of width x channels bytes with nothing between them. Read
// with keep_alpha, an RGBA file and an RGB file with a tRNS colour key come
// as blue, green, red, alpha (channels 4; the key colour gets alpha 0).
// Read with any_png, every colour type comes as blue, green, red (alpha):
// palette entries as their colours, grey repeated in the three, a palette's
// tRNS alpha and a grey colour key as alpha when kept, dropped otherwise.
struct DecodedPicture {
    PngHeader header;
    int32_t channels = 0;   // from the Header stage on: 4 when alpha is kept, 3 for other colour
    std::unique_ptr<uint8_t[], FreeRelease> pixels;
    // One-byte pictures: the file's palette, or the grey ramp without one.
    std::array<uint8_t, PALETTE_BYTES> palette{};
    // Read only when the input asks for them (PngInput::colour_chunks).
    ColourChunks colour;
};

// Where the caller looks in while a file is read; any status but Ok stops
// the reading with that status. Header: the header has been read, nothing
// else. Transformed: the row format is settled (and the palette copied).
// Rows: the pixel buffer is allocated, no row read yet.
enum class ReadStage { Header, Transformed, Rows };
struct ReadHooks {
    Status (*check)(void* context, const DecodedPicture& picture, ReadStage stage) = nullptr;
    void* context = nullptr;
};

// A PNG from an open file or from memory.
struct PngInput {
    std::FILE* file = nullptr;
    const uint8_t* data = nullptr;
    std::size_t size = 0;
    bool keep_alpha = false;   // read a truecolour file's alpha too (see DecodedPicture)
    bool any_png = false;      // paletted and grey files as colour too (see DecodedPicture)
    bool colour_chunks = false;   // keep the file's colour chunks in DecodedPicture::colour
};

// Reads the whole picture. Fails with PngError when libpng refuses the data,
// PictureTooLarge when width x height x channels exceeds MAX_PICTURE_BYTES,
// OutOfMemory, or a hook's status.
Status read_png(const PngInput& input, ReadHooks hooks, const MessageSink& messages, DecodedPicture& picture,
                Failure& failure);

// What the writer writes: an 8-bit paletted picture, one index a pixel.
struct PalettedPicture {
    int32_t width = 0;
    int32_t height = 0;
    const uint8_t* indices = nullptr;
    const uint8_t* palette = nullptr;   // MAX_COLOURS slots of red, green, blue
    int32_t entries = 0;                // 1 ... MAX_COLOURS written to PLTE
    const uint8_t* alpha = nullptr;     // the first `translucent` entries' alpha, for tRNS
    int32_t translucent = 0;            // 0: no tRNS chunk
    const ColourChunks* colour = nullptr;   // chunks written before the image data; null: none
};

// Where the writer takes rows that may still be in the making: before it
// writes row k it calls wait_for_rows(context, k + 1), which returns once
// rows 0 ... k of the indices hold their final values, or false to stop the
// writing (Aborted). Without one every row is final already.
struct RowSource {
    bool (*wait_for_rows)(void* context, int32_t rows) = nullptr;
    void* context = nullptr;
};

// A growing buffer of malloc'd memory the writer fills.
struct MemoryOutput {
    uint8_t* data = nullptr;
    std::size_t size = 0;
    std::size_t capacity = 0;
};

// How hard the writer works for a small file. 0: libpng's defaults (8
// bits a pixel, its filter choice, zlib at its default level), written as
// the rows come. 1 ... MAX_EFFORT: the fewest bits a pixel that hold the
// palette (1, 2, 4 or 8, rows packed), each file's row filters chosen for
// size, and the image data deflated by libdeflate, once every row is
// final, at the level DEFLATE_LEVELS gives the effort (large image data in
// two halves of the one stream: see PngOutput::second_thread).
constexpr int32_t MAX_EFFORT = 3;
// libdeflate's near-optimal levels; its faster ones often lose to zlib.
constexpr std::array<int32_t, MAX_EFFORT + 1> DEFLATE_LEVELS = {0, 10, 11, 12};

// Where the PNG goes: an open file or memory.
struct PngOutput {
    std::FILE* file = nullptr;
    MemoryOutput* memory = nullptr;
    int32_t effort = 0;   // 0 ... MAX_EFFORT
    // Above effort 0, a large picture's image data is deflated in two
    // halves; true lets a second thread make one of them (with a compressor
    // of its own, second_writing_bytes). The bytes are the same either
    // way.
    bool second_thread = false;
};

// Bytes the writer allocates at an effort above 0 for a picture of this
// size, besides the picture (0 at effort 0), with one thread.
int64_t tight_writing_bytes(int32_t width, int32_t height, int32_t effort);
// What a second thread adds: a compressor (libdeflate 1.14 measured
// 9009543 bytes at levels 10 to 12), and rows filtered beside the plain
// ones with their quick trial.
int64_t second_writing_bytes(int32_t width, int32_t height);

// Writes the signature, IHDR, PLTE, tRNS when some entry is translucent,
// the colour chunks given, the image data (see PngOutput::effort) and IEND.
// Fails with PngError (a write error included), OutOfMemory or Aborted.
Status write_png(const PngOutput& output, const PalettedPicture& picture, RowSource rows,
                 const MessageSink& messages, Failure& failure);

// An output file created anew, never replacing anything. Unless kept, it
// is removed again when the record ends or on discard(), and only if the
// name still leads to the very file created (another process may have put
// a file under that name meanwhile).
class OutputFile {
public:
    OutputFile() = default;
    ~OutputFile() { discard(); }
    OutputFile(const OutputFile&) = delete;
    OutputFile& operator=(const OutputFile&) = delete;

    // Ok; OutputExists when any directory entry has the name (a dangling
    // link included), nothing touched; IoError when it cannot be created
    // (failure.system_error holds errno).
    Status create(const char* name, Failure& failure);
    std::FILE* stream() const { return stream_; }
    // Flushes and closes; the file stays. IoError when that fails (and the
    // file is removed).
    Status keep(Failure& failure);
    void discard();

private:
    std::string name_;
    std::FILE* stream_ = nullptr;
    bool created_ = false;
    struct stat identity_{};
};
