// Ancillary chunks end a run exactly as libpng's standard handling ends the
// file: the same refusal or the same written picture, the same library lines
// on standard error. Each case is a small file built chunk by chunk; the
// expectation comes from a plain libpng reading of the same file (and, where
// it matters, from the library's message itself).
#include <gtest/gtest.h>

#include <zlib.h>

#include <fstream>
#include <string>
#include <vector>

#include "support.hpp"

namespace {

constexpr uint32_t SIDE = 4;   // the pictures are 4 x 4 RGB, 8 bits a sample

using Bytes = std::vector<uint8_t>;

void put32(Bytes& out, uint32_t v)
{
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<uint8_t>(v >> shift));
}

Bytes be32(uint32_t v)
{
    Bytes out;
    put32(out, v);
    return out;
}

Bytes text(const std::string& s)
{
    return Bytes(s.begin(), s.end());
}

Bytes operator+(Bytes a, const Bytes& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

Bytes deflated(const Bytes& data)
{
    uLongf size = compressBound(static_cast<uLong>(data.size()));
    Bytes out(size);
    if (compress(out.data(), &size, data.data(), static_cast<uLong>(data.size())) != Z_OK) throw std::runtime_error("compress");
    out.resize(size);
    return out;
}

// A chunk with its checksum; a declared length other than the data's makes
// a chunk whose claim runs past its data (and, here, past the file's end).
Bytes chunk(const std::string& type, const Bytes& data, int64_t declared = -1)
{
    Bytes out;
    put32(out, declared < 0 ? static_cast<uint32_t>(data.size()) : static_cast<uint32_t>(declared));
    Bytes body = text(type) + data;
    out.insert(out.end(), body.begin(), body.end());
    put32(out, static_cast<uint32_t>(crc32(0, body.data(), static_cast<uInt>(body.size()))));
    return out;
}

const Bytes SIGNATURE = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};

Bytes header_chunk()
{
    return chunk("IHDR", be32(SIDE) + be32(SIDE) + Bytes{8, 2, 0, 0, 0});
}

Bytes image_chunks()
{
    Bytes raw;
    for (uint32_t y = 0; y < SIDE; ++y) {
        raw.push_back(0);   // filter type None
        for (uint32_t x = 0; x < SIDE * 3; ++x) raw.push_back(static_cast<uint8_t>(x * 40 + y * 7));
    }
    return chunk("IDAT", deflated(raw)) + chunk("IEND", {});
}

void save(const fs::path& file, const Bytes& bytes)
{
    std::ofstream(file, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                static_cast<std::streamsize>(bytes.size()));
}

// Every ancillary chunk type libpng reads, with data that is valid for the
// 4 x 4 RGB picture (hIST is out of place without a palette, as it must be).
struct Ancillary {
    const char* type;
    Bytes data;
};

const std::vector<Ancillary>& ancillary_chunks()
{
    static const std::vector<Ancillary> chunks = {
        {"bKGD", Bytes{0, 1, 0, 2, 0, 3}},
        {"cHRM", be32(31270) + be32(32900) + be32(64000) + be32(33000) + be32(30000) + be32(60000) + be32(15000) + be32(6000)},
        {"eXIf", text("MM") + Bytes{0, 42, 0, 0, 0, 8, 0, 0}},
        {"gAMA", be32(45455)},
        {"hIST", Bytes{0, 1, 0, 2}},
        {"iCCP", text("ICC") + Bytes{0, 0} + deflated(Bytes(200, 0))},
        {"iTXt", text("Comment") + Bytes{0, 0, 0, 0, 0} + text("hello")},
        {"oFFs", be32(1) + be32(2) + Bytes{0}},
        {"pCAL", text("cal") + Bytes{0} + be32(0) + be32(100) + Bytes{0, 2} + text("u") + Bytes{0} + text("0") + Bytes{0} + text("1")},
        {"pHYs", be32(2835) + be32(2835) + Bytes{1}},
        {"sBIT", Bytes{8, 8, 8}},
        {"sCAL", Bytes{1} + text("1") + Bytes{0} + text("1")},
        {"sPLT", text("pal") + Bytes{0, 8, 1, 2, 3, 4, 0, 5}},
        {"sRGB", Bytes{0}},
        {"tEXt", text("Comment") + Bytes{0} + text("hello")},
        {"tIME", Bytes{7, 228, 1, 2, 3, 4, 5}},
        {"tRNS", Bytes{0, 1, 0, 2, 0, 3}},
        {"zTXt", text("Comment") + Bytes{0, 0} + deflated(text("hello"))},
    };
    return chunks;
}

