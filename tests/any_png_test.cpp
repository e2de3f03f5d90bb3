// Every PNG goes through the library, whatever its colour type (paletted,
// grey, grey with alpha, a truecolour one with a suggested palette), bit
// depth and interlacing: each file of the PNG conformance suite but the
// corrupt ones, with alpha dropped and kept, through the C interface as
// programs call it. The result, decoded, is compared with the file decoded
// by libpng on its own: the very pixels when the file has no more distinct
// pixels than colours asked for, else within MIN_PSNR.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>

#include "colornet.h"
#include "support.hpp"

namespace {

// With the default options the lowest PSNR measured over the suite's files
// of more than 256 distinct pixels is 20.7 dB (f01n2c08: 1024 colours in
// 32x32 pixels, learnt from one pixel in 15); most lie between 24 and 30
// dB. The decoding faults this guards against measure 4.9 to 19.7 dB on
// those files before any quantization: red and blue swapped, the rows
// shifted by one, the colour lost to grey, the alpha lost.
constexpr double MIN_PSNR = 20.0;
constexpr int32_t COLOUR_TYPE_BYTE = 25;   // IHDR data starts at 16: width, height, depth, colour type
constexpr int32_t BIT_DEPTH_BYTE = 24;

struct SuiteCase {
    std::string name;
    bool keep_alpha;
};

void PrintTo(const SuiteCase& c, std::ostream* os)
{
    *os << c.name << (c.keep_alpha ? " keep-alpha" : "");
}

fs::path suite_dir()
{
    return shared_dir() / "corpus" / "pngsuite";
}

std::vector<SuiteCase> suite_cases()
{
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(suite_dir())) {
        const std::string name = entry.path().filename().string();
        if (entry.path().extension() == ".png" && name[0] != 'x') names.push_back(name);   // x: corrupt
    }
    std::sort(names.begin(), names.end());
    std::vector<SuiteCase> cases;
    for (const std::string& name : names) {
        cases.push_back(SuiteCase{name, false});
        cases.push_back(SuiteCase{name, true});
    }
    return cases;
}

using Options = std::unique_ptr<colornet_options, decltype(&colornet_options_free)>;

Options options_for(int colours, bool keep_alpha)
{
    Options options(colornet_options_new(), colornet_options_free);
    if (options == nullptr || colornet_options_set_colors(options.get(), colours) != COLORNET_OK ||
        colornet_options_set_keep_alpha(options.get(), keep_alpha ? 1 : 0) != COLORNET_OK)
        throw std::runtime_error("cannot set the options");
    return options;
}

// The converted PNG, or "" with the status and detail in `failure`.
std::string convert_memory(const colornet_options* options, const std::string& png, std::string& failure)
{
    void* out = nullptr;
    std::size_t size = 0;
    const colornet_status status = colornet_convert_memory(options, png.data(), png.size(), &out, &size);
    if (status != COLORNET_OK) {
        failure = std::string(colornet_status_text(status)) + ": " + colornet_error_detail();
        return "";
    }
    std::string result(static_cast<const char*>(out), size);
    colornet_free(out);
    return result;
}

// Converts the file through both calls at the colour count of its distinct
// pixels where that is at most 256 (the hardest case for keeping them
// exactly), and compares the result with the file decoded.
void expect_converted_close(const fs::path& file, bool keep_alpha)
{
    const std::string png = slurp(file);
    const RgbaPicture source = decode_rgba(png, keep_alpha);
    const std::size_t distinct = distinct_pixels(source);
    const int colours = static_cast<int>(std::min<std::size_t>(distinct, COLORNET_MAX_COLORS));
    const Options options = options_for(colours, keep_alpha);

    std::string failure;
    const std::string result = convert_memory(options.get(), png, failure);
    ASSERT_FALSE(result.empty()) << failure;
    ASSERT_GT(result.size(), static_cast<std::size_t>(COLOUR_TYPE_BYTE));
    EXPECT_EQ(result[COLOUR_TYPE_BYTE], 3) << "not paletted";
    EXPECT_EQ(result[BIT_DEPTH_BYTE], 8);
    // The file call reads the same picture.
    TempDir dir;
    ASSERT_EQ(colornet_convert_file(options.get(), file.c_str(), (dir / "out.png").c_str()), COLORNET_OK)
        << colornet_error_detail();
    EXPECT_EQ(slurp(dir / "out.png"), result);

    // Decoded with its tRNS: with alpha dropped there must be none.
    const RgbaPicture converted = decode_rgba(result, true);
    ASSERT_EQ(converted.width, source.width);
    ASSERT_EQ(converted.height, source.height);
    const double psnr = rgba_psnr(source, converted);
    ::testing::Test::RecordProperty("psnr", std::isinf(psnr) ? "exact" : std::to_string(psnr));
    if (distinct <= COLORNET_MAX_COLORS) {
        EXPECT_TRUE(std::isinf(psnr)) << distinct << " distinct pixels, " << psnr << " dB";
        EXPECT_EQ(distinct_pixels(converted), distinct);
    } else {
        EXPECT_GE(psnr, MIN_PSNR) << distinct << " distinct pixels";
    }
}

// The kinds of picture the colornet command refuses, as small files.
struct KindCase {
    const char* name;
    PngFixture fixture;
    bool keep_alpha;
};

