// Faults that the other checks let through, each pinned by an input where
// the behaviour changes: numbers too long for 64 bits, interlaced input read
// without the library's complaint, an output name that appears between the
// probe and the open, the compression settings of the written data, and
// where the search starts in the topmost run of equal greens.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <vector>

#include "quant/quant_internal.hpp"
#include "support.hpp"

namespace {

std::vector<uint8_t> file_bytes(const fs::path& file)
{
    std::ifstream in(file, std::ios::binary);
    return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

}  // namespace

// Arguments of 19 and 20 digits. Accumulated in 64 bits without saturating,
// several of them wrap around to a valid count or factor (2^64 + 16 to 16,
// -(2^64 - 15) to 15, 2^64 + 1 to 1, ...); saturated, they are as far out of
// range as they look.
struct LongNumberCase {
    const char* count;
    const char* sfactor;
    int expected_count;     // 0: the count is refused
    int expected_sfactor;
};

const LongNumberCase LONG_NUMBER_CASES[] = {
    {"99999999999999999999", "15", 0, 0},
    {"-99999999999999999999", "15", 0, 0},
    {"18446744073709551632", "15", 0, 0},     // 2^64 + 16
    {"-18446744073709551601", "15", 0, 0},    // -(2^64 - 15)
    {"9223372036854775824", "15", 0, 0},      // 2^63 + 16
    {"4294967312", "15", 0, 0},               // 2^32 + 16
    {"00000000000000000016", "15", 16, 15},   // long, but only zeros in front
    {" +0000000000000000000256", "2", 256, 2},
    {"8", "99999999999999999999", 8, 30},
    {"8", "-99999999999999999999", 8, 1},
    {"8", "18446744073709551617", 8, 30},     // 2^64 + 1
    {"8", "-18446744073709551602", 8, 1},     // -(2^64 - 14)
    {"8", "9223372036854775808", 8, 30},      // 2^63
    {"8", "00000000000000000007", 8, 7},
    {"8", "-00000000000000000007", 8, 1},
};

void PrintTo(const LongNumberCase& c, std::ostream* os)
{
    *os << '"' << c.count << "\" \"" << c.sfactor << '"';
}

class LongNumbers : public ::testing::TestWithParam<LongNumberCase> {};

TEST_P(LongNumbers, SaturateInsteadOfWrapping)
{
    const LongNumberCase& c = GetParam();
    TempDir dir;
    write_png(dir / "pic.png", PngFixture{.width = 20, .height = 20});
    const RunResult run = run_tool(dir.path(), {"pic.png", c.count, c.sfactor});
    const auto lines = run.lines();
    if (c.expected_count == 0) {
        // Refused like any count outside 1 ... 256: banner, empty line, error.
        EXPECT_EQ(run.status, 1);
        ASSERT_EQ(lines.size(), 5u) << run.out;
        EXPECT_EQ(lines[3], "");
        EXPECT_EQ(lines[4], "=== Error: color count must be 1..256!");
        EXPECT_EQ(files_in(dir.path()), std::vector<std::string>{"pic.png"});
    } else {
        ASSERT_EQ(run.status, 0) << run.out;
        EXPECT_TRUE(has_line(run, "Requested color count = " + std::to_string(c.expected_count))) << run.out;
        EXPECT_EQ(last_line(run), "Colornet method, pic0.png, sFactor= " + std::to_string(c.expected_sfactor) +
                                      ", " + std::to_string(c.expected_count) + " colors saved.");
        EXPECT_EQ(read_paletted(dir / "pic0.png").palette.size(), 3u * c.expected_count);
    }
    EXPECT_EQ(run.err, "");
}

INSTANTIATE_TEST_SUITE_P(Arguments, LongNumbers, ::testing::ValuesIn(LONG_NUMBER_CASES));

// Interlaced input is read pass by pass by the library: stderr stays empty
// (without the reader's interlace handling libpng warns there) and the
// written file is byte for byte the one its plain twin gives.
struct InterlacedCase {
    const char* name;
    PngFixture plain;
    std::vector<std::string> args;
};

const InterlacedCase INTERLACED_CASES[] = {
    {"rgb", PngFixture{.width = 61, .height = 33}, {"32", "1"}},
    {"rgba16", PngFixture{.width = 29, .height = 17, .color_type = 6, .bit_depth = 16}, {"16", "3"}},
    {"onePixel", PngFixture{.width = 1, .height = 1}, {}},
    {"narrow", PngFixture{.width = 3, .height = 70}, {"256", "1"}},
    // Large enough to be mapped in the background.
    {"background", PngFixture{.width = 300, .height = 240}, {"200", "5"}},
};

void PrintTo(const InterlacedCase& c, std::ostream* os)
{
    *os << c.name;
}

class InterlacedInput : public ::testing::TestWithParam<InterlacedCase> {};

TEST_P(InterlacedInput, CleanStderrAndTheSameFileAsThePlainTwin)
{
    const InterlacedCase& c = GetParam();
    TempDir dir;
    PngFixture interlaced = c.plain;
    interlaced.interlaced = true;
    write_png(dir / "plain.png", c.plain);
    write_png(dir / "adam.png", interlaced);

    std::vector<std::string> args = {"plain.png"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const RunResult plain = run_tool(dir.path(), args);
    args[0] = "adam.png";
    const RunResult adam = run_tool(dir.path(), args);
    ASSERT_EQ(plain.status, 0) << plain.out;
    ASSERT_EQ(adam.status, 0) << adam.out;
    EXPECT_EQ(plain.err, "");
    EXPECT_EQ(adam.err, "");
    EXPECT_TRUE(has_line(adam, "--- interlaced!"));
    const std::vector<uint8_t> expected = file_bytes(dir / "plain0.png");
    ASSERT_FALSE(expected.empty());
    EXPECT_TRUE(file_bytes(dir / "adam0.png") == expected);
}

INSTANTIATE_TEST_SUITE_P(Reading, InterlacedInput, ::testing::ValuesIn(INTERLACED_CASES),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

// A file that appears after the probe found its name free must stay as it
// is: the output is created exclusively, and the tool goes on to the next
// name. The preloaded shim creates the file right after the probe.
TEST(OutputRace, AFileAppearingAfterTheProbeIsLeftAloneAndSkipped)
{
    TempDir dir;
    write_png(dir / "photo.png", PngFixture{.width = 40, .height = 30});
    const std::string intruder = "appeared between the probe and the open";
    // The sanitizer runtime wants to come first among the loaded libraries;
    // the preloaded shim comes before it, which is harmless here.
    const char* asan_options = std::getenv("ASAN_OPTIONS");
    const std::string sanitizer = std::string("ASAN_OPTIONS=") + (asan_options != nullptr ? asan_options : "") +
                                  ":verify_asan_link_order=0";
    const RunResult run = run_tool_with_env(dir.path(), {"photo.png", "4"},
                                            {std::string("LD_PRELOAD=") + COLORNET_OUTPUT_RACE_SHIM,
                                             "COLORNET_RACE_NAME=photo0.png", "COLORNET_RACE_TEXT=" + intruder,
                                             sanitizer});
    ASSERT_EQ(run.status, 0) << run.out << run.err;
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(last_line(run), "Colornet method, photo1.png, sFactor= 15, 4 colors saved.");
    const std::vector<uint8_t> left = file_bytes(dir / "photo0.png");
    EXPECT_EQ(std::string(left.begin(), left.end()), intruder);
    EXPECT_EQ(files_in(dir.path()), (std::vector<std::string>{"photo.png", "photo0.png", "photo1.png"}));
    EXPECT_EQ(read_paletted(dir / "photo1.png").palette.size(), 12u);
}

namespace {

// The data bytes of the first IDAT chunk.
std::vector<uint8_t> first_idat(const fs::path& file)
{
    const std::vector<uint8_t> bytes = file_bytes(file);
    std::size_t at = 8;
    while (at + 12 <= bytes.size()) {
        const uint32_t length = (uint32_t{bytes[at]} << 24) | (uint32_t{bytes[at + 1]} << 16) |
                                (uint32_t{bytes[at + 2]} << 8) | bytes[at + 3];
        const std::size_t data = at + 8;
        if (data + length > bytes.size()) break;
        if (std::equal(bytes.begin() + static_cast<std::ptrdiff_t>(at + 4), bytes.begin() + static_cast<std::ptrdiff_t>(data),
                       "IDAT"))
            return std::vector<uint8_t>(bytes.begin() + static_cast<std::ptrdiff_t>(data),
                                        bytes.begin() + static_cast<std::ptrdiff_t>(data + length));
        at = data + length + 4;
    }
    return {};
}

}  // namespace

// The picture data goes through zlib at the library's default level and
// strategy: the stream opens with 78 9c (a 32 KiB window, default level).
// A different level changes the second byte (01, 5e, da), and so do the
// strategies that give up on matching (Huffman only, run lengths). The
// pictures hold more than 16 KiB of rows, so libpng keeps the full window.
struct DeflateCase {
    const char* name;
    PngFixture fixture;
    std::vector<std::string> args;
};

const DeflateCase DEFLATE_CASES[] = {
    {"noise", PngFixture{.width = 256, .height = 128, .colour = [](uint32_t x, uint32_t y) {
                             const uint32_t h = (x * 2654435761u) ^ (y * 2246822519u);
                             return Rgb{static_cast<uint8_t>(h), static_cast<uint8_t>(h >> 8), static_cast<uint8_t>(h >> 16)};
                         }},
     {"256", "1"}},
    {"flat", PngFixture{.width = 200, .height = 100, .colour = [](uint32_t, uint32_t) { return Rgb{90, 30, 200}; }},
     {"2"}},
    {"gradient", PngFixture{.width = 500, .height = 400}, {"64", "10"}},
};

void PrintTo(const DeflateCase& c, std::ostream* os)
{
    *os << c.name;
}

class DeflateHeader : public ::testing::TestWithParam<DeflateCase> {};

TEST_P(DeflateHeader, FirstIdatOpensWithTheDefaultZlibHeader)
{
    const DeflateCase& c = GetParam();
    TempDir dir;
    write_png(dir / "in.png", c.fixture);
    std::vector<std::string> args = {"in.png"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const RunResult run = run_tool(dir.path(), args);
    ASSERT_EQ(run.status, 0) << run.out;
    const std::vector<uint8_t> data = first_idat(dir / "in0.png");
    ASSERT_GE(data.size(), 2u);
    EXPECT_EQ(data[0], 0x78);
    EXPECT_EQ(data[1], 0x9c);
}

INSTANTIATE_TEST_SUITE_P(Writing, DeflateHeader, ::testing::ValuesIn(DEFLATE_CASES),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

// The search for a green starts in the middle of that green's run of
// entries; for the topmost run the middle is (first + last) / 2 rounded
// down, the last being the network's last entry. Runs of even length tell a
// rounding slip one way, odd ones the other.
struct TopRunCase {
    const char* name;
    std::vector<std::array<int32_t, 3>> entries;   // blue, green, red
};

const TopRunCase TOP_RUN_CASES[] = {
    {"twoOfTwo", {{0, 90, 0}, {7, 90, 7}}},
    {"twoAtTheTop", {{0, 10, 0}, {0, 200, 0}, {5, 200, 5}}},
    {"twoAtTheTopUnsorted", {{5, 200, 5}, {3, 40, 1}, {0, 10, 0}, {0, 200, 0}, {9, 10, 2}}},
    {"fourAtTheTop", {{1, 255, 1}, {0, 3, 0}, {2, 255, 2}, {0, 100, 0}, {3, 255, 3}, {4, 255, 4}}},
    {"threeAtTheTop", {{0, 0, 0}, {1, 77, 1}, {2, 77, 2}, {3, 77, 3}}},
    {"oneAtTheTop", {{0, 5, 0}, {0, 5, 9}, {0, 250, 0}}},
    {"allEqual", std::vector<std::array<int32_t, 3>>(6, {12, 128, 34})},
    {"allAtGreenZero", {{3, 0, 3}, {0, 0, 0}, {9, 0, 1}, {4, 0, 4}}},
};

void PrintTo(const TopRunCase& c, std::ostream* os)
{
    *os << c.name;
}

class TopGreenRun : public ::testing::TestWithParam<TopRunCase> {};

TEST_P(TopGreenRun, SearchStartsInTheMiddleOfTheRun)
{
    const TopRunCase& c = GetParam();
    const int32_t entries = static_cast<int32_t>(c.entries.size());
    Network net;
    net.entry_count = entries;
    for (int32_t i = 0; i < entries; ++i)
        net.net_table[i] = NetworkEntry{c.entries[i][0], c.entries[i][1], c.entries[i][2], i};
    build_green_index(net);

    std::vector<int32_t> greens;
    for (const auto& e : c.entries) greens.push_back(e[1]);
    std::sort(greens.begin(), greens.end());
    const int32_t top = greens.back();
    const int32_t first = static_cast<int32_t>(std::find(greens.begin(), greens.end(), top) - greens.begin());
    const int32_t last = entries - 1;
    EXPECT_EQ(net.green_index[top], (first + last) >> 1) << "run of " << last - first + 1 << " from " << first;
    for (int32_t v = top + 1; v < GREEN_VALUES; ++v) ASSERT_EQ(net.green_index[v], last) << v;
    // The sort put the topmost run where the index expects it.
    for (int32_t i = first; i <= last; ++i) EXPECT_EQ(net.net_table[i].green, top) << i;
}

INSTANTIATE_TEST_SUITE_P(GreenIndex, TopGreenRun, ::testing::ValuesIn(TOP_RUN_CASES),
                         [](const auto& param_info) { return std::string(param_info.param.name); });
