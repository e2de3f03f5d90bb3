// Every file of the PNG conformance suite ends in a written paletted file or
// in exactly one error line. The expected outcome comes from facts about the
// file itself (its name marks the corrupt ones; its IHDR and chunks tell the
// rest), never from the program's output.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <fstream>
#include <set>

#include "support.hpp"

namespace {

// Written means exit status 0 and one new file. Refused and LibraryError both mean status 1, one
// error line and no new file; they differ in the text of the last line and in whether libpng
// itself gives up on the file.
enum class Outcome { Written, Refused, LibraryError };

struct SuiteFile {
    std::string name;
    Outcome expected;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// SuiteFile; failures then show the file name instead of raw bytes.
void PrintTo(const SuiteFile& f, std::ostream* os)
{
    *os << f.name;
}

fs::path suite_dir()
{
    return shared_dir() / "corpus" / "pngsuite";
}

Outcome expected_outcome(const fs::path& file)
{
    // Tested first, so the header and chunk reads below run only on files not marked corrupt.
    if (file.filename().string()[0] == 'x') return Outcome::LibraryError;   // the suite's corrupt files
    std::ifstream in(file, std::ios::binary);
    std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // 8 signature bytes, 4 of length and 4 of chunk type make 16; width (4), height (4) and depth
    // (1) bring the colour type to offset 25. at() throws on a shorter file.
    const int color_type = bytes.at(25);   // IHDR data starts at 16: width, height, depth, colour type
    const auto chunks = list_chunks(file);
    const bool has_plte = std::any_of(chunks.begin(), chunks.end(), [](const Chunk& c) { return c.type == "PLTE"; });
    // Types 2 and 6 are truecolour without and with alpha. PNG lets them carry a suggested
    // palette, yet such a file is expected to be refused.
    return (color_type == 2 || color_type == 6) && !has_plte ? Outcome::Written : Outcome::Refused;
}

std::vector<SuiteFile> suite_files()
{
    std::vector<SuiteFile> files;
    for (const auto& entry : fs::directory_iterator(suite_dir())) {
        if (entry.path().extension() != ".png") continue;
        files.push_back(SuiteFile{entry.path().filename().string(), expected_outcome(entry.path())});
    }
    // Directory iteration order is unspecified; sorting keeps the order of the parameters stable.
    std::sort(files.begin(), files.end(), [](const SuiteFile& a, const SuiteFile& b) { return a.name < b.name; });
    return files;
}

std::string test_name(const std::string& file)
{
    // GoogleTest allows only letters, digits and underscores here, so the extension goes. Names
    // must stay unique up to the first dot.
    return file.substr(0, file.find('.'));
}

}  // namespace

TEST(PngSuite, IsPresent)
{
    // A partly copied suite would otherwise just yield fewer parameterized tests and still pass.
    EXPECT_GE(suite_files().size(), 170u) << "conformance suite missing from " << suite_dir();
}

class PngSuite : public ::testing::TestWithParam<SuiteFile> {};

TEST_P(PngSuite, EndsInAFileOrOneErrorLine)
{
    const SuiteFile& f = GetParam();
    TempDir dir;
    fs::copy_file(suite_dir() / f.name, dir / f.name);
    const RunResult run = run_tool(dir.path(), {f.name});
    const auto lines = run.lines();
    // Stops the test here, because lines.back() below needs at least one line.
    ASSERT_FALSE(lines.empty());
    const auto error_lines = std::count_if(lines.begin(), lines.end(),
                                           [](const std::string& l) { return l.rfind("=== Error: ", 0) == 0; });
    std::vector<std::string> left;
    for (const auto& e : fs::directory_iterator(dir.path()))
        if (e.path().filename() != f.name) left.push_back(e.path().filename().string());
    // The library's own lines, warnings included, are those of its standard handling.
    const LibraryReading library = standard_library_reading(dir / f.name);
    EXPECT_EQ(run.err, library.messages);
    // Checks the outcome foretold from the name against libpng's own reading.
    EXPECT_EQ(library.refused, f.expected == Outcome::LibraryError);

    switch (f.expected) {
    case Outcome::Written: {
        EXPECT_EQ(run.status, 0) << run.out << run.err;
        EXPECT_EQ(error_lines, 0);
        // Fatal on failure, since left[0] is read next.
        ASSERT_EQ(left.size(), 1u);
        const Decoded in = read_truecolour(dir / f.name);
        const Decoded out = read_paletted(dir / left[0]);
        EXPECT_EQ(out.color_type, 3);
        EXPECT_EQ(count_non_nearest(in, out), 0u);
        // A picture of at most 256 colours keeps exactly its own.
        std::set<std::array<uint8_t, 3>> colours;
        for (std::size_t k = 0; k < in.rgb.size(); k += 3) colours.insert({in.rgb[k], in.rgb[k + 1], in.rgb[k + 2]});
        const std::size_t entries = colours.size() <= 256 ? colours.size() : 256;
        // Three bytes per entry: 10 distinct colours give 30 bytes, 300 are capped at 256 entries
        // and give 768.
        EXPECT_EQ(out.palette.size(), 3 * entries);
        if (colours.size() <= 256) {
            EXPECT_EQ(out.rgb, in.rgb);
        }
        EXPECT_EQ(lines.back(), "Colornet method, " + left[0] + ", sFactor= 15, " + std::to_string(entries) +
                                    " colors saved.");
        break;
    }
    case Outcome::Refused:
        EXPECT_EQ(run.status, 1);
        EXPECT_EQ(error_lines, 1);
        EXPECT_EQ(lines.back(), "=== Error: Not an RGB picture!");
        EXPECT_TRUE(left.empty());
        break;
    case Outcome::LibraryError:
        EXPECT_EQ(run.status, 1);
        EXPECT_EQ(error_lines, 1);
        EXPECT_EQ(lines.back(), "=== Error: There was a problem reading the file!");
        EXPECT_NE(run.err.find("libpng error: "), std::string::npos) << run.err;
        EXPECT_TRUE(left.empty());
        break;
    }
}

// suite_files() runs while tests are registered, before any test body.
INSTANTIATE_TEST_SUITE_P(Files, PngSuite, ::testing::ValuesIn(suite_files()),
                         [](const auto& param_info) { return test_name(param_info.param.name); });
