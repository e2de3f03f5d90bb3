/*
 * Gives the tests what they need around the library and the command line tool: throwaway folders,
 * PNG fixtures and readers built directly on libpng, runs of the tool in child processes, digests
 * and picture comparisons. A test typically writes a fixture into a TempDir, runs the tool or the
 * library on it, and decodes the outcome here for checking. Tool runs go through start_run, which
 * forks and returns at once, and finish_run, which waits and collects status and output. libpng
 * reports errors by a long jump, so each reader and writer sets its jump target before its first
 * real call and turns a jump into an exception or a false result.
 */
#include "support.hpp"

#include <png.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <limits>
#include <memory>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string_view>
#include <unordered_map>

#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

TempDir::TempDir()
{
    // mkdtemp replaces the six X in place with a unique ending, so the pattern has to be a
    // writable string, and the folder's real name is known only after the call.
    std::string pattern = (fs::temp_directory_path() / "colornet-test-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
}

TempDir::~TempDir()
{
    // A test may have taken write permission from the folder, and then its entries could not be
    // removed, so the owner's rights come back first. The error_code overloads keep a failed
    // clean-up from throwing out of a destructor.
    std::error_code ignored;
    fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ignored);
    fs::remove_all(path_, ignored);
}

namespace {

struct FileCloser {
    void operator()(std::FILE* f) const { std::fclose(f); }
};

// Stores one sample where the PNG format wants it: high byte first at 16 bits, packed from the
// high bits down below 8. At depth 2, index 5 falls in byte 5 / 4 = 1 with shift 8 - 2 * 2 = 4, so
// the value 3 sets 0x30 there.
void store_sample(std::vector<uint8_t>& row, std::size_t index, int bit_depth, uint32_t value)
{
    if (bit_depth == 16) {
        row[2 * index] = static_cast<uint8_t>(value >> 8);
        row[2 * index + 1] = static_cast<uint8_t>(value);
    } else if (bit_depth == 8) {
        row[index] = static_cast<uint8_t>(value);
    } else {
        const std::size_t per_byte = 8 / bit_depth;
        const std::size_t byte = index / per_byte;
        const int shift = 8 - bit_depth * static_cast<int>(index % per_byte + 1);
        // The bits are ORed in, so the row must start as zeros and take each sample once. The mask
        // keeps an oversized value out of its neighbours: 5 at depth 2 is stored as 1.
        row[byte] |= static_cast<uint8_t>((value & ((1u << bit_depth) - 1)) << shift);
    }
}

}  // namespace

// Builds the whole picture in memory from the fixture's callbacks, then lets libpng write it. Any
// existing file of that name is overwritten.
void write_png(const fs::path& file, const PngFixture& fixture)
{
    std::FILE* out = std::fopen(file.c_str(), "wb");
    if (out == nullptr) throw std::runtime_error("cannot create " + file.string());
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    // With no error functions given, libpng prints its message and jumps back here, where the
    // structures and the file are released before the exception leaves.
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, &info);
        std::fclose(out);
        throw std::runtime_error("libpng failed writing a fixture");
    }
    png_init_io(png, out);
    png_set_IHDR(png, info, fixture.width, fixture.height, fixture.bit_depth, fixture.color_type,
                 fixture.interlaced ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    // The green value 255 - k differs for each k, so no two entries are the same colour even where
    // red and blue wrap: entry 100 is (44, 155, 188). The array bounds palette_entries at 256.
    std::array<png_color, 256> palette{};
    if (fixture.palette_entries > 0) {
        for (int k = 0; k < fixture.palette_entries; ++k)
            palette[k] = png_color{static_cast<png_byte>(k * 3), static_cast<png_byte>(255 - k),
                                   static_cast<png_byte>(k * 7)};
        png_set_PLTE(png, info, palette.data(), fixture.palette_entries);
    }
    // The key is scaled exactly as the pixels are below, since a 16-bit key matches a pixel only
    // if all its bits agree: 0x12 becomes 0x1212 in both.
    if (fixture.colour_key) {
        const uint16_t scale = fixture.bit_depth == 16 ? 257 : 1;
        png_color_16 key{};
        key.red = static_cast<uint16_t>(fixture.colour_key->r * scale);
        key.green = static_cast<uint16_t>(fixture.colour_key->g * scale);
        key.blue = static_cast<uint16_t>(fixture.colour_key->b * scale);
        png_set_tRNS(png, info, nullptr, 0, &key);
    }
    // This writes the chunks that come before the image data, so the palette and the colour key
    // must have been set by now.
    png_write_info(png, info);

    int samples = 1;
    switch (fixture.color_type) {
    case PNG_COLOR_TYPE_RGB: samples = 3; break;
    case PNG_COLOR_TYPE_RGB_ALPHA: samples = 4; break;
    case PNG_COLOR_TYPE_GRAY_ALPHA: samples = 2; break;
    default: samples = 1; break;
    }
    // Counted in bits and rounded up to whole bytes: 5 grey pixels at depth 2 are 10 bits, and (10
    // + 7) / 8 gives 2 bytes.
    const std::size_t row_bytes = (static_cast<std::size_t>(fixture.width) * samples * fixture.bit_depth + 7) / 8;
    std::vector<std::vector<uint8_t>> rows(fixture.height, std::vector<uint8_t>(row_bytes, 0));
    for (uint32_t y = 0; y < fixture.height; ++y) {
        for (uint32_t x = 0; x < fixture.width; ++x) {
            const std::size_t base = static_cast<std::size_t>(x) * samples;
            if (fixture.color_type == PNG_COLOR_TYPE_RGB || fixture.color_type == PNG_COLOR_TYPE_RGB_ALPHA) {
                const Rgb c = fixture.colour(x, y);
                // 16-bit samples repeat the byte, so the high byte is the colour.
                const uint32_t scale = fixture.bit_depth == 16 ? 257 : 1;
                store_sample(rows[y], base, fixture.bit_depth, c.r * scale);
                store_sample(rows[y], base + 1, fixture.bit_depth, c.g * scale);
                store_sample(rows[y], base + 2, fixture.bit_depth, c.b * scale);
                // Without an alpha callback the alpha varies with the position and wraps: x = 7, y
                // = 0 gives 280, which is stored as 24 at 8 bits.
                if (samples == 4)
                    store_sample(rows[y], base + 3, fixture.bit_depth,
                                 (fixture.alpha ? fixture.alpha(x, y) : x * 40 + y) * scale);
            } else {
                uint32_t value = fixture.sample(x, y);
                // The modulo keeps each index inside the palette, so a paletted fixture must have
                // at least one entry; zero would be a division by zero.
                if (fixture.color_type == PNG_COLOR_TYPE_PALETTE) value %= static_cast<uint32_t>(fixture.palette_entries);
                store_sample(rows[y], base, fixture.bit_depth, value);
                if (samples == 2) store_sample(rows[y], base + 1, fixture.bit_depth, 200);
            }
        }
    }
    std::vector<png_bytep> pointers(fixture.height);
    for (uint32_t y = 0; y < fixture.height; ++y) pointers[y] = rows[y].data();
    // png_write_image takes full rows even for an interlaced fixture and makes the Adam7 passes
    // itself.
    png_write_image(png, pointers.data());
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
    std::fclose(out);
}

