// The quality target and the never-larger option through the C interface:
// the count a target chooses is the fewest whose plain run reaches it (the
// same palette and indices as that run, and one entry fewer falls short),
// a minimum out of reach leaves nothing behind, every result reports the
// quality the header defines, an output not smaller than its input is not
// written, and a stop at any report of a targeted conversion ends it there.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "api_records.hpp"
#include "colornet.h"
#include "support.hpp"

namespace {

// Red, green, blue, alpha pixels, rows without gaps; alpha is 255
// throughout an opaque picture.
struct Picture {
    int width = 0;
    int height = 0;
    std::vector<uint8_t> rgba;
    bool translucent = false;
};

// A crop of the cat photo; the translucent one is a disc of it, opaque in
// the middle, fading out to fully transparent corners, with a half
// transparent band across.
Picture photo_crop(int width, int height, bool translucent)
{
    const Decoded photo = read_truecolour(shared_dir() / "corpus" / "photos" / "chelsea.png");
    Picture p{width, height, {}, translucent};
    const double radius = 0.5 * std::min(width, height);
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            const std::size_t at =
                3 * (static_cast<std::size_t>(y + 100) * photo.width + static_cast<std::size_t>(x + 150));
            p.rgba.insert(p.rgba.end(), photo.rgb.begin() + static_cast<std::ptrdiff_t>(at),
                          photo.rgb.begin() + static_cast<std::ptrdiff_t>(at) + 3);
            uint8_t alpha = 255;
            if (translucent) {
                const double r = std::hypot(x - 0.5 * width, y - 0.5 * height) / radius;
                alpha = r < 0.6 ? 255 : r >= 1.2 ? 0 : static_cast<uint8_t>(255 * (1.2 - r) / 0.6);
                if (y >= height / 3 && y < height / 3 + 8 && alpha > 128) alpha = 128;
            }
            p.rgba.push_back(alpha);
        }
    }
    return p;
}

struct Asked {
    int colors = 256;
    bool best = false;   // the recommended refinement; else the defaults (no refinement)
    int refine = -1;     // passes asked for without best; -1: none asked for
    int dither = 0;
    int minimum = 0;
    int target = 0;
    int threads = 0;
};

Options options_for(const Asked& s, bool keep_alpha)
{
    Options o(colornet_options_new());
    EXPECT_NE(o, nullptr);
    EXPECT_EQ(colornet_options_set_colors(o.get(), s.colors), COLORNET_OK);
    EXPECT_EQ(colornet_options_set_best(o.get(), s.best ? 1 : 0), COLORNET_OK);
    if (s.refine >= 0) {
        EXPECT_EQ(colornet_options_set_refine(o.get(), s.refine), COLORNET_OK);
    }
    EXPECT_EQ(colornet_options_set_dither(o.get(), s.dither), COLORNET_OK);
    EXPECT_EQ(colornet_options_set_keep_alpha(o.get(), keep_alpha ? 1 : 0), COLORNET_OK);
    EXPECT_EQ(colornet_options_set_threads(o.get(), s.threads), COLORNET_OK);
    EXPECT_EQ(colornet_options_set_quality(o.get(), s.minimum, s.target), COLORNET_OK) << colornet_error_detail();
    return o;
}

struct Outcome {
    colornet_status status = COLORNET_INVALID_ARGUMENT;
    int entries = 0;
    int quality = -1;
    std::vector<uint8_t> palette;   // red, green, blue, alpha
    std::vector<uint8_t> indices;
    bool null_result = true;
};

