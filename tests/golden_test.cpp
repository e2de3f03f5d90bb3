// The shared photos against reference results from an independent
// implementation: the written palette and the SHA-256 of the index plane,
// plus the nearest-colour property of every written pixel.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "support.hpp"

namespace {

struct GoldenCase {
    std::string name;
    std::string input;
    std::string count;
    std::string sfactor;
    uint32_t width;
    uint32_t height;
    std::string index_sha256;
};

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

void PrintTo(const GoldenCase& c, std::ostream* os)
{
    *os << c.name;
}

}  // namespace

class Golden : public ::testing::TestWithParam<GoldenCase> {};

TEST(GoldenSet, IsPresent)
{
    EXPECT_GE(golden_cases().size(), 28u) << "reference results missing from " << shared_dir();
}

TEST_P(Golden, PaletteAndIndexPlaneMatch)
{
    const GoldenCase& c = GetParam();
    TempDir dir;
    fs::create_symlink(shared_dir() / "corpus" / "photos" / c.input, dir / c.input);
    const RunResult run = run_tool(dir.path(), {c.input, c.count, c.sfactor});
    ASSERT_EQ(run.status, 0) << run.out;
    const std::string base = c.input.substr(0, c.input.find('.'));
    const std::string output = base.size() + 1 <= 8 ? base + "0.png" : "TMP_0.png";
    ASSERT_TRUE(fs::exists(dir / output)) << output;

    const Decoded written = read_paletted(dir / output);
    ASSERT_EQ(written.width, c.width);
    ASSERT_EQ(written.height, c.height);
    EXPECT_EQ(written.palette, golden_palette(c.name));
    EXPECT_EQ(sha256_hex(written.indices.data(), written.indices.size()), c.index_sha256);
    EXPECT_EQ(count_non_nearest(read_truecolour(dir / c.input), written), 0u);
}

INSTANTIATE_TEST_SUITE_P(Photos, Golden, ::testing::ValuesIn(golden_cases()),
                         [](const auto& param_info) { return param_info.param.name; });