std::vector<std::string> ancillary_types()
{
    std::vector<std::string> types;
    for (const Ancillary& a : ancillary_chunks()) types.emplace_back(a.type);
    return types;
}

const Bytes& data_of(const std::string& type)
{
    for (const Ancillary& a : ancillary_chunks())
        if (type == a.type) return a.data;
    throw std::runtime_error("no data for " + type);
}

// Runs the tool on `bytes` and checks that the run ends as libpng's standard
// handling of the same file ends; returns the run for further checks.
RunResult run_like_the_library(const TempDir& dir, const Bytes& bytes)
{
    save(dir / "in.png", bytes);
    const LibraryReading library = standard_library_reading(dir / "in.png");
    const RunResult run = run_tool(dir.path(), {"in.png", "8"});
    EXPECT_EQ(run.err, library.messages);
    if (library.refused) {
        EXPECT_EQ(run.status, 1) << run.out;
        EXPECT_EQ(last_line(run), "=== Error: There was a problem reading the file!");
        EXPECT_EQ(files_in(dir.path()), std::vector<std::string>{"in.png"});
    } else {
        EXPECT_EQ(run.status, 0) << run.out;
        EXPECT_EQ(last_line(run), "Colornet method, in0.png, sFactor= 15, 8 colors saved.");
        if (run.status == 0) {
            EXPECT_EQ(count_non_nearest(read_truecolour(dir / "in.png"), read_paletted(dir / "in0.png")), 0u);
        }
    }
    return run;
}

}  // namespace

class AncillaryChunk : public ::testing::TestWithParam<std::string> {};

TEST_P(AncillaryChunk, BeforeTheHeaderIsRefused)
{
    const std::string& type = GetParam();
    TempDir dir;
    const RunResult run = run_like_the_library(dir, SIGNATURE + chunk(type, data_of(type)) + header_chunk() + image_chunks());
    EXPECT_EQ(run.err, "libpng error: " + type + ": missing IHDR\n");
}

TEST_P(AncillaryChunk, InPlaceIsReadAsTheLibraryReadsIt)
{
    const std::string& type = GetParam();
    TempDir dir;
    run_like_the_library(dir, SIGNATURE + header_chunk() + chunk(type, data_of(type)) + image_chunks());
}

INSTANTIATE_TEST_SUITE_P(Types, AncillaryChunk, ::testing::ValuesIn(ancillary_types()),
                         [](const auto& param_info) { return param_info.param; });

// A length claim far beyond the file's end, above and below the size from
// which libpng warns about the chunk length, after and before the header.
struct ForgedCase {
    uint32_t declared;
    bool before_header;
};

void PrintTo(const ForgedCase& c, std::ostream* os)
{
    *os << c.declared << (c.before_header ? " before the header" : " after the header");
}

class ForgedLength : public ::testing::TestWithParam<std::tuple<std::string, ForgedCase>> {};

TEST_P(ForgedLength, EndsAsTheLibraryEndsIt)
{
    const auto& [type, forged] = GetParam();
    TempDir dir;
    // The data that is there is followed by filler, not by a checksum.
    const Bytes cut_short = be32(forged.declared) + text(type) + data_of(type) + Bytes(40, 'l');
    const Bytes file = forged.before_header ? SIGNATURE + cut_short + header_chunk() + image_chunks()
                                            : SIGNATURE + header_chunk() + cut_short + image_chunks();
    const RunResult run = run_like_the_library(dir, file);
    EXPECT_EQ(run.status, 1);
    const std::string final_line = forged.before_header ? "libpng error: " + type + ": missing IHDR\n" : "libpng error: Read Error\n";
    ASSERT_GE(run.err.size(), final_line.size());
    EXPECT_EQ(run.err.substr(run.err.size() - final_line.size()), final_line);
    const bool warned = run.err.find("libpng warning: " + type + ": chunk data is too large\n") == 0;
    EXPECT_EQ(warned, forged.declared > 8000000u) << run.err;
}

INSTANTIATE_TEST_SUITE_P(Types, ForgedLength,
                         ::testing::Combine(::testing::ValuesIn(ancillary_types()),
                                            ::testing::Values(ForgedCase{9000000, false}, ForgedCase{5000, false},
                                                              ForgedCase{9000000, true})),
                         [](const auto& param_info) {
                             const ForgedCase& f = std::get<1>(param_info.param);
                             return std::get<0>(param_info.param) + "_" + std::to_string(f.declared) +
                                    (f.before_header ? "_before_header" : "");
                         });