Outcome quantize(const Picture& p, const colornet_options* options)
{
    Outcome o;
    colornet_result* raw = nullptr;
    o.status = colornet_quantize(options, p.rgba.data(), p.width, p.height, 4 * static_cast<std::size_t>(p.width),
                                 COLORNET_RGBA, &raw);
    const ResultPtr result(raw);
    o.null_result = raw == nullptr;
    if (o.status != COLORNET_OK) return o;
    std::array<uint8_t, 1024> palette{};
    o.entries = colornet_result_palette_rgba(raw, palette.data());
    o.palette.assign(palette.begin(), palette.begin() + 4 * o.entries);
    o.indices.resize(static_cast<std::size_t>(p.width) * static_cast<std::size_t>(p.height));
    EXPECT_EQ(colornet_result_indices(raw, o.indices.data(), static_cast<std::size_t>(p.width)), COLORNET_OK);
    o.quality = colornet_result_quality(raw);
    return o;
}

Outcome quantize(const Picture& p, const Asked& s)
{
    return quantize(p, options_for(s, p.translucent).get());
}

// The quality as the header defines it, worked out from a result's own
// indices, for a picture small enough to be measured in full and mapped
// to the closest entries (refined, undithered): squared RGB error weighted
// 3, 6 and 1 for red, green and blue, or with alpha the error over black
// plus over white of the premultiplied colour.
int quality_by_definition(const Picture& p, const Outcome& o)
{
    auto premultiply = [](int c, int a) { return (c * a + 127) / 255; };
    constexpr std::array<int, 3> weights{3, 6, 1};
    double error = 0;
    int64_t pixels = 0;
    for (std::size_t k = 0; k < o.indices.size(); ++k) {
        const uint8_t* pixel = p.rgba.data() + 4 * k;
        const uint8_t* entry = o.palette.data() + 4 * o.indices[k];
        if (p.translucent && pixel[3] == 0) continue;
        ++pixels;
        const int da = pixel[3] - entry[3];
        for (int c = 0; c < 3; ++c) {
            if (!p.translucent) {
                error += weights[static_cast<std::size_t>(c)] * (pixel[c] - entry[c]) * (pixel[c] - entry[c]);
                continue;
            }
            const int dp = premultiply(pixel[c], pixel[3]) - premultiply(entry[c], entry[3]);
            error += dp * dp + (dp - da) * (dp - da);
        }
    }
    if (error == 0) return 100;
    const double mse = error / (static_cast<double>(pixels) * (p.translucent ? 6 : 10));
    const double psnr = 10 * std::log10(255.0 * 255.0 / mse);
    return std::clamp(static_cast<int>(std::floor(4 * (psnr - 20))), 0, 99);
}

// A target on a picture, and whether its result maps every pixel to the
// closest entry (so that the test can work its quality out).
struct TargetCase {
    const char* name;
    bool translucent;
    Asked setup;
    bool closest;
};

void PrintTo(const TargetCase& c, std::ostream* os)
{
    *os << c.name;
}

const TargetCase TARGET_CASES[] = {
    {"PhotoBest60", false, {.best = true, .target = 60}, true},
    {"PhotoBest75", false, {.best = true, .target = 75}, true},
    {"PhotoBest80", false, {.best = true, .target = 80}, true},
    // Mapped by the network's own search, which the search must leave
    // trained for the count it chose.
    {"PhotoUnrefined55", false, {.target = 55}, false},
    {"PhotoDithered65", false, {.best = true, .dither = 100, .target = 65}, false},
    {"TranslucentBest60", true, {.best = true, .target = 60}, true},
    {"TranslucentBest66", true, {.best = true, .target = 66}, true},
    {"TranslucentDefault55", true, {.target = 55}, true},
    // Refined opaque counts below 256 are merged from the refined palette
    // of 256, whatever the passes asked for and the most colours allowed.
    {"PhotoRefined3", false, {.refine = 3, .target = 65}, true},
    // Two passes: no steering, the counts learnt in full from the start.
    {"PhotoRefined2", false, {.refine = 2, .target = 62}, true},
    {"PhotoBestOf120", false, {.colors = 120, .best = true, .target = 62}, true},
    // Out of reach at 24 colours, above the minimum: all 24.
    {"PhotoOutOfReach", false, {.colors = 24, .best = true, .minimum = 10, .target = 95}, true},
    {"TranslucentOutOfReach", true, {.colors = 24, .best = true, .minimum = 10, .target = 95}, true},
};