namespace {

// Reads a PNG in one of two ways. With paletted set, the indices and the palette are kept as
// stored and the colours are looked up from them; otherwise libpng turns whatever the file holds
// into 8-bit red, green, blue. The size, colour type, depth and interlacing in the result are the
// file's own, taken before any conversion.
Decoded read_any(const fs::path& file, bool paletted)
{
    std::unique_ptr<std::FILE, FileCloser> in(std::fopen(file.c_str(), "rb"));
    if (!in) throw std::runtime_error("cannot open " + file.string());
    png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    Decoded result;
    std::vector<png_bytep> pointers;
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_read_struct(&png, &info, nullptr);
        throw std::runtime_error("libpng failed reading " + file.string());
    }
    png_init_io(png, in.get());
    png_read_info(png, info);
    result.width = png_get_image_width(png, info);
    result.height = png_get_image_height(png, info);
    result.color_type = png_get_color_type(png, info);
    result.bit_depth = png_get_bit_depth(png, info);
    result.interlace = png_get_interlace_type(png, info);
    if (paletted) {
        png_colorp entries = nullptr;
        int entry_count = 0;
        if (png_get_PLTE(png, info, &entries, &entry_count) == 0)
            throw std::runtime_error("no palette in " + file.string());
        for (int k = 0; k < entry_count; ++k) {
            result.palette.push_back(entries[k].red);
            result.palette.push_back(entries[k].green);
            result.palette.push_back(entries[k].blue);
        }
        // A tRNS chunk may be shorter than the palette, the entries after it being opaque, so
        // palette_alpha can hold fewer values than there are entries and stays empty without the
        // chunk.
        png_bytep alpha = nullptr;
        int alpha_count = 0;
        if (png_get_tRNS(png, info, &alpha, &alpha_count, nullptr) != 0)
            result.palette_alpha.assign(alpha, alpha + alpha_count);
        // Indices of 1, 2 or 4 bits are spread to one byte each with their values unchanged, which
        // is what lets the copy below take width bytes a row.
        png_set_packing(png);
    } else {
        // Together these leave three bytes a pixel for every kind of PNG. libpng applies them in
        // its own fixed order, not in the order of these calls.
        png_set_strip_16(png);
        png_set_strip_alpha(png);
        png_set_expand(png);
        png_set_gray_to_rgb(png);
    }
    png_set_interlace_handling(png);
    // The row size may be asked for only after this call, which takes the conversions into
    // account. Before it, a row of a 16-bit file would be reported at twice the size that is
    // delivered.
    png_read_update_info(png, info);
    const std::size_t row_bytes = png_get_rowbytes(png, info);
    std::vector<uint8_t> data(row_bytes * result.height);
    pointers.resize(result.height);
    for (uint32_t y = 0; y < result.height; ++y) pointers[y] = data.data() + y * row_bytes;
    png_read_image(png, pointers.data());
    png_read_end(png, nullptr);
    png_destroy_read_struct(&png, &info, nullptr);
    if (paletted) {
        result.indices.resize(static_cast<std::size_t>(result.width) * result.height);
        for (uint32_t y = 0; y < result.height; ++y)
            std::memcpy(result.indices.data() + y * result.width, pointers[y], result.width);
        result.rgb.reserve(result.indices.size() * 3);
        // An index past the end of the palette becomes black instead of reading out of bounds:
        // with 4 entries, index 4 starts at byte 12 of 12. The index itself stays in indices,
        // where count_non_nearest counts it as a miss.
        for (uint8_t index : result.indices) {
            const std::size_t at = 3u * index;
            for (int c = 0; c < 3; ++c)
                result.rgb.push_back(at + c < result.palette.size() ? result.palette[at + c] : 0);
        }
    } else {
        result.rgb = std::move(data);
    }
    return result;
}

}  // namespace

