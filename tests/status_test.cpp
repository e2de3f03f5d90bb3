// What a failed call says and when a stop takes effect, through the C
// interface as programs call it: each status a real call gives is named in
// its own words (a front end prints them as they are), and a stop asked for
// once, at any one percent of colornet_quantize, ends the call there.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "api_records.hpp"
#include "colornet.h"
#include "support.hpp"

namespace {

Options options_with(int colors)
{
    Options o(colornet_options_new());
    EXPECT_NE(o, nullptr);
    EXPECT_EQ(colornet_options_set_colors(o.get(), colors), COLORNET_OK);
    return o;
}

colornet_status convert_memory(const colornet_options* options, const std::string& png)
{
    void* out = nullptr;
    std::size_t size = 0;
    const colornet_status status = colornet_convert_memory(options, png.data(), png.size(), &out, &size);
    colornet_free(out);
    return status;
}

// 64 x 40 pixels of more than 256 colours, red, green, blue.
std::vector<uint8_t> many_colours(int width, int height)
{
    std::vector<uint8_t> rgb;
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            rgb.push_back(static_cast<uint8_t>(x * 4));
            rgb.push_back(static_cast<uint8_t>(y * 6));
            rgb.push_back(static_cast<uint8_t>((x * 7 + y * 13) % 256));
        }
    }
    return rgb;
}

// A progress callback that records every percent and asks for a stop at
// one of them only: a call that went on would see no stop after it.
struct OneStop {
    std::vector<int> percents;
    int at = -1;   // never

    static int record(void* user, int percent)
    {
        auto* stop = static_cast<OneStop*>(user);
        stop->percents.push_back(percent);
        return percent == stop->at ? 1 : 0;
    }
};

// A real call that ends in one status, and the words that status must be
// shown in.
struct StatusCase {
    const char* name;
    std::function<colornet_status(const fs::path& folder)> call;
    colornet_status expected;
    const char* text;
};

const StatusCase STATUS_CASES[] = {
    {"InvalidArgument", [](const fs::path&) { return colornet_options_set_colors(options_with(16).get(), 0); },
     COLORNET_INVALID_ARGUMENT, "invalid argument"},
    {"OutOfMemory",
     [](const fs::path&) {
         const Options options = options_with(16);
         colornet_options_set_memory_limit(options.get(), 1000);
         const std::vector<uint8_t> pixels = many_colours(64, 40);
         colornet_result* result = nullptr;
         const colornet_status status =
             colornet_quantize(options.get(), pixels.data(), 64, 40, 64 * 3, COLORNET_RGB, &result);
         colornet_result_free(result);
         return status;
     },
     COLORNET_OUT_OF_MEMORY, "out of memory"},
    // No call gives COLORNET_UNSUPPORTED_PICTURE any longer: the library
    // reads every PNG (grey and paletted ones too; any_png_test.cpp).
    {"PngError", [](const fs::path&) { return convert_memory(nullptr, "not a picture at all"); }, COLORNET_PNG_ERROR,
     "PNG error"},
    {"IoError",
     [](const fs::path& folder) {
         return colornet_convert_file(nullptr, (folder / "absent.png").c_str(), (folder / "out.png").c_str());
     },
     COLORNET_IO_ERROR, "input/output error"},
    {"OutputExists",
     [](const fs::path& folder) {
         write_png(folder / "in.png", PngFixture{});
         return colornet_convert_file(nullptr, (folder / "in.png").c_str(), (folder / "in.png").c_str());
     },
     COLORNET_OUTPUT_EXISTS, "output exists"},
    {"Aborted",
     [](const fs::path& folder) {
         write_png(folder / "in.png", PngFixture{});
         const Options options = options_with(16);
         OneStop stop{.percents = {}, .at = 0};
         colornet_options_set_progress_callback(options.get(), OneStop::record, &stop);
         return colornet_convert_file(options.get(), (folder / "in.png").c_str(), (folder / "out.png").c_str());
     },
     COLORNET_ABORTED, "aborted"},
    // A PNG of a few dozen bytes whose header claims 46341 x 46341 pixels:
    // 3 x 46341^2 is just past 2^31, refused as soon as the header is read.
    {"PictureTooLargeFile",
     [](const fs::path& folder) {
         write_header_only_png(folder / "huge.png", 46341, 46341, 2);
         return colornet_convert_file(nullptr, (folder / "huge.png").c_str(), (folder / "out.png").c_str());
     },
     COLORNET_PICTURE_TOO_LARGE, "picture too large"},
    {"PictureTooLargeInMemory",
     [](const fs::path& folder) {
         write_header_only_png(folder / "huge.png", 46341, 46341, 2);
         return convert_memory(nullptr, slurp(folder / "huge.png"));
     },
     COLORNET_PICTURE_TOO_LARGE, "picture too large"},
};

}  // namespace

