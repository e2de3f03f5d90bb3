// The shared photos against reference results from an independent
// implementation: the written palette and the SHA-256 of the index plane,
// plus the nearest-colour property of every written pixel.
#include <gtest/gtest.h>

#include "support.hpp"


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