void PrintTo(const KindCase& c, std::ostream* os)
{
    *os << c.name;
}

const KindCase KIND_CASES[] = {
    {"palette16", PngFixture{.width = 100, .height = 80, .color_type = 3, .palette_entries = 16}, false},
    {"palette4bit", PngFixture{.color_type = 3, .bit_depth = 4, .palette_entries = 9}, false},
    {"palette2bit_interlaced", PngFixture{.color_type = 3, .bit_depth = 2, .interlaced = true, .palette_entries = 3},
     false},
    {"grey", PngFixture{.color_type = 0}, false},
    {"grey4bit_kept", PngFixture{.color_type = 0, .bit_depth = 4}, true},
    {"grey1bit_interlaced", PngFixture{.color_type = 0, .bit_depth = 1, .interlaced = true}, false},
    {"grey16", PngFixture{.color_type = 0, .bit_depth = 16, .sample = [](uint32_t x, uint32_t y) { return 1031 * (x + 8 * y); }},
     false},
    {"greyalpha", PngFixture{.color_type = 4}, false},
    {"greyalpha_kept", PngFixture{.color_type = 4}, true},
    // Its alpha, 200 in 16 bits, is 0 by its high byte: one transparent entry.
    {"greyalpha16_transparent_kept", PngFixture{.color_type = 4, .bit_depth = 16}, true},
    {"rgbsuggested", PngFixture{.color_type = 2, .palette_entries = 5}, false},
    {"rgbasuggested_kept", PngFixture{.color_type = 6, .palette_entries = 5}, true},
};

}  // namespace

TEST(AnyPng, SuiteIsPresent)
{
    EXPECT_GE(suite_cases().size(), 2 * 150u) << "conformance suite missing from " << suite_dir();
}

class AnyPng : public ::testing::TestWithParam<SuiteCase> {};

TEST_P(AnyPng, ConvertsToItsOwnPixelsOrCloseToThem)
{
    expect_converted_close(suite_dir() / GetParam().name, GetParam().keep_alpha);
}

INSTANTIATE_TEST_SUITE_P(Files, AnyPng, ::testing::ValuesIn(suite_cases()), [](const auto& param_info) {
    const SuiteCase& c = param_info.param;
    return c.name.substr(0, c.name.find('.')) + (c.keep_alpha ? "_alpha" : "");
});

class AnyKind : public ::testing::TestWithParam<KindCase> {};

TEST_P(AnyKind, ConvertsToItsOwnPixels)
{
    TempDir dir;
    write_png(dir / "in.png", GetParam().fixture);
    expect_converted_close(dir / "in.png", GetParam().keep_alpha);
}

INSTANTIATE_TEST_SUITE_P(Kinds, AnyKind, ::testing::ValuesIn(KIND_CASES),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

namespace {

// The least memory limit at which the PNG converts with alpha kept.
std::size_t least_memory_limit(const std::string& png)
{
    Options options = options_for(COLORNET_MAX_COLORS, true);
    const auto converts = [&](std::size_t limit) {
        if (colornet_options_set_memory_limit(options.get(), limit) != COLORNET_OK)
            throw std::runtime_error("cannot set the memory limit");
        void* out = nullptr;
        std::size_t size = 0;
        const colornet_status status = colornet_convert_memory(options.get(), png.data(), png.size(), &out, &size);
        colornet_free(out);
        if (status != COLORNET_OK && status != COLORNET_OUT_OF_MEMORY)
            throw std::runtime_error(std::string("conversion failed: ") + colornet_error_detail());
        return status == COLORNET_OK;
    };
    std::size_t low = 1;                 // refused
    std::size_t high = std::size_t{1} << 26;   // converts
    if (converts(low) || !converts(high)) throw std::runtime_error("no least memory limit in range");
    while (high - low > 1) {
        const std::size_t middle = low + (high - low) / 2;
        (converts(middle) ? high : low) = middle;
    }
    return high;
}

}  // namespace

// A tRNS chunk read as alpha takes four bytes a pixel, as an alpha channel
// does: the memory limit counts them before anything is read, so the file
// needs the same limit as an RGBA file of the very same pixels.
TEST(AnyPng, AlphaFromTrnsCountsAgainstTheMemoryLimit)
{
    for (const char* name : {"tbbn3p08.png", "tbbn0g04.png", "tbrn2c08.png"}) {
        SCOPED_TRACE(name);
        const std::string png = slurp(suite_dir() / name);
        const RgbaPicture pixels = decode_rgba(png, true);
        TempDir dir;
        const auto at = [&pixels](uint32_t x, uint32_t y) { return pixels.rgba.data() + 4 * (y * pixels.width + x); };
        write_png(dir / "rgba.png",
                  PngFixture{.width = pixels.width,
                             .height = pixels.height,
                             .color_type = 6,
                             .colour = [&at](uint32_t x, uint32_t y) { return Rgb{at(x, y)[0], at(x, y)[1], at(x, y)[2]}; },
                             .alpha = [&at](uint32_t x, uint32_t y) { return at(x, y)[3]; }});
        const std::string rgba = slurp(dir / "rgba.png");
        ASSERT_TRUE(std::isinf(rgba_psnr(pixels, decode_rgba(rgba, true))));
        EXPECT_EQ(least_memory_limit(png), least_memory_limit(rgba));
    }
}