TEST(ForgedLength, SavedSlowInputEndsWithTheLibraryLines)
{
    TempDir dir;
    fs::copy_file(fs::path(COLORNET_SOURCE_DIR) / "fuzz" / "regressions" / "splt-forged-length-slow.png", dir / "in.png");
    const RunResult run = run_tool(dir.path(), {"in.png"});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, "libpng warning: gAMA: CRC error\n"
                       "libpng warning: sPLT: chunk data is too large\n"
                       "libpng error: Read Error\n");
    EXPECT_EQ(last_line(run), "=== Error: There was a problem reading the file!");
    EXPECT_EQ(files_in(dir.path()), std::vector<std::string>{"in.png"});
}

// libpng keeps count of the text and suggested-palette chunks it stores and
// stops storing them near its limit of 1000; at the limit a cut-short chunk
// is skipped by the library itself, one warning or none.
TEST(ForgedLength, NearTheLibrarysChunkCountLimit)
{
    for (const char* type : {"sPLT", "tEXt", "pCAL"}) {
        for (uint32_t stored : {997u, 998u, 999u}) {
            SCOPED_TRACE(std::string(type) + " after " + std::to_string(stored) + " text chunks");
            Bytes texts;
            for (uint32_t k = 0; k < stored; ++k) texts = texts + chunk("tEXt", text(std::to_string(k)) + Bytes{0} + text("v"));
            const Bytes cut_short = be32(9000000) + text(type) + data_of(type) + Bytes(40, 'l');
            TempDir dir;
            const RunResult run = run_like_the_library(dir, SIGNATURE + header_chunk() + texts + cut_short + image_chunks());
            EXPECT_EQ(run.err.find("No space in chunk cache for sPLT") != std::string::npos,
                      std::string(type) == "sPLT" && stored == 998u) << run.err;
        }
    }
}

// An ICC profile of `size` bytes that claims `claimed` bytes: a 132-byte
// header of zeros but for that claim (no signature, no tags), then noise so
// that the compressed chunk is longer than the part the library reads before
// it looks at the profile.
Bytes icc_chunk(uint32_t claimed, std::size_t size)
{
    constexpr std::size_t ICC_HEADER = 132;
    Bytes profile = be32(claimed) + Bytes(ICC_HEADER - 4, 0);
    for (std::size_t k = profile.size(); k < size; ++k) profile.push_back(static_cast<uint8_t>((k * 2654435761u) >> 24));
    return chunk("iCCP", text("ICC") + Bytes{0, 0} + deflated(profile));
}

// The library's colour-space checks print their warnings and go on.
struct WarningCase {
    const char* name;
    std::vector<Bytes> chunks;   // between the header and the image
    const char* expected_err;
};

void PrintTo(const WarningCase& c, std::ostream* os)
{
    *os << c.name;
}

class LibraryWarnings : public ::testing::TestWithParam<WarningCase> {};

TEST_P(LibraryWarnings, ArePrintedAndTheFileIsWritten)
{
    const WarningCase& c = GetParam();
    Bytes file = SIGNATURE + header_chunk();
    for (const Bytes& extra : c.chunks) file = file + extra;
    TempDir dir;
    const RunResult run = run_like_the_library(dir, file + image_chunks());
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.err, c.expected_err);
}

const WarningCase WARNING_CASES[] = {
    {"srgb_unknown_intent", {chunk("sRGB", Bytes{9})},
     "libpng warning: sRGB: profile 'sRGB': 9h: invalid sRGB rendering intent\n"},
    {"srgb_wrong_length", {chunk("sRGB", Bytes{0, 0})}, "libpng warning: sRGB: invalid\n"},
    {"srgb_twice", {chunk("sRGB", Bytes{0}), chunk("sRGB", Bytes{0})}, "libpng warning: sRGB: too many profiles\n"},
    {"gamma_against_srgb", {chunk("gAMA", be32(100000)), chunk("sRGB", Bytes{0})},
     "libpng warning: sRGB: gamma value does not match sRGB\n"},
    {"gamma_zero", {chunk("gAMA", be32(0))}, "libpng warning: gAMA: gamma value out of range\n"},
    {"iccp_chunk_too_short", {chunk("iCCP", text("ICC") + Bytes{0, 0} + deflated(Bytes(200, 0)))},
     "libpng warning: iCCP: too short\n"},
    {"iccp_profile_claims_nothing", {icc_chunk(0, 300)}, "libpng warning: iCCP: profile 'ICC': 0h: too short\n"},
    {"iccp_profile_without_signature", {icc_chunk(300, 300), chunk("sRGB", Bytes{0})},
     "libpng warning: iCCP: profile 'ICC': 0h: invalid signature\n"},
};

INSTANTIATE_TEST_SUITE_P(Cases, LibraryWarnings, ::testing::ValuesIn(WARNING_CASES),
                         [](const auto& param_info) { return std::string(param_info.param.name); });