class ChosenCount : public ::testing::TestWithParam<TargetCase> {};

// A target's result is the plain run's at the count it chose, and one
// entry fewer falls short (or the count is the most allowed).
void expect_fewest_that_reach(const Picture& picture, const Asked& setup, bool closest)
{
    const Outcome targeted = quantize(picture, setup);
    ASSERT_EQ(targeted.status, COLORNET_OK) << colornet_error_detail();
    ASSERT_GE(targeted.entries, 1);
    ASSERT_LE(targeted.entries, setup.colors);

    Asked plain = setup;
    plain.minimum = plain.target = 0;
    plain.colors = targeted.entries;
    const Outcome at_count = quantize(picture, plain);
    ASSERT_EQ(at_count.status, COLORNET_OK);
    EXPECT_EQ(targeted.palette, at_count.palette);
    EXPECT_EQ(targeted.indices, at_count.indices);
    EXPECT_EQ(targeted.quality, at_count.quality);
    if (closest) {
        EXPECT_EQ(targeted.quality, quality_by_definition(picture, targeted));
    }

    if (targeted.quality < setup.target) {
        EXPECT_EQ(targeted.entries, setup.colors) << "fell short with fewer colours than allowed";
        EXPECT_GE(targeted.quality, setup.minimum);
        return;
    }
    ASSERT_GT(targeted.entries, 1);
    plain.colors = targeted.entries - 1;
    const Outcome one_fewer = quantize(picture, plain);
    ASSERT_EQ(one_fewer.status, COLORNET_OK);
    EXPECT_LT(one_fewer.quality, setup.target) << targeted.entries - 1 << " colours reach the target too";
}

TEST_P(ChosenCount, IsTheFewestWhosePlainRunReachesTheTarget)
{
    const TargetCase& c = GetParam();
    expect_fewest_that_reach(photo_crop(200, 150, c.translucent), c.setup, c.closest);
}