class StatusWords : public ::testing::TestWithParam<StatusCase> {};

TEST_P(StatusWords, AreTheStatusOwn)
{
    const StatusCase& c = GetParam();
    TempDir folder;
    const colornet_status status = c.call(folder.path());
    EXPECT_EQ(status, c.expected) << colornet_error_detail();
    EXPECT_STREQ(colornet_status_text(status), c.text);
    EXPECT_FALSE(fs::exists(folder / "out.png"));
}

INSTANTIATE_TEST_SUITE_P(Calls, StatusWords, ::testing::ValuesIn(STATUS_CASES),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

// A stop asked for at one percent only, each percent the whole call shows
// in turn (47 among them, a step of the mapping): the call ends there with
// COLORNET_ABORTED and no result, and calls the callback no more.
TEST(QuantizeProgress, AStopAskedForOnceEndsTheCallThere)
{
    constexpr int WIDTH = 64;
    constexpr int HEIGHT = 40;
    const std::vector<uint8_t> pixels = many_colours(WIDTH, HEIGHT);
    std::vector<std::array<uint8_t, 3>> colours;
    for (std::size_t k = 0; k < pixels.size(); k += 3) colours.push_back({pixels[k], pixels[k + 1], pixels[k + 2]});
    std::sort(colours.begin(), colours.end());
    ASSERT_GT(std::unique(colours.begin(), colours.end()) - colours.begin(), 256);

    for (const int threads : {1, 0}) {
        const Options options = options_with(256);
        ASSERT_EQ(colornet_options_set_threads(options.get(), threads), COLORNET_OK);
        OneStop whole;
        ASSERT_EQ(colornet_options_set_progress_callback(options.get(), OneStop::record, &whole), COLORNET_OK);
        colornet_result* made = nullptr;
        ASSERT_EQ(colornet_quantize(options.get(), pixels.data(), WIDTH, HEIGHT, WIDTH * 3, COLORNET_RGB, &made),
                  COLORNET_OK);
        colornet_result_free(made);
        ASSERT_FALSE(whole.percents.empty());
        EXPECT_EQ(whole.percents.back(), 100);
        EXPECT_NE(std::find(whole.percents.begin(), whole.percents.end(), 47), whole.percents.end())
            << "the mapping's steps have moved: pick another percent among them";

        for (auto at = whole.percents.begin(); at != whole.percents.end(); ++at) {
            OneStop stop{.percents = {}, .at = *at};
            ASSERT_EQ(colornet_options_set_progress_callback(options.get(), OneStop::record, &stop), COLORNET_OK);
            colornet_result* result = reinterpret_cast<colornet_result*>(&result);   // must come back NULL
            EXPECT_EQ(colornet_quantize(options.get(), pixels.data(), WIDTH, HEIGHT, WIDTH * 3, COLORNET_RGB, &result),
                      COLORNET_ABORTED)
                << "stop at " << *at << "%, threads " << threads;
            EXPECT_EQ(result, nullptr);
            // The same percents as the whole call up to the stop, and none after it.
            EXPECT_EQ(stop.percents, std::vector<int>(whole.percents.begin(), at + 1))
                << "stop at " << *at << "%, threads " << threads;
        }
    }
}