Decoded read_truecolour(const fs::path& file)
{
    return read_any(file, false);
}

Decoded read_paletted(const fs::path& file)
{
    return read_any(file, true);
}

namespace {

std::string library_messages;   // file scope: filled across the long jump

void collect_warning(png_structp, png_const_charp message)
{
    library_messages += std::string("libpng warning: ") + message + "\n";
}

// libpng requires that an error function never returns. The message is stored first, and the
// temporary string is gone by the end of that statement, before the jump to the setjmp in
// read_whole_file.
void collect_error(png_structp png, png_const_charp message)
{
    library_messages += std::string("libpng error: ") + message + "\n";
    png_longjmp(png, 1);
}

// Only plain data lives in this frame.
bool read_whole_file(std::FILE* in, uint8_t* rows, std::size_t row_space, png_bytep* pointers, std::size_t max_rows)
{
    // Returns false when libpng refuses the file, with the reasons in library_messages. The caller
    // owns the buffers, so their destructors run in a frame the long jump does not cross.
    png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, collect_error, collect_warning);
    png_infop info = png_create_info_struct(png);
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_read_struct(&png, &info, nullptr);
        return false;
    }
    png_init_io(png, in);
    png_read_info(png, info);
    png_set_strip_16(png);
    png_set_strip_alpha(png);
    png_set_packing(png);
    png_set_interlace_handling(png);
    png_read_update_info(png, info);
    const std::size_t row_bytes = png_get_rowbytes(png, info);
    const uint32_t height = png_get_image_height(png, info);
    // The buffers are of fixed size, so both limits are checked before any pointer is set or any
    // row is read.
    if (height > max_rows || row_bytes * height > row_space) throw std::runtime_error("picture too large for a reference reading");
    for (uint32_t y = 0; y < height; ++y) pointers[y] = rows + y * row_bytes;
    png_read_image(png, pointers);
    // Reading on to the end of the file also brings out complaints about chunks that follow the
    // image data.
    png_read_end(png, nullptr);
    png_destroy_read_struct(&png, &info, nullptr);
    return true;
}

}  // namespace

// Tells whether libpng itself accepts a file and what it says while reading it; the pixels are
// thrown away. Warnings alone leave refused false. The messages pass through one shared string, so
// two readings must not run at the same time.
LibraryReading standard_library_reading(const fs::path& file)
{
    constexpr std::size_t ROW_SPACE = std::size_t{1} << 24;   // enough for the small test pictures
    constexpr std::size_t MAX_ROWS = 1 << 16;
    std::unique_ptr<std::FILE, FileCloser> in(std::fopen(file.c_str(), "rb"));
    if (!in) throw std::runtime_error("cannot open " + file.string());
    std::vector<uint8_t> rows(ROW_SPACE);
    std::vector<png_bytep> pointers(MAX_ROWS);
    // The string still holds the messages of the previous reading, which would otherwise be
    // reported for this file too.
    library_messages.clear();
    LibraryReading result;
    result.refused = !read_whole_file(in.get(), rows.data(), rows.size(), pointers.data(), pointers.size());
    result.messages = library_messages;
    return result;
}

// Walks the chunks by their length fields alone, without checking any CRC. A file that cannot be
// opened gives an empty list, and a chunk whose data is cut short is still listed before the walk
// ends.
std::vector<Chunk> list_chunks(const fs::path& file)
{
    std::ifstream in(file, std::ios::binary);
    std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<Chunk> chunks;
    // Skips the 8-byte signature. Each chunk takes 12 bytes besides its data, for length, type and
    // CRC: an IHDR of 13 bytes at offset 8 puts the next chunk at 8 + 12 + 13 = 33.
    std::size_t at = 8;
    while (at + 12 <= bytes.size()) {
        const uint32_t length = (uint32_t{bytes[at]} << 24) | (uint32_t{bytes[at + 1]} << 16) |
                                (uint32_t{bytes[at + 2]} << 8) | bytes[at + 3];
        chunks.push_back(Chunk{std::string(bytes.begin() + at + 4, bytes.begin() + at + 8), length});
        at += 12 + static_cast<std::size_t>(length);
    }
    return chunks;
}

