// The PNG the library writes, through the C interface: the input's colour
// chunks copied (or stripped), nothing else of its ancillary chunks, and
// the efforts for a small file: packed bit depths, the shortest tRNS, the
// same pixels in fewer bytes, read back by libpng and by Pillow.
#include <gtest/gtest.h>
#include <png.h>
#include <zlib.h>

#include <algorithm>
#include <functional>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "colornet.h"
#include "support.hpp"

namespace {

constexpr std::array<const char*, 5> COLOUR_TYPES = {"gAMA", "cHRM", "sRGB", "iCCP", "pHYs"};
// The system's Python, which Debian's python3-pil serves.
constexpr char PYTHON[] = "/usr/bin/python3";
constexpr std::size_t SIGNATURE_AND_IHDR = 8 + 25;   // where a chunk put right after IHDR goes

fs::path suite(const std::string& name)
{
    return shared_dir() / "corpus" / "pngsuite" / name;
}

void spit(const fs::path& file, const std::string& bytes)
{
    std::ofstream(file, std::ios::binary) << bytes;
}

struct Options {
    colornet_options* options = colornet_options_new();
    Options() = default;
    Options(const Options&) = delete;
    Options& operator=(const Options&) = delete;
    ~Options() { colornet_options_free(options); }
};

// A PNG converted in memory; fails the test on any failure.
std::string convert(const colornet_options* options, const std::string& png)
{
    void* out = nullptr;
    std::size_t size = 0;
    const colornet_status status = colornet_convert_memory(options, png.data(), png.size(), &out, &size);
    EXPECT_EQ(status, COLORNET_OK) << colornet_error_detail();
    std::string bytes(static_cast<const char*>(out), size);
    colornet_free(out);
    return bytes;
}

std::string convert_with(int strip, int effort, const std::string& png)
{
    Options o;
    EXPECT_EQ(colornet_options_set_strip(o.options, strip), COLORNET_OK);
    EXPECT_EQ(colornet_options_set_effort(o.options, effort), COLORNET_OK);
    return convert(o.options, png);
}

// A chunk of this type and data, with its length and CRC.
std::string chunk(const std::string& type, const std::string& data)
{
    std::string out;
    const auto length = static_cast<uint32_t>(data.size());
    for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>(length >> shift);
    out += type + data;
    uLong crc = crc32(0, reinterpret_cast<const Bytef*>(out.data() + 4), static_cast<uInt>(4 + data.size()));
    for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>(crc >> shift);
    return out;
}

std::string with_chunk_after_ihdr(const std::string& png, const std::string& extra)
{
    return png.substr(0, SIGNATURE_AND_IHDR) + extra + png.substr(SIGNATURE_AND_IHDR);
}

// A small ICC profile libpng accepts for RGB: the header of a display
// profile in XYZ with the D50 illuminant, its white point and a note of
// scrambled letters (libpng refuses iCCP chunks of fewer than 92 bytes).
// The note ends in `padding` zero bytes.
std::string icc_profile(uint32_t padding = 0)
{
    const uint32_t NOTE_BYTES = 120 + padding;
    const uint32_t BYTES = 132 + 2 * 12 + 20 + NOTE_BYTES;   // header, two tag entries, XYZ, text
    std::string p(BYTES, '\0');
    auto put32 = [&p](std::size_t at, uint32_t v) {
        for (int k = 0; k < 4; ++k) p[at + k] = static_cast<char>(v >> (24 - 8 * k));
    };
    put32(0, BYTES);
    put32(8, 0x02100000);   // version 2.1
    std::memcpy(&p[12], "mntr", 4);
    std::memcpy(&p[16], "RGB ", 4);
    std::memcpy(&p[20], "XYZ ", 4);
    std::memcpy(&p[36], "acsp", 4);
    put32(68, 0x0000F6D6);   // D50 X, Y, Z
    put32(72, 0x00010000);
    put32(76, 0x0000D32D);
    put32(128, 2);
    std::memcpy(&p[132], "wtpt", 4);
    put32(136, 156);
    put32(140, 20);
    std::memcpy(&p[144], "cprt", 4);
    put32(148, 176);
    put32(152, NOTE_BYTES);
    std::memcpy(&p[156], "XYZ ", 4);
    put32(164, 0x0000F6D6);
    put32(168, 0x00010000);
    put32(172, 0x0000D32D);
    std::memcpy(&p[176], "text", 4);
    uint32_t state = 12345;
    for (uint32_t k = 184; k < BYTES - 1 - padding; ++k) {
        state = state * 1103515245u + 12345u;
        p[k] = static_cast<char>('a' + (state >> 16) % 26);
    }
    return p;
}

std::string iccp_data(uint32_t padding = 0)
{
    const std::string profile = icc_profile(padding);
    std::vector<Bytef> packed(compressBound(profile.size()));
    uLongf packed_size = packed.size();
    compress2(packed.data(), &packed_size, reinterpret_cast<const Bytef*>(profile.data()), profile.size(), 9);
    return std::string("test profile") + '\0' + '\0' + std::string(packed.begin(), packed.begin() + packed_size);
}

// A grey picture written as dir / name: the level at (x, y) as `level`
// gives it (taken modulo 256); gives the PNG's bytes.
std::string grey_fixture(const TempDir& dir, const char* name, uint32_t width, uint32_t height,
                         const std::function<uint32_t(uint32_t, uint32_t)>& level)
{
    PngFixture grey;
    grey.width = width;
    grey.height = height;
    grey.colour = [&level](uint32_t x, uint32_t y) {
        const auto v = static_cast<uint8_t>(level(x, y) & 255);
        return Rgb{v, v, v};
    };
    write_png(dir / name, grey);
    return slurp(dir / name);
}

std::string rgb_fixture(const TempDir& dir, uint32_t width = 24, uint32_t height = 16)
{
    PngFixture fixture;
    fixture.width = width;
    fixture.height = height;
    write_png(dir / "fixture.png", fixture);
    return slurp(dir / "fixture.png");
}

// The colour chunks as libpng reads them back, each with its values.
struct ColourValues {
    std::optional<png_fixed_point> gamma;
    std::optional<std::array<png_fixed_point, 8>> chromaticities;
    std::optional<int> intent;
    std::optional<std::string> profile;
    std::optional<std::array<png_uint_32, 3>> phys;
    bool operator==(const ColourValues&) const = default;
};

struct MemoryReader {
    const std::string* bytes;
    std::size_t at;
};

void read_memory(png_structp png, png_bytep data, std::size_t length)
{
    auto* reader = static_cast<MemoryReader*>(png_get_io_ptr(png));
    if (reader->at + length > reader->bytes->size()) png_error(png, "end of data");
    std::memcpy(data, reader->bytes->data() + reader->at, length);
    reader->at += length;
}

// Only plain data lives in this frame.
bool read_colour_values(const std::string& png_bytes, ColourValues& values)
{
    png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    MemoryReader reader{&png_bytes, 0};
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_read_struct(&png, &info, nullptr);
        return false;
    }
    png_set_read_fn(png, &reader, read_memory);
    png_read_info(png, info);
    png_fixed_point gamma = 0;
    if (png_get_gAMA_fixed(png, info, &gamma) != 0) values.gamma = gamma;
    std::array<png_fixed_point, 8> c{};
    if (png_get_cHRM_fixed(png, info, &c[0], &c[1], &c[2], &c[3], &c[4], &c[5], &c[6], &c[7]) != 0)
        values.chromaticities = c;
    int intent = 0;
    if (png_get_sRGB(png, info, &intent) != 0) values.intent = intent;
    png_charp name = nullptr;
    int compression = 0;
    png_bytep profile = nullptr;
    png_uint_32 profile_bytes = 0;
    if (png_get_iCCP(png, info, &name, &compression, &profile, &profile_bytes) != 0)
        values.profile = std::string(reinterpret_cast<const char*>(profile), profile_bytes);
    png_uint_32 x = 0;
    png_uint_32 y = 0;
    int unit = 0;
    if (png_get_pHYs(png, info, &x, &y, &unit) != 0) values.phys = {x, y, static_cast<png_uint_32>(unit)};
    png_destroy_read_struct(&png, &info, nullptr);
    return true;
}