INSTANTIATE_TEST_SUITE_P(Targets, ChosenCount, ::testing::ValuesIn(TARGET_CASES),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

// A picture of 180 colours, more than asked for and fewer than 256: its
// palette of 256 entries is its own colours, which the counts below merge
// down; asked for 200 it keeps them all.
TEST(MergedCounts, APictureOfFewerThan256ColoursMergesItsOwn)
{
    Picture p{30, 20, {}, false};
    for (int k = 0; k < p.width * p.height; ++k) {
        const int colour = k % 180;
        p.rgba.insert(p.rgba.end(), {static_cast<uint8_t>(colour * 37 % 256), static_cast<uint8_t>(colour * 11 % 256),
                                     static_cast<uint8_t>(255 - colour), 255});
    }
    const Outcome all = quantize(p, Asked{.colors = 200, .best = true});
    ASSERT_EQ(all.status, COLORNET_OK);
    EXPECT_EQ(all.entries, 180);
    EXPECT_EQ(all.quality, 100);

    const Outcome merged = quantize(p, Asked{.colors = 64, .best = true});
    ASSERT_EQ(merged.status, COLORNET_OK);
    EXPECT_EQ(merged.entries, 64);
    EXPECT_EQ(std::set<uint8_t>(merged.indices.begin(), merged.indices.end()).size(), 64U) << "entries nobody uses";
    EXPECT_LT(merged.quality, 100);
    EXPECT_EQ(merged.quality, quality_by_definition(p, merged));
    for (const int target : {60, 80, 95}) {
        SCOPED_TRACE(target);
        expect_fewest_that_reach(p, Asked{.colors = 200, .best = true, .target = target}, true);
    }
}

// A picture larger than refinement's sample, which looks at one pixel in
// two, of 200 colours laid out so that the sample sees about half of them
// (and 20 on one pixel each): asked for 199 the result still has 199
// entries. Its palette of 256 entries is the picture's own colours, and
// those no sampled pixel has fill up what merging the others leaves.
TEST(MergedCounts, ColoursTheSampleMissesStillFillTheCount)
{
    Picture p{600, 500, {}, false};
    for (int k = 0; k < p.width * p.height; ++k) {
        const int colour = k % 4999 < 20 && k < 4999 ? 180 + k % 4999 : k % 180;
        p.rgba.insert(p.rgba.end(), {static_cast<uint8_t>(colour), static_cast<uint8_t>(colour * 7 % 256),
                                     static_cast<uint8_t>(255 - colour), 255});
    }
    const Outcome all = quantize(p, Asked{.colors = 200, .best = true});
    ASSERT_EQ(all.status, COLORNET_OK);
    ASSERT_EQ(all.entries, 200) << "the picture's own colours";
    const Outcome fewer = quantize(p, Asked{.colors = 199, .best = true});
    ASSERT_EQ(fewer.status, COLORNET_OK);
    EXPECT_EQ(fewer.entries, 199);
}

// The search learns two counts at once where a second thread may run, one
// after the other with one thread; the counts it learns, and so its
// result, must not depend on that.
TEST(TargetThreads, OneThreadGivesWhatEveryCoreGives)
{
    // With one core the search learns one count at a time whatever it is
    // told: there would be nothing to compare.
    if (std::thread::hardware_concurrency() < 2) GTEST_SKIP() << "one core";
    struct Case {
        bool translucent;
        Asked setup;
    };
    const Case cases[] = {
        {false, {.best = true, .target = 62}},
        {false, {.best = true, .target = 78}},
        {false, {.target = 55}},
        {true, {.best = true, .target = 64}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << (c.translucent ? "translucent" : "opaque") << ", target "
                                        << c.setup.target << (c.setup.best ? ", best" : ""));
        const Picture picture = photo_crop(200, 150, c.translucent);
        Asked one_thread = c.setup;
        one_thread.threads = 1;
        const Outcome every_core = quantize(picture, c.setup);
        const Outcome alone = quantize(picture, one_thread);
        ASSERT_EQ(every_core.status, COLORNET_OK) << colornet_error_detail();
        ASSERT_EQ(alone.status, COLORNET_OK) << colornet_error_detail();
        EXPECT_EQ(every_core.entries, alone.entries);
        EXPECT_EQ(every_core.palette, alone.palette);
        EXPECT_EQ(every_core.indices, alone.indices);
    }
}

// A minimum out of reach, through each call that writes something.
struct TooLowCase {
    const char* name;
    bool translucent;
    enum { File, Memory, Quantize } call;
};

void PrintTo(const TooLowCase& c, std::ostream* os)
{
    *os << c.name;
}

const TooLowCase TOO_LOW_CASES[] = {
    {"OpaqueFile", false, TooLowCase::File},
    {"OpaqueMemory", false, TooLowCase::Memory},
    {"OpaqueQuantize", false, TooLowCase::Quantize},
    {"TranslucentFile", true, TooLowCase::File},
    {"TranslucentMemory", true, TooLowCase::Memory},
    {"TranslucentQuantize", true, TooLowCase::Quantize},
};

// The picture as an RGB or RGBA PNG.
std::string png_of(const TempDir& folder, const Picture& p)
{
    PngFixture fixture;
    fixture.width = static_cast<uint32_t>(p.width);
    fixture.height = static_cast<uint32_t>(p.height);
    fixture.color_type = p.translucent ? 6 : 2;
    const auto width = static_cast<std::size_t>(p.width);
    auto at = [&p, width](uint32_t x, uint32_t y) { return p.rgba.data() + 4 * (y * width + x); };
    fixture.colour = [at](uint32_t x, uint32_t y) { return Rgb{at(x, y)[0], at(x, y)[1], at(x, y)[2]}; };
    fixture.alpha = [at](uint32_t x, uint32_t y) { return at(x, y)[3]; };
    write_png(folder / "picture.png", fixture);
    return slurp(folder / "picture.png");
}

class QualityTooLow : public ::testing::TestWithParam<TooLowCase> {};

TEST_P(QualityTooLow, LeavesNothingAndSaysTheQualityReached)
{
    const TooLowCase& c = GetParam();
    TempDir folder;
    const Picture picture = photo_crop(120, 90, c.translucent);
    const Asked setup{.colors = 8, .best = true, .minimum = 90, .target = 95};
    const Outcome plain = quantize(picture, Asked{.colors = 8, .best = true});
    ASSERT_EQ(plain.status, COLORNET_OK);
    ASSERT_LT(plain.quality, setup.minimum) << "the fixture reaches the minimum";

    const Options options = options_for(setup, c.translucent);
    const std::string png = png_of(folder, picture);
    colornet_status status = COLORNET_OK;
    if (c.call == TooLowCase::File) {
        status = colornet_convert_file(options.get(), (folder / "picture.png").c_str(), (folder / "out.png").c_str());
        EXPECT_FALSE(fs::exists(folder / "out.png"));
    } else if (c.call == TooLowCase::Memory) {
        void* out = reinterpret_cast<void*>(1);
        std::size_t size = 1;
        status = colornet_convert_memory(options.get(), png.data(), png.size(), &out, &size);
        EXPECT_EQ(out, nullptr);
        EXPECT_EQ(size, 0U);
        colornet_free(out);
    } else {
        const Outcome o = quantize(picture, options.get());
        status = o.status;
        EXPECT_TRUE(o.null_result);
    }
    EXPECT_EQ(status, COLORNET_QUALITY_TOO_LOW);
    EXPECT_NE(std::string(colornet_error_detail()).find("quality " + std::to_string(plain.quality) + " "),
              std::string::npos)
        << colornet_error_detail();
    EXPECT_STREQ(colornet_status_text(status), "quality too low");
}

INSTANTIATE_TEST_SUITE_P(Calls, QualityTooLow, ::testing::ValuesIn(TOO_LOW_CASES),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

// Grey pixels, half of them `low` and half `high`, in one colour: the one
// entry sits at their mean, so every pixel errs by (high - low) / 2 in
// each channel and the quality follows from the scale alone.
struct ScaleCase {
    int low;
    int high;
    int quality;   // floor(4 x (10 log10(255^2 / ((high - low) / 2)^2) - 20)), within 0 ... 99
};

TEST(ResultQuality, FollowsTheScaleOfTheHeader)
{
    const ScaleCase cases[] = {
        {0, 2, 99},    // error 1: 48.13 dB
        {0, 20, 32},   // error 10: 28.13 dB
        {0, 40, 8},    // error 20: 22.11 dB
        {0, 60, 0},    // error 30: 18.59 dB
        {7, 7, 100},   // no error
    };
    for (const ScaleCase& c : cases) {
        Picture p{16, 16, {}, false};
        for (int k = 0; k < 256; ++k) {
            const auto v = static_cast<uint8_t>(k % 2 == 0 ? c.low : c.high);
            p.rgba.insert(p.rgba.end(), {v, v, v, 255});
        }
        for (const bool best : {false, true}) {
            const Outcome o = quantize(p, Asked{.colors = 1, .best = best});
            ASSERT_EQ(o.status, COLORNET_OK);
            if (best) {
                EXPECT_EQ(o.palette[0], (c.low + c.high) / 2);
            }
            if (best || c.low == c.high) {
                EXPECT_EQ(o.quality, c.quality) << c.low << " and " << c.high;
            }
            EXPECT_GE(o.quality, 0);
            EXPECT_LE(o.quality, 100);
        }
    }
}

TEST(ResultQuality, IsTheErrorOfEveryPlainResult)
{
    for (const bool translucent : {false, true}) {
        const Picture picture = photo_crop(160, 120, translucent);
        for (const int colors : {4, 32, 200}) {
            const Outcome o = quantize(picture, Asked{.colors = colors, .best = true});
            ASSERT_EQ(o.status, COLORNET_OK);
            EXPECT_EQ(o.quality, quality_by_definition(picture, o)) << colors << " colours";
        }
        // The defaults: measured too, and more colours show the picture better.
        const Outcome few = quantize(picture, Asked{.colors = 8});
        const Outcome many = quantize(picture, Asked{.colors = 256});
        EXPECT_GT(many.quality, few.quality);
        EXPECT_GT(few.quality, 0);
    }
}

TEST(ResultQuality, IsAHundredForAPictureThatKeepsItsColours)
{
    Picture p{12, 10, {}, false};
    for (int k = 0; k < 120; ++k) p.rgba.insert(p.rgba.end(), {static_cast<uint8_t>(k % 5 * 40), 9, 200, 255});
    EXPECT_EQ(quantize(p, Asked{}).quality, 100);
    EXPECT_EQ(quantize(p, Asked{.target = 100}).entries, 5);
    EXPECT_EQ(quantize(p, Asked{.target = 100}).quality, 100);
}

// A translucent picture of few colours that only its own colours bring to
// the target: the search tries fewer counts first, and the exact result it
// comes back to must still map every pixel to its own colour.
TEST(ResultQuality, ATargetOnlyTheExactColoursReachKeepsEveryPixel)
{
    const std::array<std::array<uint8_t, 4>, 6> colours{
        {{200, 10, 10, 255}, {10, 200, 10, 255}, {0, 0, 0, 255}, {250, 250, 250, 255}, {9, 90, 200, 100}, {1, 2, 3, 0}}};
    Picture p{40, 30, {}, true};
    for (int k = 0; k < p.width * p.height; ++k) {
        const auto& c = colours[static_cast<std::size_t>(k * 7 / 5 + k / 40) % colours.size()];
        p.rgba.insert(p.rgba.end(), c.begin(), c.end());
    }
    const Outcome o = quantize(p, Asked{.colors = 8, .target = 100});
    ASSERT_EQ(o.status, COLORNET_OK);
    EXPECT_EQ(o.entries, 6);
    EXPECT_EQ(o.quality, 100);
    for (std::size_t k = 0; k < o.indices.size(); ++k) {
        const uint8_t* want = p.rgba.data() + 4 * k;
        const uint8_t* got = o.palette.data() + 4 * o.indices[k];
        const bool hidden = want[3] == 0;
        ASSERT_EQ(got[3], want[3]) << "pixel " << k;
        if (!hidden) {
            ASSERT_TRUE(std::equal(want, want + 3, got)) << "pixel " << k;
        }
    }
}

TEST(ResultQuality, OfNullIsMinusOneWithItsDetail)
{
    EXPECT_EQ(colornet_result_quality(nullptr), -1);
    EXPECT_NE(std::string(colornet_error_detail()).find("result"), std::string::npos);
}

TEST(SetQuality, RefusesWhatIsOutOfOrderOrRangeAndKeepsTheRecord)
{
    const std::array<std::array<int, 2>, 6> refused{{{-1, 0}, {0, -1}, {0, 101}, {101, 101}, {60, 50}, {1, 0}}};
    const Picture picture = photo_crop(60, 40, false);
    for (const auto& [minimum, target] : refused) {
        Options o(colornet_options_new());
        ASSERT_EQ(colornet_options_set_quality(o.get(), 0, 40), COLORNET_OK);
        EXPECT_EQ(colornet_options_set_quality(o.get(), minimum, target), COLORNET_INVALID_ARGUMENT)
            << minimum << ", " << target;
        EXPECT_NE(std::string(colornet_error_detail()).find("quality"), std::string::npos);
        // Still the target of 40.
        EXPECT_EQ(quantize(picture, o.get()).entries, quantize(picture, Asked{.target = 40}).entries);
    }
    Options o(colornet_options_new());
    for (const auto& [minimum, target] : std::array<std::array<int, 2>, 4>{{{0, 0}, {0, 100}, {100, 100}, {30, 70}}})
        EXPECT_EQ(colornet_options_set_quality(o.get(), minimum, target), COLORNET_OK) << minimum << ", " << target;
    EXPECT_EQ(colornet_options_set_quality(nullptr, 0, 50), COLORNET_INVALID_ARGUMENT);
    // (0, 0) turns the target off again.
    ASSERT_EQ(colornet_options_set_quality(o.get(), 0, 0), COLORNET_OK);
    EXPECT_EQ(quantize(picture, o.get()).entries, 256);
}

// A conversion with and without skip-if-larger, to memory and to a file.
struct Converted {
    colornet_status status = COLORNET_INVALID_ARGUMENT;
    std::string png;    // memory output
    bool null_output = true;
    std::string detail;
    colornet_status file_status = COLORNET_INVALID_ARGUMENT;
    bool file_written = false;
    std::string file;
};

Converted convert_both(const TempDir& folder, const std::string& png, bool skip)
{
    Options o(colornet_options_new());
    EXPECT_EQ(colornet_options_set_skip_if_larger(o.get(), skip ? 1 : 0), COLORNET_OK);
    Converted c;
    void* out = nullptr;
    std::size_t size = 0;
    c.status = colornet_convert_memory(o.get(), png.data(), png.size(), &out, &size);
    c.detail = colornet_error_detail();
    c.null_output = out == nullptr;
    if (out != nullptr) c.png.assign(static_cast<const char*>(out), size);
    colornet_free(out);
    const fs::path input = folder / "in.png";
    const fs::path output = folder / "out.png";
    {
        std::FILE* f = std::fopen(input.c_str(), "wb");
        EXPECT_NE(f, nullptr);
        std::fwrite(png.data(), 1, png.size(), f);
        std::fclose(f);
    }
    fs::remove(output);
    c.file_status = colornet_convert_file(o.get(), input.c_str(), output.c_str());
    c.file_written = fs::exists(output);
    if (c.file_written) c.file = slurp(output);
    return c;
}

TEST(SkipIfLarger, WritesNothingThatIsNotSmaller)
{
    TempDir folder;
    // 8 x 8 pixels of 64 colours: the palette alone outweighs the RGB file.
    write_png(folder / "tiny.png", PngFixture{});
    const std::string tiny = slurp(folder / "tiny.png");
    const Converted written = convert_both(folder, tiny, false);
    ASSERT_EQ(written.status, COLORNET_OK);
    ASSERT_GE(written.png.size(), tiny.size()) << "the fixture got smaller";

    const Converted skipped = convert_both(folder, tiny, true);
    EXPECT_EQ(skipped.status, COLORNET_NOT_SMALLER);
    EXPECT_TRUE(skipped.null_output);
    EXPECT_NE(skipped.detail.find(std::to_string(written.png.size())), std::string::npos) << skipped.detail;
    EXPECT_NE(skipped.detail.find(std::to_string(tiny.size())), std::string::npos) << skipped.detail;
    EXPECT_EQ(skipped.file_status, COLORNET_NOT_SMALLER);
    EXPECT_FALSE(skipped.file_written);
    EXPECT_STREQ(colornet_status_text(COLORNET_NOT_SMALLER), "not smaller");
}

TEST(SkipIfLarger, WritesWhatIsSmallerAsWithout)
{
    TempDir folder;
    for (const bool translucent : {false, true}) {
        const std::string png = png_of(folder, photo_crop(200, 150, translucent));
        const Converted written = convert_both(folder, png, false);
        ASSERT_EQ(written.status, COLORNET_OK);
        ASSERT_LT(written.png.size(), png.size()) << "the photo did not get smaller";
        const Converted kept = convert_both(folder, png, true);
        EXPECT_EQ(kept.status, COLORNET_OK) << kept.detail;
        EXPECT_EQ(kept.png, written.png);
        EXPECT_EQ(kept.file_status, COLORNET_OK);
        EXPECT_EQ(kept.file, written.png);
    }
}

TEST(SkipIfLarger, LeavesQuantizeAloneAndTakesOnlyZeroOrOne)
{
    Options o(colornet_options_new());
    ASSERT_EQ(colornet_options_set_skip_if_larger(o.get(), 1), COLORNET_OK);
    Picture p{8, 8, {}, false};
    for (int k = 0; k < 64; ++k) p.rgba.insert(p.rgba.end(), {static_cast<uint8_t>(k * 4), 3, 7, 255});
    EXPECT_EQ(quantize(p, o.get()).status, COLORNET_OK);
    EXPECT_EQ(colornet_options_set_skip_if_larger(o.get(), 2), COLORNET_INVALID_ARGUMENT);
    EXPECT_EQ(colornet_options_set_skip_if_larger(o.get(), -1), COLORNET_INVALID_ARGUMENT);
    EXPECT_EQ(colornet_options_set_skip_if_larger(nullptr, 1), COLORNET_INVALID_ARGUMENT);
}

// Records every percent and asks for a stop at one of them.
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

TEST(TargetedProgress, RisesAndAStopAtAnyReportEndsTheCallThere)
{
    TempDir folder;
    for (const bool translucent : {false, true}) {
        const std::string png = png_of(folder, photo_crop(120, 90, translucent));
        const Options options = options_for(Asked{.best = true, .target = 70}, translucent);
        OneStop full;
        ASSERT_EQ(colornet_options_set_progress_callback(options.get(), OneStop::record, &full), COLORNET_OK);
        void* out = nullptr;
        std::size_t size = 0;
        ASSERT_EQ(colornet_convert_memory(options.get(), png.data(), png.size(), &out, &size), COLORNET_OK);
        colornet_free(out);
        ASSERT_GE(full.percents.size(), 3U);
        EXPECT_EQ(full.percents.front(), 0);
        EXPECT_EQ(full.percents.back(), 100);
        EXPECT_TRUE(std::is_sorted(full.percents.begin(), full.percents.end()));
        EXPECT_EQ(std::adjacent_find(full.percents.begin(), full.percents.end()), full.percents.end());
        // The search reports each count it learns, between decoding and mapping.
        EXPECT_GE(std::count_if(full.percents.begin(), full.percents.end(), [](int p) { return p > 30 && p < 45; }), 2);

        for (std::size_t k = 0; k < full.percents.size(); ++k) {
            OneStop stop{.percents = {}, .at = full.percents[k]};
            ASSERT_EQ(colornet_options_set_progress_callback(options.get(), OneStop::record, &stop), COLORNET_OK);
            out = reinterpret_cast<void*>(1);
            EXPECT_EQ(colornet_convert_memory(options.get(), png.data(), png.size(), &out, &size), COLORNET_ABORTED)
                << "stop at " << stop.at;
            EXPECT_EQ(out, nullptr);
            const std::vector<int> before(full.percents.begin(),
                                          full.percents.begin() + static_cast<std::ptrdiff_t>(k) + 1);
            EXPECT_EQ(stop.percents, before);
            fs::remove(folder / "out.png");
            stop.percents.clear();
            const fs::path input = folder / "picture.png";
            EXPECT_EQ(colornet_convert_file(options.get(), input.c_str(), (folder / "out.png").c_str()),
                      COLORNET_ABORTED);
            EXPECT_FALSE(fs::exists(folder / "out.png"));
            EXPECT_EQ(stop.percents, before);
        }
    }
}

}  // namespace