// Writes a signature, a valid IHDR and a tiny IDAT, with no IEND. The file is 8 + 25 + 16 = 49
// bytes whatever size the header claims, so a huge picture can be announced without making one.
void write_header_only_png(const fs::path& file, uint32_t width, uint32_t height, int color_type)
{
    std::vector<uint8_t> bytes = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
    auto put32 = [&bytes](uint32_t v) {
        for (int shift = 24; shift >= 0; shift -= 8) bytes.push_back(static_cast<uint8_t>(v >> shift));
    };
    auto chunk = [&](const char* type, const std::vector<uint8_t>& data) {
        put32(static_cast<uint32_t>(data.size()));
        // The CRC covers the type and the data but not the length, so its start is taken after the
        // length has been written.
        const std::size_t start = bytes.size();
        bytes.insert(bytes.end(), type, type + 4);
        bytes.insert(bytes.end(), data.begin(), data.end());
        put32(static_cast<uint32_t>(crc32(0, bytes.data() + start, static_cast<uInt>(bytes.size() - start))));
    };
    std::vector<uint8_t> ihdr;
    for (uint32_t v : {width, height})
        for (int shift = 24; shift >= 0; shift -= 8) ihdr.push_back(static_cast<uint8_t>(v >> shift));
    // After the two sizes come the bit depth 8, the colour type, and zeros for compression, filter
    // and no interlacing, which makes the 13 bytes of an IHDR.
    ihdr.insert(ihdr.end(), {8, static_cast<uint8_t>(color_type), 0, 0, 0});
    chunk("IHDR", ihdr);
    chunk("IDAT", {0x78, 0x9c, 0x03, 0x00});
    std::ofstream(file, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                static_cast<std::streamsize>(bytes.size()));
}

// Splits standard output only. A closing newline adds no empty line, but blank lines inside are
// kept: "a\n\nb\n" gives "a", "" and "b".
std::vector<std::string> RunResult::lines() const
{
    std::vector<std::string> result;
    std::istringstream in(out);
    for (std::string line; std::getline(in, line);) result.push_back(line);
    return result;
}

// A run that printed nothing gives an empty string, the same as one whose last line is blank.
std::string last_line(const RunResult& run)
{
    const auto all = run.lines();
    return all.empty() ? std::string() : all.back();
}

// The whole line has to match; a line that merely contains the text does not count.
bool has_line(const RunResult& run, const std::string& line)
{
    const auto all = run.lines();
    return std::find(all.begin(), all.end(), line) != all.end();
}