ColourValues colour_values(const std::string& png)
{
    ColourValues values;
    EXPECT_TRUE(read_colour_values(png, values));
    return values;
}

std::vector<std::string> chunk_types(const std::string& png)
{
    TempDir dir;
    spit(dir / "chunks.png", png);
    std::vector<std::string> types;
    for (const Chunk& c : list_chunks(dir / "chunks.png")) types.push_back(c.type);
    return types;
}

std::set<std::string> colour_types(const std::string& png)
{
    std::set<std::string> found;
    for (const std::string& type : chunk_types(png)) {
        if (std::find(COLOUR_TYPES.begin(), COLOUR_TYPES.end(), type) != COLOUR_TYPES.end()) found.insert(type);
    }
    return found;
}

Decoded decode(const std::string& png)
{
    TempDir dir;
    spit(dir / "decoded.png", png);
    return read_paletted(dir / "decoded.png");
}

// The row filter types of a paletted PNG's image data, row by row.
std::vector<int> row_filters(const std::string& png)
{
    auto be32 = [&png](std::size_t at) {
        return uint32_t{static_cast<uint8_t>(png[at])} << 24 | uint32_t{static_cast<uint8_t>(png[at + 1])} << 16 |
               uint32_t{static_cast<uint8_t>(png[at + 2])} << 8 | uint32_t{static_cast<uint8_t>(png[at + 3])};
    };
    const uint32_t width = be32(16);
    const uint32_t height = be32(20);
    const uint32_t bits = static_cast<uint8_t>(png[24]);
    std::string stream;
    for (std::size_t at = 8; at + 8 <= png.size();) {
        const uint32_t length = be32(at);
        if (png.compare(at + 4, 4, "IDAT") == 0) stream += png.substr(at + 8, length);
        at += 12 + length;
    }
    const std::size_t row_bytes = (std::size_t{width} * bits + 7) / 8;
    std::vector<Bytef> rows(height * (row_bytes + 1));
    uLongf size = rows.size();
    EXPECT_EQ(uncompress(rows.data(), &size, reinterpret_cast<const Bytef*>(stream.data()), stream.size()), Z_OK);
    EXPECT_EQ(size, rows.size());
    std::vector<int> filters;
    for (uint32_t y = 0; y < height; ++y) filters.push_back(rows[y * (row_bytes + 1)]);
    return filters;
}

