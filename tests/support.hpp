// Test helpers: temporary folders, PNG fixtures written and read with libpng,
// running the built tool, and SHA-256 for index-plane checks.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace fs = std::filesystem;

// A fresh folder under the system's temporary folder, removed at the end.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const fs::path& path() const { return path_; }
    fs::path operator/(const std::string& name) const { return path_ / name; }

private:
    fs::path path_;
};

struct Rgb {
    uint8_t r, g, b;
};

// What to write: the pixel colour comes from `colour(x, y)`; paletted and
// grey files use `sample(x, y)` instead.
struct PngFixture {
    uint32_t width = 8;
    uint32_t height = 8;
    int color_type = 2;           // PNG colour type code
    int bit_depth = 8;
    bool interlaced = false;
    int palette_entries = 0;      // PLTE entries (paletted, or a suggested palette for RGB)
    std::function<Rgb(uint32_t, uint32_t)> colour = [](uint32_t x, uint32_t y) {
        return Rgb{static_cast<uint8_t>(x * 37 + y * 11), static_cast<uint8_t>(y * 53 + x),
                   static_cast<uint8_t>((x ^ y) * 29)};
    };
    std::function<uint32_t(uint32_t, uint32_t)> sample = [](uint32_t x, uint32_t y) {
        return x + y;
    };
    // RGBA files: the pixel's alpha (as a byte; 16-bit files repeat it). Unset,
    // a fixed pattern of the position.
    std::function<uint8_t(uint32_t, uint32_t)> alpha{};
    // RGB files: a tRNS chunk making this colour transparent.
    std::optional<Rgb> colour_key{};
};
void write_png(const fs::path& file, const PngFixture& fixture);

// A decoded picture: colours as red, green, blue triples.
struct Decoded {
    uint32_t width = 0;
    uint32_t height = 0;
    std::vector<uint8_t> rgb;       // 3 bytes a pixel; for paletted files the palette colours
    std::vector<uint8_t> indices;   // paletted files only
    std::vector<uint8_t> palette;   // paletted files only, 3 bytes an entry
    std::vector<uint8_t> palette_alpha;   // paletted files only: the tRNS entries, empty without
    int color_type = -1;
    int bit_depth = 0;
    int interlace = 0;
};
// Truecolour input as the tool sees it: high byte of 16-bit samples, alpha dropped.
Decoded read_truecolour(const fs::path& file);
Decoded read_paletted(const fs::path& file);

// libpng's standard handling of a file: read the way the tool reads it
// (header, row transforms, every row, the chunks after the image) with none
// of libpng's chunk handling changed, its warning and error lines collected
// exactly as its default handlers print them on standard error.
struct LibraryReading {
    bool refused = false;   // an error ended the reading
    std::string messages;   // "libpng warning: ...\n" and "libpng error: ...\n" lines
};
LibraryReading standard_library_reading(const fs::path& file);

struct Chunk {
    std::string type;
    uint32_t length;
};
std::vector<Chunk> list_chunks(const fs::path& file);

// A PNG holding only a signature, an IHDR with these values, and a short IDAT.
void write_header_only_png(const fs::path& file, uint32_t width, uint32_t height, int color_type);

struct RunResult {
    int status = -1;
    std::string out;
    std::string err;
    std::vector<std::string> lines() const;
};
// The last line of standard output, or "" when there is none.
std::string last_line(const RunResult& run);
// Whether standard output has this line.
bool has_line(const RunResult& run, const std::string& line);
// Runs the built tool with `args` (argv[1] ...) inside `folder`.
RunResult run_tool(const fs::path& folder, const std::vector<std::string>& args);
// The same with extra environment variables ("NAME=value") for the tool.
RunResult run_tool_with_env(const fs::path& folder, const std::vector<std::string>& args,
                            const std::vector<std::string>& environment);
// Runs the built tool as an unprivileged user (root runs only).
RunResult run_tool_as(const fs::path& folder, const std::vector<std::string>& args,
                      uint32_t uid);
// Runs the built tool with a limit on the size of any file it writes: a write
// past the limit fails as on a full disk.
RunResult run_tool_with_file_limit(const fs::path& folder, const std::vector<std::string>& args,
                                   int64_t file_size_limit);
// Starts `runs` copies of the tool with the same arguments in `folder` at the
// same moment (each waits for one common signal before it starts) and
// returns once all have ended.
std::vector<RunResult> run_tools_together(const fs::path& folder, const std::vector<std::string>& args,
                                          std::size_t runs);

std::string sha256_hex(const uint8_t* data, std::size_t size);

// The names in a folder, sorted.
std::vector<std::string> files_in(const fs::path& folder);
// A whole file as bytes; empty when it cannot be read.
std::string slurp(const fs::path& file);

// Everything in a folder: name to SHA-256 of the contents (or the link target).
std::vector<std::pair<std::string, std::string>> folder_digest(const fs::path& folder);

fs::path shared_dir();   // the shared corpus and reference results
fs::path tool_path();    // the built colornet
// Copies the built colornet into a folder, with whatever it starts from the
// build folder (a cross build's program and libraries), for a user who
// cannot reach the build folder; returns the copy to run.
fs::path copy_tool(const fs::path& folder);

// The city-block distance between two red, green, blue triples.
int city_block(const uint8_t* a, const uint8_t* b);
// Every pixel's palette colour is at the least city-block distance from the
// input colour; returns the number of pixels that are not.
std::size_t count_non_nearest(const Decoded& input, const Decoded& output);

// A reference result: the input photo, the arguments, the size and the
// SHA-256 of the index plane.
struct GoldenCase {
    std::string name;
    std::string input;
    std::string count;
    std::string sfactor;
    uint32_t width;
    uint32_t height;
    std::string index_sha256;
};
void PrintTo(const GoldenCase& c, std::ostream* os);
std::vector<GoldenCase> golden_cases();
// The reference palette of a case: red, green, blue, darkest first.
std::vector<uint8_t> golden_palette(const std::string& name);

// A picture as red, green, blue, alpha, 8 bits a sample.
struct RgbaPicture {
    uint32_t width = 0;
    uint32_t height = 0;
    std::vector<uint8_t> rgba;
};
// Any PNG, given as its bytes, decoded by libpng: palette entries as their
// colours, grey repeated in red, green and blue, 16-bit samples by their
// high byte; alpha (an alpha channel, a palette's tRNS, a colour key) as
// the file gives it, or 255 throughout when `keep_alpha` is false. Throws
// when libpng refuses the data.
RgbaPicture decode_rgba(const std::string& png, bool keep_alpha);
// The peak signal-to-noise ratio in dB of `b` against `a` (same size) over
// the four samples; a pixel of alpha 0 in both counts as equal whatever
// colour it hides. Infinity when they are equal.
double rgba_psnr(const RgbaPicture& a, const RgbaPicture& b);
// The distinct pixels of a picture, every pixel of alpha 0 counting as one.
std::size_t distinct_pixels(const RgbaPicture& picture);