// Reads the bytes unchanged. A file that is missing or cannot be read gives an empty string and no
// error, so a test that cares must check for the file itself.
std::string slurp(const fs::path& file)
{
    std::ifstream in(file, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

namespace {

// How a run is started besides its folder and arguments.
struct Launch {
    // In the number fields -1 means the setting is not used, which leaves 0 as a real value: user
    // 0, or a limit that lets no byte be written. The 64-bit type holds every 32-bit user id
    // beside the -1.
    int64_t uid = -1;               // run as this user (root only)
    int64_t file_size_limit = -1;   // bytes the tool may write to any one file
    int start_gun = -1;             // wait for this pipe to close before starting
    int start_gun_writer = -1;      // its other end, closed in the child
    std::vector<std::string> environment = {};   // NAME=value, replacing ours of the same name
};

// The capture folder is owned here because it has to outlive start_run: the child writes into it
// until finish_run has waited and read the two files.
struct Started {
    pid_t child = -1;
    std::unique_ptr<TempDir> capture;   // the run's standard output and error
};

// Starts the tool in the given folder and returns without waiting, so each Started has to be
// passed to finish_run. The child reports its own trouble through its exit status: 126 if its
// setup failed, 127 if the tool could not be executed.
Started start_run(const fs::path& folder, const std::vector<std::string>& args, const Launch& how)
{
    Started run;
    run.capture = std::make_unique<TempDir>();
    const TempDir& capture = *run.capture;
    const fs::path out_file = capture / "stdout";
    const fs::path err_file = capture / "stderr";
    std::string tool = tool_path().string();
    if (how.uid >= 0) {
        // The build folder may sit where that user cannot reach: run a copy.
        fs::permissions(capture.path(), fs::perms::all, fs::perm_options::add);
        tool = copy_tool(capture.path()).string();
    }
    std::vector<char*> argv;
    // The pointers refer to the strings in tool and args, which stay alive past the fork; the
    // child has its own copy of that memory.
    argv.push_back(const_cast<char*>(tool.c_str()));
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);

    // The child's environment is built before the fork: ours, where the
    // extras replace variables of the same name, plus the extras.
    std::vector<char*> envp;
    for (char** variable = environ; *variable != nullptr; ++variable) {
        const std::string_view ours(*variable);
        // Only the names up to the equals sign are compared, so an extra LANG=C replaces
        // LANG=de_DE but leaves LANGUAGE=de alone.
        const bool replaced = std::any_of(how.environment.begin(), how.environment.end(), [ours](const std::string& extra) {
            const std::size_t name_end = extra.find('=');
            return ours.substr(0, ours.find('=')) == std::string_view(extra).substr(0, name_end);
        });
        if (!replaced) envp.push_back(*variable);
    }
    for (const std::string& variable : how.environment) envp.push_back(const_cast<char*>(variable.c_str()));
    envp.push_back(nullptr);

    run.child = fork();
    // The child leaves by execve or _exit only. A normal exit would run the test program's exit
    // handlers and flush its copied output buffers a second time.
    if (run.child == 0) {
        // The files are opened before the change of user, so they are created with the rights of
        // the test program, and the tool merely inherits the open descriptors.
        const int out = open(out_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
        const int err = open(err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
        if (out < 0 || err < 0 || dup2(out, 1) < 0 || dup2(err, 2) < 0 || chdir(folder.c_str()) != 0)
            _exit(126);
        // The user id goes last, because without root the two group calls would fail. Dropping the
        // supplementary groups matters too: they would still grant access that the plain user does
        // not have. The group id gets the same number as the user id.
        if (how.uid >= 0 && (setgroups(0, nullptr) != 0 || setgid(static_cast<gid_t>(how.uid)) != 0 ||
                             setuid(static_cast<uid_t>(how.uid)) != 0))
            _exit(126);
        if (how.file_size_limit >= 0) {
            // Writing past the limit then fails with EFBIG, as on a full disk.
            const rlimit limit{static_cast<rlim_t>(how.file_size_limit), static_cast<rlim_t>(how.file_size_limit)};
            // SIGXFSZ would end the tool at the limit. An ignored signal stays ignored across
            // execve, so the tool sees a failed write instead. The limit also holds for the
            // captured output files.
            if (signal(SIGXFSZ, SIG_IGN) == SIG_ERR || setrlimit(RLIMIT_FSIZE, &limit) != 0) _exit(126);
        }
        // The read returns 0 only when no process holds the writing end any more, so the child
        // closes its own copy first; otherwise it would wait for itself for ever.
        if (how.start_gun >= 0) {
            close(how.start_gun_writer);
            char ignored;
            while (read(how.start_gun, &ignored, 1) > 0) {
            }
            close(how.start_gun);
        }
        execve(argv[0], argv.data(), envp.data());
        _exit(127);
    }
    if (run.child < 0) throw std::runtime_error("fork failed");
    return run;
}

RunResult finish_run(Started& run)
{
    int status = 0;
    waitpid(run.child, &status, 0);
    RunResult result;
    // A run ended by a signal is shown as shells show it, 128 plus the signal number: SIGKILL,
    // which is 9, gives 137. The output files are read only after the wait, when the child has
    // finished writing.
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    result.out = slurp(*run.capture / "stdout");
    result.err = slurp(*run.capture / "stderr");
    return result;
}

RunResult run_with(const fs::path& folder, const std::vector<std::string>& args, const Launch& how)
{
    Started run = start_run(folder, args, how);
    return finish_run(run);
}

}  // namespace

RunResult run_tool(const fs::path& folder, const std::vector<std::string>& args)
{
    return run_with(folder, args, Launch{});
}

RunResult run_tool_with_env(const fs::path& folder, const std::vector<std::string>& args,
                            const std::vector<std::string>& environment)
{
    return run_with(folder, args, Launch{.environment = environment});
}

// The test program must be root itself, or the child's change of user fails and the run ends with
// status 126.
RunResult run_tool_as(const fs::path& folder, const std::vector<std::string>& args, uint32_t uid)
{
    return run_with(folder, args, Launch{.uid = uid});
}

RunResult run_tool_with_file_limit(const fs::path& folder, const std::vector<std::string>& args,
                                   int64_t file_size_limit)
{
    return run_with(folder, args, Launch{.file_size_limit = file_size_limit});
}

// Starts several runs of the same command as close to each other as possible, to see how they get
// on in one folder. Each has its own capture folder, and the results come in the order of
// starting.
std::vector<RunResult> run_tools_together(const fs::path& folder, const std::vector<std::string>& args,
                                          std::size_t runs)
{
    int gun[2];
    if (pipe(gun) != 0) throw std::runtime_error("pipe failed");
    std::vector<Started> started;
    for (std::size_t k = 0; k < runs; ++k) {
        started.push_back(start_run(folder, args, Launch{.start_gun = gun[0], .start_gun_writer = gun[1]}));
    }
    // The parent's copies stay open until the last child is forked, which holds all of them back.
    // Nothing is ever written to the pipe; closing it is the signal.
    close(gun[0]);
    close(gun[1]);   // every child sees the end of the pipe and starts
    std::vector<RunResult> results;
    for (Started& run : started) results.push_back(finish_run(run));
    return results;
}

namespace {

// One constant for each of the 64 rounds in sha256_hex, taken in order.
constexpr std::array<uint32_t, 64> SHA_K = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2};

// The count must lie between 1 and 31, since a shift by 32 is undefined; the calls here use 2 to
// 25. rotr(1, 1) is 0x80000000.
uint32_t rotr(uint32_t x, int n)
{
    return (x >> n) | (x << (32 - n));
}

}  // namespace

// Computes SHA-256 over a padded copy of the data, 64 bytes at a time, each block changing the
// state h that the next one starts from. All sums rely on unsigned 32-bit wrapping.
std::string sha256_hex(const uint8_t* data, std::size_t size)
{
    std::array<uint32_t, 8> h = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                                 0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
    std::vector<uint8_t> message(data, data + size);
    // The padding leaves exactly 8 bytes for the bit count in the last block. 3 bytes of data get
    // the 0x80 and 52 zeros, 56 in all, and 64 with the count; 56 bytes of data no longer fit and
    // grow to 128.
    message.push_back(0x80);
    while (message.size() % 64 != 56) message.push_back(0);
    const uint64_t bits = static_cast<uint64_t>(size) * 8;
    for (int shift = 56; shift >= 0; shift -= 8) message.push_back(static_cast<uint8_t>(bits >> shift));
    for (std::size_t block = 0; block < message.size(); block += 64) {
        std::array<uint32_t, 64> w{};
        for (int i = 0; i < 16; ++i) {
            const uint8_t* p = &message[block + 4 * i];
            w[i] = (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
        }
        // The 16 words of the block are stretched to 64, each new one made from words 2, 7, 15 and
        // 16 places back, so they must be filled in rising order.
        for (int i = 16; i < 64; ++i) {
            const uint32_t s0 = rotr(w[i - 15], 7) ^ rotr(w[i - 15], 18) ^ (w[i - 15] >> 3);
            const uint32_t s1 = rotr(w[i - 2], 17) ^ rotr(w[i - 2], 19) ^ (w[i - 2] >> 10);
            w[i] = w[i - 16] + s0 + w[i - 7] + s1;
        }
        std::array<uint32_t, 8> v = h;
        for (int i = 0; i < 64; ++i) {
            const uint32_t s1 = rotr(v[4], 6) ^ rotr(v[4], 11) ^ rotr(v[4], 25);
            const uint32_t ch = (v[4] & v[5]) ^ (~v[4] & v[6]);
            const uint32_t t1 = v[7] + s1 + ch + SHA_K[i] + w[i];
            const uint32_t s0 = rotr(v[0], 2) ^ rotr(v[0], 13) ^ rotr(v[0], 22);
            const uint32_t maj = (v[0] & v[1]) ^ (v[0] & v[2]) ^ (v[1] & v[2]);
            const uint32_t t2 = s0 + maj;
            // The right side is built completely from the old values before v is assigned, so the
            // shift by one place needs no temporary variables.
            v = {t1 + t2, v[0], v[1], v[2], v[3] + t1, v[4], v[5], v[6]};
        }
        for (int i = 0; i < 8; ++i) h[i] += v[i];
    }
    std::string hex;
    // Eight digits and the closing zero. The padded format keeps leading zeros, so the digest
    // always has 64 characters.
    char part[9];
    for (uint32_t word : h) {
        std::snprintf(part, sizeof part, "%08x", word);
        hex += part;
    }
    return hex;
}

// Directory order is unspecified, so the names are sorted for comparison with a fixed list.
// Subfolders are named but not entered.
std::vector<std::string> files_in(const fs::path& folder)
{
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(folder)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// A picture of the folder's state, as sorted pairs of name and content, so that two calls compare
// equal if nothing changed between them. Times and permissions are not part of it, nor is what
// subfolders contain.
std::vector<std::pair<std::string, std::string>> folder_digest(const fs::path& folder)
{
    std::vector<std::pair<std::string, std::string>> result;
    for (const auto& entry : fs::directory_iterator(folder)) {
        std::string digest;
        // Links are tested first because is_regular_file follows them: a link to a file would
        // otherwise pass as the file itself, and its replacement by a real copy would go
        // unnoticed.
        if (entry.is_symlink()) {
            digest = "link:" + fs::read_symlink(entry.path()).string();
        } else if (entry.is_regular_file()) {
            const std::string bytes = slurp(entry.path());
            digest = sha256_hex(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
        } else {
            digest = "other";
        }
        result.emplace_back(entry.path().filename().string(), digest);
    }
    std::sort(result.begin(), result.end());
    return result;
}

fs::path shared_dir()
{
    return COLORNET_SHARED_DIR;
}

fs::path tool_path()
{
#ifdef COLORNET_TOOL_LAUNCHER
    return COLORNET_TOOL_LAUNCHER;   // cross builds: a script that runs the tool under the emulator
#else
    return COLORNET_TOOL;
#endif
}

// Puts a copy of the tool into the folder and returns its path. copy_file throws if the name is
// taken, so a folder can take one copy only.
fs::path copy_tool(const fs::path& folder)
{
    // Every user may read and run the copies, whatever the umask of the build.
    const auto open_to_all = [](const fs::path& path) {
        fs::permissions(path,
                        fs::perms::owner_read | fs::perms::owner_exec | fs::perms::group_read |
                            fs::perms::group_exec | fs::perms::others_read | fs::perms::others_exec,
                        fs::perm_options::add);
    };
    const fs::path copy = folder / "colornet";
    fs::copy_file(tool_path(), copy);
    open_to_all(copy);
#ifdef COLORNET_TOOL_TARGET_FOLDER
    // The launcher starts the program, with its libraries, from the folder beside it.
    const fs::path target_folder = folder / fs::path(COLORNET_TOOL_TARGET_FOLDER).filename();
    // Links are copied as links, so they go on pointing to their neighbours by the same relative
    // names.
    fs::copy(COLORNET_TOOL_TARGET_FOLDER, target_folder, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
    open_to_all(target_folder);
    for (const fs::directory_entry& entry : fs::recursive_directory_iterator(target_folder)) open_to_all(entry.path());
#endif
    return copy;
}

// Adds up the differences in red, green and blue, from 0 to 765. The bytes are widened to int
// before the subtraction, so the sign is right: (10, 20, 30) and (12, 15, 30) are 2 + 5 + 0 = 7
// apart.
int city_block(const uint8_t* a, const uint8_t* b)
{
    return std::abs(a[0] - b[0]) + std::abs(a[1] - b[1]) + std::abs(a[2] - b[2]);
}

// Counts the pixels whose chosen palette entry is not as near as the nearest one. Distances are
// compared, not indices, so either of two equally near entries is accepted. The input needs three
// bytes for each output index, so both pictures must have the same size.
std::size_t count_non_nearest(const Decoded& input, const Decoded& output)
{
    const std::size_t entries = output.palette.size() / 3;
    std::unordered_map<uint32_t, int> least_of;   // photos repeat colours a lot
    std::size_t misses = 0;
    for (std::size_t k = 0; k < output.indices.size(); ++k) {
        const uint8_t* colour = &input.rgb[3 * k];
        const uint32_t key = (uint32_t{colour[0]} << 16) | (uint32_t{colour[1]} << 8) | colour[2];
        // INT_MAX stands until the palette has been searched, which happens once for each distinct
        // colour; later pixels of that colour reuse the stored distance.
        auto [slot, fresh] = least_of.try_emplace(key, INT_MAX);
        if (fresh) {
            for (std::size_t e = 0; e < entries; ++e)
                slot->second = std::min(slot->second, city_block(colour, &output.palette[3 * e]));
        }
        const int least = slot->second;
        // The range test comes first, so an index beyond the palette counts as a miss without
        // being looked up. With an empty palette every pixel is a miss.
        if (output.indices[k] >= entries || city_block(colour, &output.palette[3u * output.indices[k]]) != least)
            ++misses;
    }
    return misses;
}

// GoogleTest finds this function by the type of its argument and then shows a case by its name
// instead of a dump of its bytes.
void PrintTo(const GoldenCase& c, std::ostream* os)
{
    *os << c.name;
}

// Reads one case a line, its fields separated by white space, so no field can contain a blank.
// Empty lines and those starting with # are skipped, and a file that cannot be opened gives no
// cases.
std::vector<GoldenCase> golden_cases()
{
    std::vector<GoldenCase> cases;
    std::ifstream in(shared_dir() / "golden" / "index-sha256.txt");
    for (std::string line; std::getline(in, line);) {
        if (line.empty() || line[0] == '#') continue;
        std::istringstream fields(line);
        GoldenCase c;
        fields >> c.name >> c.input >> c.count >> c.sfactor >> c.width >> c.height >> c.index_sha256;
        cases.push_back(c);
    }
    return cases;
}

// Takes one colour a line as six hex digits: "ff8000" gives 255, 128, 0. Shorter lines are skipped
// and anything after the sixth character is ignored.
std::vector<uint8_t> golden_palette(const std::string& name)
{
    std::vector<uint8_t> palette;
    std::ifstream in(shared_dir() / "golden" / (name + ".palette"));
    for (std::string line; std::getline(in, line);) {
        if (line.size() < 6) continue;
        for (int c = 0; c < 3; ++c)
            palette.push_back(static_cast<uint8_t>(std::stoul(line.substr(2 * static_cast<std::size_t>(c), 2), nullptr, 16)));
    }
    return palette;
}

namespace {

// Points to bytes it does not own, so the string must stay alive and unchanged while libpng reads
// from it.
struct ByteReader {
    const std::string* bytes;
    std::size_t offset;
};

void read_from_bytes(png_structp png, png_bytep data, std::size_t length)
{
    auto* reader = static_cast<ByteReader*>(png_get_io_ptr(png));
    // The offset never passes the size, so the subtraction cannot wrap. png_error does not return,
    // so a file cut short ends the decoding before the copy.
    if (reader->bytes->size() - reader->offset < length) png_error(png, "end of data");
    std::memcpy(data, reader->bytes->data() + reader->offset, length);
    reader->offset += length;
}

// Jumps without printing, unlike libpng's default; decode_rgba reports the refusal by its
// exception.
void quiet_error(png_structp png, png_const_charp)
{
    png_longjmp(png, 1);
}

void quiet_warning(png_structp, png_const_charp) {}

// Only plain data lives in this frame.
bool decode_rgba_rows(const std::string& bytes, bool keep_alpha, RgbaPicture& picture)
{
    ByteReader reader{&bytes, 0};
    png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, quiet_error, quiet_warning);
    png_infop info = png_create_info_struct(png);
    std::vector<png_bytep> pointers;
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_read_struct(&png, &info, nullptr);
        return false;
    }
    png_set_read_fn(png, &reader, read_from_bytes);
    png_read_info(png, info);
    png_set_expand(png);   // palette to colours, grey to 8 bits, tRNS to alpha
    png_set_gray_to_rgb(png);
    png_set_strip_16(png);
    // Without keep_alpha the stored alpha is dropped and the next call fills in 255, so every
    // pixel comes out opaque with its colour as stored.
    if (!keep_alpha) png_set_strip_alpha(png);
    png_set_add_alpha(png, 0xff, PNG_FILLER_AFTER);   // where there is none (any longer)
    png_set_interlace_handling(png);
    png_read_update_info(png, info);
    picture.width = png_get_image_width(png, info);
    picture.height = png_get_image_height(png, info);
    const std::size_t row_bytes = png_get_rowbytes(png, info);
    // The rows and the callers count on four bytes a pixel. png_error jumps to the setjmp above,
    // so any other layout ends as a refusal.
    if (row_bytes != 4u * picture.width) png_error(png, "not four bytes a pixel");
    picture.rgba.assign(row_bytes * picture.height, 0);
    pointers.resize(picture.height);
    for (uint32_t y = 0; y < picture.height; ++y) pointers[y] = picture.rgba.data() + y * row_bytes;
    png_read_image(png, pointers.data());
    png_read_end(png, nullptr);
    png_destroy_read_struct(&png, &info, nullptr);
    return true;
}

}  // namespace

RgbaPicture decode_rgba(const std::string& png, bool keep_alpha)
{
    RgbaPicture picture;
    if (!decode_rgba_rows(png, keep_alpha, picture)) throw std::runtime_error("libpng refused the data");
    return picture;
}

// The peak signal to noise ratio over all four channels, in decibels; higher means more alike. For
// one pixel with one channel off by 10, the mean is 100 / 4 = 25 and the result 10 * log10(65025 /
// 25), about 34.15.
double rgba_psnr(const RgbaPicture& a, const RgbaPicture& b)
{
    if (a.width != b.width || a.height != b.height || a.rgba.size() != b.rgba.size())
        throw std::runtime_error("pictures of different sizes");
    double squares = 0;
    for (std::size_t k = 0; k < a.rgba.size(); k += 4) {
        // The colour of a pixel that is fully transparent in both pictures cannot be seen, so it
        // adds no error, though its four values still count in the mean.
        if (a.rgba[k + 3] == 0 && b.rgba[k + 3] == 0) continue;
        for (std::size_t c = 0; c < 4; ++c) {
            const double d = static_cast<double>(a.rgba[k + c]) - static_cast<double>(b.rgba[k + c]);
            squares += d * d;
        }
    }
    // Equal pictures have no error to divide by; they give infinity, which passes any lower bound.
    if (squares == 0) return std::numeric_limits<double>::infinity();
    const double mean = squares / static_cast<double>(a.rgba.size());
    return 10.0 * std::log10(255.0 * 255.0 / mean);
}

// Counts the different pixels as they are seen: all fully transparent ones count as one, so (1, 2,
// 3, 0) and (9, 9, 9, 0) add a single entry, while equal colours with different alpha above 0 stay
// apart.
std::size_t distinct_pixels(const RgbaPicture& picture)
{
    std::set<std::array<uint8_t, 4>> pixels;
    for (std::size_t k = 0; k < picture.rgba.size(); k += 4) {
        const uint8_t alpha = picture.rgba[k + 3];
        if (alpha == 0)
            pixels.insert({0, 0, 0, 0});
        else
            pixels.insert({picture.rgba[k], picture.rgba[k + 1], picture.rgba[k + 2], alpha});
    }
    return pixels.size();
}