// A picture of exactly `colours` distinct colours, none of them grey.
std::string picture_of_colours(const TempDir& dir, int colours, uint32_t width, uint32_t height)
{
    PngFixture fixture;
    fixture.width = width;
    fixture.height = height;
    fixture.colour = [colours, width](uint32_t x, uint32_t y) {
        const uint32_t k = (y * width + x) * 7 % static_cast<uint32_t>(colours);
        return Rgb{static_cast<uint8_t>(k), static_cast<uint8_t>(255 - k), static_cast<uint8_t>((k * 97) % 256)};
    };
    write_png(dir / "colours.png", fixture);
    return slurp(dir / "colours.png");
}

}  // namespace

// Each colour chunk, from a conformance file that has it or from a small
// fixture given one: copied with its values by default, dropped with strip.
TEST(PngOutput, ColourChunksCopiedOrStripped)
{
    TempDir dir;
    const std::string plain = rgb_fixture(dir);
    struct Case {
        std::string name;
        std::string input;
        std::string type;   // the chunk the case is about
    };
    const std::vector<Case> cases = {
        {"gamma", slurp(suite("g03n2c08.png")), "gAMA"},
        {"chromaticities", slurp(suite("ccwn2c08.png")), "cHRM"},
        {"physical size", slurp(suite("cdfn2c08.png")), "pHYs"},
        {"physical size in metres", slurp(suite("cdun2c08.png")), "pHYs"},
        {"sRGB", with_chunk_after_ihdr(plain, chunk("sRGB", std::string(1, '\2'))), "sRGB"},
        {"ICC profile", with_chunk_after_ihdr(plain, chunk("iCCP", iccp_data())), "iCCP"},
        {"paletted input with gamma", slurp(suite("g10n3p04.png")), "gAMA"},
        // An ICC profile libpng knows as sRGB's: it derives a gamma and
        // chromaticities from it, which are not the input's chunks.
        {"sRGB's ICC profile", slurp(shared_dir() / "corpus" / "photos" / "chelsea.png"), "iCCP"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_FALSE(c.input.empty());
        const std::set<std::string> in_types = colour_types(c.input);
        ASSERT_EQ(in_types.count(c.type), 1u) << "the fixture lacks its chunk";
        const ColourValues in_values = colour_values(c.input);
        for (int effort : {0, COLORNET_MAX_EFFORT}) {
            SCOPED_TRACE(effort);
            const std::string kept = convert_with(0, effort, c.input);
            EXPECT_EQ(colour_types(kept), in_types);
            EXPECT_EQ(colour_values(kept), in_values);
            const std::string stripped = convert_with(1, effort, c.input);
            EXPECT_TRUE(colour_types(stripped).empty());
            EXPECT_EQ(colour_values(stripped), ColourValues{});
            // The chunks change nothing else.
            EXPECT_EQ(decode(kept).rgb, decode(stripped).rgb);
        }
    }
    // The profile's bytes themselves come through.
    const std::string profiled = convert_with(0, 0, cases[5].input);
    EXPECT_EQ(colour_values(profiled).profile, icc_profile());
    // A profile just over 4 MiB, which libpng reads, is not copied; one
    // just under is.
    constexpr uint32_t PROFILE_LIMIT = 4 << 20;
    constexpr uint32_t SMALL_PROFILE_BYTES = 132 + 2 * 12 + 20 + 120;
    for (uint32_t extra : {0u, 1u}) {
        SCOPED_TRACE(extra);
        const std::string big =
            with_chunk_after_ihdr(plain, chunk("iCCP", iccp_data(PROFILE_LIMIT - SMALL_PROFILE_BYTES + extra)));
        ASSERT_EQ(colour_values(big).profile->size(), PROFILE_LIMIT + extra);
        EXPECT_EQ(colour_types(convert_with(0, 0, big)).count("iCCP"), extra == 0 ? 1u : 0u);
    }
}

// Text, time, Exif and any other ancillary chunk never reach the output:
// only the chunks of the picture itself and the colour chunks do.
TEST(PngOutput, OtherChunksNeverCopied)
{
    TempDir dir;
    const std::string plain = rgb_fixture(dir);
    const std::vector<std::string> inputs = {
        with_chunk_after_ihdr(plain, chunk("tEXt", std::string("Comment") + '\0' + "a comment") +
                                         chunk("tIME", std::string("\x07\xea\x0c\x10\x0a\x1e\x00", 7)) +
                                         chunk("prVt", "private") + chunk("gAMA", std::string("\0\0\xb1\x8f", 4))),
        slurp(suite("ct1n0g04.png")),   // tEXt
        slurp(suite("ctzn0g04.png")),   // zTXt
        slurp(suite("cten0g04.png")),   // iTXt
        slurp(suite("cm7n0g04.png")),   // tIME
        slurp(suite("exif2c08.png")),   // eXIf
        slurp(suite("ps2n2c16.png")),   // sPLT
    };
    const std::set<std::string> allowed = {"IHDR", "PLTE", "tRNS", "IDAT", "IEND", "gAMA", "cHRM", "sRGB", "iCCP",
                                           "pHYs"};
    for (std::size_t k = 0; k < inputs.size(); ++k) {
        SCOPED_TRACE(k);
        ASSERT_FALSE(inputs[k].empty());
        for (int effort : {0, COLORNET_MAX_EFFORT}) {
            for (const std::string& type : chunk_types(convert_with(0, effort, inputs[k])))
                EXPECT_EQ(allowed.count(type), 1u) << type;
        }
    }
    // The fixture's gAMA among the dropped chunks is still copied.
    EXPECT_EQ(colour_types(convert_with(0, 0, inputs[0])), std::set<std::string>{"gAMA"});
}

// The fewest bits a pixel that hold the palette, the rows packed (odd
// widths leave part of a byte), the same pixels as at effort 0.
TEST(PngOutput, SmallestBitDepthHoldsThePalette)
{
    struct Case {
        int colours;
        int bit_depth;
    };
    const std::vector<Case> cases = {{1, 1}, {2, 1}, {3, 2}, {4, 2}, {5, 4}, {16, 4}, {17, 8}, {256, 8}};
    for (const Case& c : cases) {
        for (uint32_t width : {13u, 16u, 33u}) {
            SCOPED_TRACE(std::to_string(c.colours) + " colours, width " + std::to_string(width));
            TempDir dir;
            const std::string input = picture_of_colours(dir, c.colours, width, 23);
            const Decoded plain = decode(convert_with(0, 0, input));
            EXPECT_EQ(plain.bit_depth, 8);
            EXPECT_EQ(plain.palette.size(), 3u * static_cast<std::size_t>(c.colours));
            for (int effort = 1; effort <= COLORNET_MAX_EFFORT; ++effort) {
                const Decoded tight = decode(convert_with(0, effort, input));
                EXPECT_EQ(tight.bit_depth, c.bit_depth);
                EXPECT_EQ(tight.palette, plain.palette);
                EXPECT_EQ(tight.indices, plain.indices);
            }
        }
    }
}

// A translucent picture's tRNS holds only the translucent entries, which
// come first, at every effort.
TEST(PngOutput, TransparencyChunkAsShortAsPossible)
{
    TempDir dir;
    PngFixture fixture;
    fixture.width = 20;
    fixture.height = 10;
    fixture.color_type = 6;
    fixture.colour = [](uint32_t x, uint32_t) { return Rgb{static_cast<uint8_t>(40 * (x % 5)), 90, 200}; };
    fixture.alpha = [](uint32_t x, uint32_t y) {
        return static_cast<uint8_t>(y < 3 ? 0 : (y < 5 ? 128 : (x % 2 == 0 ? 255 : 60)));
    };
    write_png(dir / "rgba.png", fixture);
    const std::string input = slurp(dir / "rgba.png");
    for (int effort = 0; effort <= COLORNET_MAX_EFFORT; ++effort) {
        SCOPED_TRACE(effort);
        Options o;
        ASSERT_EQ(colornet_options_set_keep_alpha(o.options, 1), COLORNET_OK);
        ASSERT_EQ(colornet_options_set_effort(o.options, effort), COLORNET_OK);
        const Decoded out = decode(convert(o.options, input));
        ASSERT_FALSE(out.palette_alpha.empty());
        EXPECT_LT(out.palette_alpha.back(), 255) << "an opaque entry at the end of tRNS";
        // The palette holds 5 colours opaque, 5 at alpha 60, 5 at 128 and
        // one transparent: 11 translucent entries.
        EXPECT_EQ(out.palette_alpha.size(), 11u);
        EXPECT_EQ(out.palette.size(), 3u * 16);
    }
}

// Effort 0 is the default and writes the colornet command's bytes.
TEST(PngOutput, EffortZeroIsTheCommandsEncoding)
{
    TempDir dir;
    const std::string input = rgb_fixture(dir, 61, 47);
    const std::string by_default = convert(nullptr, input);
    EXPECT_EQ(convert_with(0, 0, input), by_default);
    EXPECT_EQ(convert_with(1, 0, input), by_default);
    spit(dir / "in.png", input);
    const RunResult run = run_tool(dir.path(), {"in.png"});
    ASSERT_EQ(run.status, 0) << run.out;
    EXPECT_EQ(slurp(dir / "in0.png"), by_default);
    // A photo's bytes as they were before the efforts came, pinned: the
    // command and the library share the writer, so comparing the two alone
    // would not see a change to both.
    const std::string coffee = convert_with(1, 0, slurp(shared_dir() / "corpus" / "photos" / "coffee.png"));
    EXPECT_EQ(sha256_hex(reinterpret_cast<const uint8_t*>(coffee.data()), coffee.size()),
              "8a2739c7761b0bf9fd03495eb8334435e1b405cdcb16589837cf724572580d72");
    // And the same through the file call.
    Options o;
    ASSERT_EQ(colornet_options_set_effort(o.options, 0), COLORNET_OK);
    ASSERT_EQ(colornet_convert_file(o.options, (dir / "in.png").c_str(), (dir / "out.png").c_str()), COLORNET_OK);
    EXPECT_EQ(slurp(dir / "out.png"), by_default);
}

// On a photo and on a smooth picture every higher effort gives the same
// palette and indices in a file no larger, the highest the smallest; the
// file call writes what the memory call gives.
TEST(PngOutput, HigherEffortSmallerFileSamePixels)
{
    TempDir dir;
    // Smooth: grey levels whose rows differ little from the rows above and
    // from left to right, with a speck of noise, so that filtered rows
    // deflate smaller than plain ones; all 256 levels, each kept exactly.
    // A band of stronger noise on a gentle slope, where the average of two
    // neighbours guesses best.
    const std::string smooth = grey_fixture(dir, "smooth.png", 200, 120, [](uint32_t x, uint32_t y) {
        const bool band = y >= 60 && y < 90;
        return band ? x / 2 + y + (x * x * 37 + y * y * 101) % 13 : x * x / 8 + y * y / 4 + (x * 7 + y * 13) % 3;
    });
    const std::vector<std::string> inputs = {slurp(shared_dir() / "corpus" / "photos" / "chelsea.png"), smooth};
    std::set<int> filter_kinds;
    for (std::size_t k = 0; k < inputs.size(); ++k) {
        SCOPED_TRACE(k);
        const std::string base = convert_with(0, 0, inputs[k]);
        const Decoded base_pixels = decode(base);
        std::vector<std::size_t> sizes;
        for (int effort = 1; effort <= COLORNET_MAX_EFFORT; ++effort) {
            SCOPED_TRACE(effort);
            const std::string tight = convert_with(0, effort, inputs[k]);
            sizes.push_back(tight.size());
            EXPECT_LE(tight.size(), base.size());
            const Decoded pixels = decode(tight);
            EXPECT_EQ(pixels.palette, base_pixels.palette);
            EXPECT_EQ(pixels.indices, base_pixels.indices);
        }
        EXPECT_EQ(*std::min_element(sizes.begin(), sizes.end()), sizes.back());
        EXPECT_LT(sizes.back(), base.size());
        const std::vector<int> filters = row_filters(convert_with(0, COLORNET_MAX_EFFORT, inputs[k]));
        filter_kinds.insert(filters.begin(), filters.end());
    }
    // The smooth picture deflates smaller with its rows filtered, each by
    // its own choice: every filter is used, and decodes to the pixels above.
    EXPECT_EQ(filter_kinds, (std::set<int>{0, 1, 2, 3, 4}));
    spit(dir / "photo.png", inputs[0]);
    Options o;
    ASSERT_EQ(colornet_options_set_effort(o.options, COLORNET_MAX_EFFORT), COLORNET_OK);
    ASSERT_EQ(colornet_convert_file(o.options, (dir / "photo.png").c_str(), (dir / "tight.png").c_str()),
              COLORNET_OK);
    EXPECT_EQ(slurp(dir / "tight.png"), convert(o.options, inputs[0]));
}

// Of a large picture the quick comparison of the two ways of filtering
// deflates bands of rows spread over it, not all of them: the choice still
// follows the picture, rows under their own filters for a smooth one and
// plain rows for a dithered photo (the front ends' settings).
TEST(PngOutput, LargePicturesStillChooseTheirFilters)
{
    TempDir dir;
    const struct {
        const char* name;
        std::string png;
        bool filtered;
    } cases[] = {
        {"smooth",
         grey_fixture(dir, "smooth.png", 1024, 600, [](uint32_t x, uint32_t y) { return x / 4 + y / 3 + (x * 7 + y * 13) % 3; }),
         true},
        {"astronaut", slurp(shared_dir() / "corpus" / "photos" / "astronaut.png"), false},
    };
    Options o;
    ASSERT_EQ(colornet_options_set_best(o.options, 1), COLORNET_OK);
    ASSERT_EQ(colornet_options_set_dither(o.options, COLORNET_PRESET_DITHER), COLORNET_OK);
    ASSERT_EQ(colornet_options_set_effort(o.options, COLORNET_PRESET_EFFORT), COLORNET_OK);
    for (const auto& c : cases) {
        const std::vector<int> filters = row_filters(convert(o.options, c.png));
        const bool any_filtered = std::any_of(filters.begin(), filters.end(), [](int f) { return f != 0; });
        EXPECT_EQ(any_filtered, c.filtered) << c.name;
    }
}

// Large image data is deflated in two halves joined into one zlib stream:
// zlib inflates it whole, its check value included, to rows libpng reads
// as the pixels of effort 0, and one thread writes the bytes two do. An
// 8-bit photo (many blocks a half), a 1-bit picture of an odd number of
// rows, one of two rows (a row a half), and noise that barely deflates
// (stored blocks).
TEST(PngOutput, LargeImageDataInflatesWholeAtEveryThreadCount)
{
    TempDir dir;
    PngFixture noise;
    noise.width = 700;
    noise.height = 400;
    noise.colour = [](uint32_t x, uint32_t y) {
        const uint32_t h = (x * 2654435761U) ^ (y * 2246822519U) ^ ((x * y) * 3266489917U);
        const uint32_t mixed = (h ^ (h >> 15)) * 2246822519U;
        return Rgb{static_cast<uint8_t>(mixed >> 24), static_cast<uint8_t>(mixed >> 16), static_cast<uint8_t>(mixed >> 8)};
    };
    write_png(dir / "noise.png", noise);
    const std::vector<std::string> inputs = {slurp(shared_dir() / "corpus" / "photos" / "astronaut.png"),
                                             picture_of_colours(dir, 2, 4000, 601),
                                             picture_of_colours(dir, 200, 140000, 2), slurp(dir / "noise.png")};
    const std::array<std::size_t, 4> heights = {512, 601, 2, 400};
    for (std::size_t k = 0; k < inputs.size(); ++k) {
        SCOPED_TRACE(k);
        const Decoded base = decode(convert_with(0, 0, inputs[k]));
        for (int effort = 1; effort <= COLORNET_MAX_EFFORT; ++effort) {
            SCOPED_TRACE(effort);
            std::string one_thread;
            for (const int threads : {1, 2, 0}) {
                Options o;
                ASSERT_EQ(colornet_options_set_effort(o.options, effort), COLORNET_OK);
                ASSERT_EQ(colornet_options_set_threads(o.options, threads), COLORNET_OK);
                const std::string png = convert(o.options, inputs[k]);
                if (threads == 1) one_thread = png;
                EXPECT_EQ(png, one_thread) << threads << " threads";
            }
            EXPECT_EQ(row_filters(one_thread).size(), heights[k]);
            const Decoded pixels = decode(one_thread);
            EXPECT_EQ(pixels.palette, base.palette);
            EXPECT_EQ(pixels.indices, base.indices);
        }
    }
}

namespace {

struct ProgressLog {
    std::vector<int> seen;
    int stop_at = 101;
};

int log_progress(void* user, int percent)
{
    auto* log = static_cast<ProgressLog*>(user);
    log->seen.push_back(percent);
    return percent >= log->stop_at ? 1 : 0;
}

}  // namespace

// With every row needed before the image data is made, progress still
// rises to 100 and a stop is honoured while the rows are mapped, with no
// file left behind.
TEST(PngOutput, ProgressAndStopAtHighEffort)
{
    TempDir dir;
    spit(dir / "photo.png", slurp(shared_dir() / "corpus" / "photos" / "chelsea.png"));
    for (int stop_at : {101, 60, 99}) {
        SCOPED_TRACE(stop_at);
        ProgressLog log;
        log.stop_at = stop_at;
        Options o;
        ASSERT_EQ(colornet_options_set_effort(o.options, COLORNET_MAX_EFFORT), COLORNET_OK);
        ASSERT_EQ(colornet_options_set_threads(o.options, 2), COLORNET_OK);
        ASSERT_EQ(colornet_options_set_progress_callback(o.options, log_progress, &log), COLORNET_OK);
        const fs::path out = dir / ("out" + std::to_string(stop_at) + ".png");
        const colornet_status status = colornet_convert_file(o.options, (dir / "photo.png").c_str(), out.c_str());
        ASSERT_FALSE(log.seen.empty());
        EXPECT_TRUE(std::is_sorted(log.seen.begin(), log.seen.end()));
        if (stop_at > 100) {
            EXPECT_EQ(status, COLORNET_OK);
            EXPECT_EQ(log.seen.back(), 100);
            EXPECT_GT(log.seen.size(), 10u);
        } else {
            EXPECT_EQ(status, COLORNET_ABORTED);
            EXPECT_FALSE(fs::exists(out));
            // Stopped at the first report that reached the stop.
            EXPECT_GE(log.seen.back(), stop_at);
            EXPECT_LT(log.seen[log.seen.size() - 2], stop_at);
        }
    }
}

TEST(PngOutput, SettersRefuseValuesOutOfRange)
{
    Options o;
    for (int strip : {-1, 2}) EXPECT_EQ(colornet_options_set_strip(o.options, strip), COLORNET_INVALID_ARGUMENT);
    for (int effort : {-1, COLORNET_MAX_EFFORT + 1})
        EXPECT_EQ(colornet_options_set_effort(o.options, effort), COLORNET_INVALID_ARGUMENT);
    EXPECT_EQ(colornet_options_set_strip(nullptr, 1), COLORNET_INVALID_ARGUMENT);
    EXPECT_EQ(colornet_options_set_effort(nullptr, 1), COLORNET_INVALID_ARGUMENT);
    // A refused value leaves the record as it was: still stripping, still at effort 2.
    ASSERT_EQ(colornet_options_set_strip(o.options, 1), COLORNET_OK);
    ASSERT_EQ(colornet_options_set_effort(o.options, 2), COLORNET_OK);
    EXPECT_EQ(colornet_options_set_strip(o.options, 5), COLORNET_INVALID_ARGUMENT);
    EXPECT_EQ(colornet_options_set_effort(o.options, 9), COLORNET_INVALID_ARGUMENT);
    const std::string input = slurp(suite("g03n2c08.png"));
    EXPECT_EQ(convert(o.options, input), convert_with(1, 2, input));
}

// Pillow reads every kind of file written (each bit depth, colour chunks,
// tRNS) to the pixels libpng reads.
TEST(PngOutput, PillowReadsEveryFile)
{
    std::string probe = PYTHON;
    probe.append(" -c 'import PIL' 2>/dev/null");
    if (std::system(probe.c_str()) != 0) GTEST_SKIP() << "no Pillow";
    TempDir dir;
    std::vector<std::string> outputs;
    for (int colours : {2, 4, 16, 200}) {
        TempDir fixture_dir;
        outputs.push_back(convert_with(0, COLORNET_MAX_EFFORT, picture_of_colours(fixture_dir, colours, 29, 11)));
    }
    outputs.push_back(convert_with(0, COLORNET_MAX_EFFORT, slurp(suite("ccwn2c08.png"))));
    outputs.push_back(convert_with(0, COLORNET_MAX_EFFORT,
                                   with_chunk_after_ihdr(rgb_fixture(dir), chunk("iCCP", iccp_data()))));
    Options alpha;
    ASSERT_EQ(colornet_options_set_keep_alpha(alpha.options, 1), COLORNET_OK);
    ASSERT_EQ(colornet_options_set_effort(alpha.options, COLORNET_MAX_EFFORT), COLORNET_OK);
    ASSERT_EQ(colornet_options_set_colors(alpha.options, 4), COLORNET_OK);
    outputs.push_back(convert(alpha.options, slurp(suite("basn6a08.png"))));
    std::string arguments;
    for (std::size_t k = 0; k < outputs.size(); ++k) {
        const std::string name = "out" + std::to_string(k);
        spit(dir / (name + ".png"), outputs[k]);
        const Decoded pixels = decode(outputs[k]);
        std::string rgba;
        for (std::size_t p = 0; p < pixels.indices.size(); ++p) {
            const std::size_t index = pixels.indices[p];
            rgba.append(reinterpret_cast<const char*>(pixels.palette.data() + 3 * index), 3);
            rgba += static_cast<char>(index < pixels.palette_alpha.size() ? pixels.palette_alpha[index] : 255);
        }
        spit(dir / (name + ".rgba"), rgba);
        arguments.append(" ").append((dir / name).string());
    }
    std::string command = PYTHON;
    command.append(" ");
    command.append(COLORNET_SOURCE_DIR).append("/tests/pillow_reads.py").append(arguments);
    command.append(" >").append((dir / "pillow.txt").string()).append(" 2>&1");
    EXPECT_EQ(std::system(command.c_str()), 0) << slurp(dir / "pillow.txt");
}

// The memory limit counts the writer's compressors and row copies at an
// effort above 0, and only where a file is written.
TEST(PngOutput, MemoryLimitCountsTheEffort)
{
    constexpr std::size_t LIMIT = std::size_t{8} << 20;   // ample at effort 0, short of the compressors
    TempDir dir;
    const std::string input = rgb_fixture(dir, 64, 64);
    const Decoded pixels = read_truecolour(dir / "fixture.png");
    for (int effort = 0; effort <= COLORNET_MAX_EFFORT; ++effort) {
        SCOPED_TRACE(effort);
        Options o;
        ASSERT_EQ(colornet_options_set_memory_limit(o.options, LIMIT), COLORNET_OK);
        ASSERT_EQ(colornet_options_set_effort(o.options, effort), COLORNET_OK);
        void* out = nullptr;
        std::size_t size = 0;
        EXPECT_EQ(colornet_convert_memory(o.options, input.data(), input.size(), &out, &size),
                  effort == 0 ? COLORNET_OK : COLORNET_OUT_OF_MEMORY);
        colornet_free(out);
        colornet_result* result = nullptr;
        EXPECT_EQ(colornet_quantize(o.options, pixels.rgb.data(), 64, 64, 64 * 3, COLORNET_RGB, &result), COLORNET_OK);
        colornet_result_free(result);
    }
}
