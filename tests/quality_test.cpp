// Refinement and dithering through the C interface: both off leaves every
// byte as before, both give the same bytes at every thread count, refined
// palettes serve the pixels better and hold no duplicates, pictures of few
// colours keep their colours, dithering follows a ramp's brightness, a stop
// or the memory limit ends a call cleanly, and reference digests hold.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <array>
#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "api_records.hpp"
#include "colornet.h"
#include "support.hpp"

namespace {

struct Settings {
    int colors = 256;
    int factor = 15;
    int refine = 0;
    int dither = 0;
    int threads = 0;
};

Options make_options(const Settings& s)
{
    Options o(colornet_options_new());
    EXPECT_NE(o, nullptr);
    EXPECT_EQ(colornet_options_set_colors(o.get(), s.colors), COLORNET_OK);
    EXPECT_EQ(colornet_options_set_sample_factor(o.get(), s.factor), COLORNET_OK);
    EXPECT_EQ(colornet_options_set_refine(o.get(), s.refine), COLORNET_OK);
    EXPECT_EQ(colornet_options_set_dither(o.get(), s.dither), COLORNET_OK);
    EXPECT_EQ(colornet_options_set_threads(o.get(), s.threads), COLORNET_OK);
    return o;
}

// Red, green, blue pixels, rows without gaps.
struct Picture {
    int width = 0;
    int height = 0;
    std::vector<uint8_t> rgb;
};

struct Quantized {
    colornet_status status = COLORNET_INVALID_ARGUMENT;
    std::vector<uint8_t> palette;   // red, green, blue, darkest first
    std::vector<uint8_t> indices;
    bool operator==(const Quantized&) const = default;
};

Quantized quantize(const Settings& settings, const Picture& picture)
{
    const Options options = make_options(settings);
    Quantized q;
    colornet_result* raw = nullptr;
    q.status = colornet_quantize(options.get(), picture.rgb.data(), picture.width, picture.height,
                                 3 * static_cast<std::size_t>(picture.width), COLORNET_RGB, &raw);
    const ResultPtr result(raw);
    if (q.status != COLORNET_OK) return q;
    std::array<uint8_t, 768> palette{};
    const int entries = colornet_result_palette(raw, palette.data());
    q.palette.assign(palette.begin(), palette.begin() + 3 * entries);
    q.indices.resize(picture.rgb.size() / 3);
    EXPECT_EQ(colornet_result_indices(raw, q.indices.data(), static_cast<std::size_t>(picture.width)), COLORNET_OK);
    return q;
}

// A PNG converted in memory, as bytes; "" on failure.
std::string convert_memory(const Settings& settings, const std::string& png)
{
    const Options options = make_options(settings);
    void* out = nullptr;
    std::size_t size = 0;
    EXPECT_EQ(colornet_convert_memory(options.get(), png.data(), png.size(), &out, &size), COLORNET_OK)
        << colornet_error_detail();
    std::string bytes(static_cast<const char*>(out), size);
    colornet_free(out);
    return bytes;
}

fs::path photo(const std::string& name)
{
    return shared_dir() / "corpus" / "photos" / name;
}

Picture load(const std::string& name)
{
    const Decoded d = read_truecolour(photo(name));
    return Picture{static_cast<int>(d.width), static_cast<int>(d.height), d.rgb};
}

int32_t squared_distance(const uint8_t* p, const uint8_t* q)
{
    const int32_t dr = p[0] - q[0];
    const int32_t dg = p[1] - q[1];
    const int32_t db = p[2] - q[2];
    return dr * dr + dg * dg + db * db;
}

// The distance refinement and the mapping to a refined palette judge
// closeness by, as the header gives it: squared differences weighted 3, 6
// and 1 for red, green and blue.
int32_t weighted_distance(const uint8_t* p, const uint8_t* q)
{
    const int32_t dr = p[0] - q[0];
    const int32_t dg = p[1] - q[1];
    const int32_t db = p[2] - q[2];
    return 3 * dr * dr + 6 * dg * dg + db * db;
}

// The summed distance of the quantized picture from the source.
template <typename Distance>
int64_t summed(const Picture& picture, const Quantized& q, Distance distance)
{
    int64_t total = 0;
    for (std::size_t k = 0; k < q.indices.size(); ++k)
        total += distance(picture.rgb.data() + 3 * k, q.palette.data() + 3 * std::size_t{q.indices[k]});
    return total;
}

int64_t squared_error(const Picture& picture, const Quantized& q)
{
    return summed(picture, q, squared_distance);
}

int64_t weighted_error(const Picture& picture, const Quantized& q)
{
    return summed(picture, q, weighted_distance);
}

std::size_t distinct_entries(const std::vector<uint8_t>& palette)
{
    std::set<std::array<uint8_t, 3>> colours;
    for (std::size_t i = 0; i + 2 < palette.size(); i += 3) colours.insert({palette[i], palette[i + 1], palette[i + 2]});
    return colours.size();
}

// The longest run of equal indices along any row.
int longest_run(const Picture& picture, const Quantized& q)
{
    int longest = 0;
    for (int y = 0; y < picture.height; ++y) {
        int run = 0;
        for (int x = 0; x < picture.width; ++x) {
            const std::size_t k = static_cast<std::size_t>(y) * static_cast<std::size_t>(picture.width) +
                                  static_cast<std::size_t>(x);
            run = x > 0 && q.indices[k] == q.indices[k - 1] ? run + 1 : 1;
            longest = std::max(longest, run);
        }
    }
    return longest;
}

// A ramp of `width` pixels repeated over `height` rows; colour(x) gives each.
template <typename Colour>
Picture ramp(int width, int height, Colour colour)
{
    Picture p{width, height, {}};
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            const std::array<uint8_t, 3> c = colour(x);
            p.rgb.insert(p.rgb.end(), c.begin(), c.end());
        }
    }
    return p;
}

std::array<uint8_t, 3> grey_of(int x)
{
    const auto v = static_cast<uint8_t>(x / 2);
    return {v, v, v};
}

}  // namespace

TEST(Quality, ZeroRefineAndDitherGiveTheReferenceBytes)
{
    // Set explicitly to 0, the options leave every reference result as it was.
    for (const GoldenCase& c : golden_cases()) {
        if (c.sfactor == "30") continue;
        const Picture picture = load(c.input);
        const Quantized q =
            quantize(Settings{.colors = std::stoi(c.count), .factor = std::stoi(c.sfactor)}, picture);
        ASSERT_EQ(q.status, COLORNET_OK) << c.name << ": " << colornet_error_detail();
        EXPECT_EQ(q.palette, golden_palette(c.name)) << c.name;
        EXPECT_EQ(sha256_hex(q.indices.data(), q.indices.size()), c.index_sha256) << c.name;
    }
}

TEST(Quality, ARejectedValueLeavesTheOptionsAsTheyWere)
{
    const Picture picture = load("chelsea.png");
    const Options options = make_options(Settings{.refine = 3, .dither = 50});
    EXPECT_EQ(colornet_options_set_refine(options.get(), 17), COLORNET_INVALID_ARGUMENT);
    EXPECT_EQ(colornet_options_set_dither(options.get(), 101), COLORNET_INVALID_ARGUMENT);
    colornet_result* raw = nullptr;
    ASSERT_EQ(colornet_quantize(options.get(), picture.rgb.data(), picture.width, picture.height,
                                3 * static_cast<std::size_t>(picture.width), COLORNET_RGB, &raw),
              COLORNET_OK);
    const ResultPtr result(raw);
    std::vector<uint8_t> indices(picture.rgb.size() / 3);
    ASSERT_EQ(colornet_result_indices(raw, indices.data(), static_cast<std::size_t>(picture.width)), COLORNET_OK);
    const Quantized expected = quantize(Settings{.refine = 3, .dither = 50}, picture);
    EXPECT_EQ(indices, expected.indices);
    EXPECT_NE(expected, quantize(Settings{}, picture));
}

TEST(Quality, EveryThreadCountGivesTheSameBytes)
{
    // Large enough for the mapping to run on threads of its own.
    const Picture picture = load("astronaut.png");
    const std::string png = slurp(photo("astronaut.png"));
    const Settings modes[] = {{.factor = COLORNET_BEST_SAMPLE_FACTOR, .refine = COLORNET_BEST_REFINE},
                              {.dither = 100},
                              {.factor = COLORNET_BEST_SAMPLE_FACTOR, .refine = COLORNET_BEST_REFINE, .dither = 60}};
    for (Settings mode : modes) {
        mode.threads = 1;
        const Quantized alone = quantize(mode, picture);
        const std::string alone_png = convert_memory(mode, png);
        ASSERT_EQ(alone.status, COLORNET_OK);
        ASSERT_FALSE(alone_png.empty());
        EXPECT_NE(alone, quantize(Settings{.threads = 1}, picture));
        for (const int threads : {0, 2, 4}) {
            mode.threads = threads;
            EXPECT_TRUE(quantize(mode, picture) == alone)
                << "refine " << mode.refine << ", dither " << mode.dither << ", threads " << threads;
            EXPECT_TRUE(convert_memory(mode, png) == alone_png)
                << "refine " << mode.refine << ", dither " << mode.dither << ", threads " << threads;
        }
    }
}

// With a thread of its own to diffuse the error, dithering works out how
// calm each pixel's neighbourhood is ahead of it, in bands of rows, on the
// thread that waits; alone it does so pixel by pixel. Either way the
// indices are the same, whatever the picture's shape: one column, one row,
// chunks of rows that straddle the bands, chunks taller than a band.
TEST(Quality, DitheringGivesTheSameIndicesInEveryShapeAndThreadCount)
{
    struct Shape {
        int width;
        int height;
    };
    for (const Shape shape : {Shape{1, 70000}, Shape{70000, 1}, Shape{819, 100}, Shape{3, 30000}, Shape{300, 300}}) {
        // Smooth ramps, noisy patches and hard edges: every kind of calm.
        Picture picture{shape.width, shape.height, {}};
        uint32_t noise = 12345;
        for (int y = 0; y < shape.height; ++y) {
            for (int x = 0; x < shape.width; ++x) {
                noise = noise * 1103515245u + 12345u;
                const int k = x + y;
                const bool patch = (k / 97) % 3 == 1;
                const bool edge = (k / 61) % 2 == 0;
                picture.rgb.push_back(static_cast<uint8_t>((k * 7) % 256));
                picture.rgb.push_back(static_cast<uint8_t>(patch ? (noise >> 24) : (y * 3 + x) % 256));
                picture.rgb.push_back(static_cast<uint8_t>(edge ? 40 : 200));
            }
        }
        Settings settings{.colors = 16, .dither = 100, .threads = 1};
        const Quantized alone = quantize(settings, picture);
        ASSERT_EQ(alone.status, COLORNET_OK);
        for (const int threads : {2, 0}) {
            settings.threads = threads;
            EXPECT_TRUE(quantize(settings, picture) == alone)
                << shape.width << "x" << shape.height << ", threads " << threads;
        }
    }
}

TEST(Quality, RefinementLowersTheErrorAndMapsToTheClosestEntry)
{
    for (const char* name : {"chelsea.png", "coffee.png", "logo.png", "rocket.png", "ihc.png"}) {
        const Picture picture = load(name);
        const Quantized plain = quantize(Settings{}, picture);
        for (const int passes : {1, COLORNET_BEST_REFINE}) {
            const Quantized refined = quantize(Settings{.refine = passes}, picture);
            ASSERT_EQ(refined.status, COLORNET_OK);
            EXPECT_LT(weighted_error(picture, refined), weighted_error(picture, plain)) << name << ", " << passes;
            // No entry of the palette is closer to any pixel than the one
            // it was given.
            const std::size_t entries = refined.palette.size() / 3;
            std::size_t farther = 0;
            for (std::size_t k = 0; k < refined.indices.size(); ++k) {
                const uint8_t* pixel = picture.rgb.data() + 3 * k;
                const int32_t given = weighted_distance(pixel, refined.palette.data() + 3 * std::size_t{refined.indices[k]});
                for (std::size_t i = 0; i < entries; ++i) {
                    if (weighted_distance(pixel, refined.palette.data() + 3 * i) < given) {
                        ++farther;
                        break;
                    }
                }
            }
            EXPECT_EQ(farther, 0u) << name << ", " << passes;
        }
    }
}

TEST(Quality, RefinedRampHasNoDuplicateEntries)
{
    // 512 colours along a ramp: the network leaves entries on the same
    // colour, which refinement places elsewhere.
    const Picture colour_ramp = ramp(512, 1, [](int x) {
        return std::array<uint8_t, 3>{static_cast<uint8_t>(x / 2), static_cast<uint8_t>((x * 255) / 511),
                                      static_cast<uint8_t>(255 - x / 2)};
    });
    const Quantized plain = quantize(Settings{}, colour_ramp);
    ASSERT_EQ(plain.palette.size(), 3u * 256);
    EXPECT_LT(distinct_entries(plain.palette), 256u);
    for (const int passes : {1, COLORNET_BEST_REFINE}) {
        const Quantized refined = quantize(Settings{.refine = passes}, colour_ramp);
        EXPECT_EQ(distinct_entries(refined.palette), 256u) << passes << " passes";
        EXPECT_LT(squared_error(colour_ramp, refined), squared_error(colour_ramp, plain));
    }
}

TEST(Quality, FewColoursAreKeptExactlyWhateverTheOptions)
{
    // 200 colours at 256 entries, and 16 at 16.
    const Picture many = ramp(400, 3, [](int x) {
        return std::array<uint8_t, 3>{static_cast<uint8_t>(x / 2), static_cast<uint8_t>(x / 2 % 7 * 30), 9};
    });
    const Picture few = ramp(64, 4, [](int x) {
        return std::array<uint8_t, 3>{static_cast<uint8_t>(x / 4 * 16), 200, static_cast<uint8_t>(x / 4)};
    });
    for (const auto& [picture, colours] : {std::pair{many, 256}, std::pair{few, 16}}) {
        const Quantized plain = quantize(Settings{.colors = colours}, picture);
        ASSERT_EQ(plain.status, COLORNET_OK);
        for (std::size_t k = 0; k < plain.indices.size(); ++k) {
            ASSERT_EQ(squared_distance(picture.rgb.data() + 3 * k, plain.palette.data() + 3 * std::size_t{plain.indices[k]}), 0);
        }
        for (const Settings s : {Settings{.colors = colours, .refine = 4}, Settings{.colors = colours, .dither = 100},
                                 Settings{.colors = colours, .refine = 16, .dither = 100}}) {
            EXPECT_TRUE(quantize(s, picture) == plain) << colours << " colours, refine " << s.refine << ", dither "
                                                       << s.dither;
        }
    }
}

// How far the picture's brightness strays from the source's, seen from a
// step back: the largest difference of mean grey over blocks of 8 x 8
// pixels, in grey levels. Blocks whose grey lies outside the palette's
// range are left out: no entry can reproduce them.
double largest_block_drift(const Picture& picture, const Quantized& q)
{
    constexpr int BLOCK = 8;
    const uint8_t darkest = q.palette.front();
    const uint8_t brightest = q.palette[q.palette.size() - 3];
    double largest = 0;
    for (int top = 0; top + BLOCK <= picture.height; top += BLOCK) {
        for (int left = 0; left + BLOCK <= picture.width; left += BLOCK) {
            int64_t wanted = 0;
            int64_t got = 0;
            bool inside = true;
            for (int y = top; y < top + BLOCK; ++y) {
                for (int x = left; x < left + BLOCK; ++x) {
                    const std::size_t k = static_cast<std::size_t>(y * picture.width + x);
                    const uint8_t grey = picture.rgb[3 * k];
                    inside = inside && grey >= darkest && grey <= brightest;
                    wanted += grey;
                    got += q.palette[3 * std::size_t{q.indices[k]}];
                }
            }
            if (inside) largest = std::max(largest, std::abs(static_cast<double>(got - wanted)) / (BLOCK * BLOCK));
        }
    }
    return largest;
}

TEST(Quality, DitheringKeepsTheBrightnessOfARamp)
{
    // A 512-pixel grey ramp over 16 rows at 16 colours. Mapped plainly,
    // each entry covers a flat band some 30 pixels wide and the blocks at
    // the band edges are several levels off; dithered, the mix of entries
    // follows the ramp.
    const Picture grey = ramp(512, 16, grey_of);
    const Quantized plain = quantize(Settings{.colors = 16}, grey);
    ASSERT_EQ(plain.status, COLORNET_OK);
    EXPECT_GE(longest_run(grey, plain), 24);
    EXPECT_GE(largest_block_drift(grey, plain), 5.0);
    for (const int passes : {0, COLORNET_BEST_REFINE}) {
        const Quantized dithered = quantize(Settings{.colors = 16, .refine = passes, .dither = 100}, grey);
        EXPECT_LE(largest_block_drift(grey, dithered), 2.0) << passes << " passes";
        EXPECT_LT(longest_run(grey, dithered), longest_run(grey, plain)) << passes << " passes";
    }
}

TEST(Quality, DitheringLeavesHardEdgesAlone)
{
    // A checkerboard of random dark and random bright pixels: every pixel
    // sits on a hard edge, where diffused error would only fringe it, so
    // dithering passes none on and the pixels take the entries they take
    // undithered. Plain Floyd-Steinberg changes thousands of them.
    Picture board{96, 64, {}};
    uint32_t state = 12345;
    for (int y = 0; y < board.height; ++y) {
        for (int x = 0; x < board.width; ++x) {
            const int base = (x + y) % 2 == 0 ? 0 : 192;
            for (int c = 0; c < 3; ++c) {
                state = state * 1664525u + 1013904223u;
                board.rgb.push_back(static_cast<uint8_t>(base + static_cast<int>(state >> 26)));
            }
        }
    }
    for (const int colours : {16, 64}) {
        for (const int passes : {0, 3}) {
            const Quantized plain = quantize(Settings{.colors = colours, .factor = 1, .refine = passes}, board);
            const Quantized dithered =
                quantize(Settings{.colors = colours, .factor = 1, .refine = passes, .dither = 100}, board);
            ASSERT_EQ(plain.status, COLORNET_OK);
            EXPECT_EQ(dithered, plain) << colours << " colours, " << passes << " passes";
        }
    }
}

TEST(Quality, HalfTheStrengthDiffusesLess)
{
    // Strength scales the error passed on: a half-strength dither strays
    // from the ramp's brightness between none and full.
    const Picture grey = ramp(512, 16, grey_of);
    const double none = largest_block_drift(grey, quantize(Settings{.colors = 16}, grey));
    const double half = largest_block_drift(grey, quantize(Settings{.colors = 16, .dither = 50}, grey));
    const double full = largest_block_drift(grey, quantize(Settings{.colors = 16, .dither = 100}, grey));
    EXPECT_LT(half, none);
    EXPECT_GT(half, full);
}

namespace {

// A result of this build, kept to check that every CPU, compiler and
// optimisation level gives the same (scripts/cross.sh runs it under
// emulation): the SHA-256 of the palette bytes followed by the index plane.
struct ReferenceCase {
    const char* name;
    const char* photo;
    Settings settings;
    const char* sha256;
};

const ReferenceCase REFERENCE_CASES[] = {
    {"ChelseaBest", "chelsea.png", {.factor = 10, .refine = 6},
     "e46a6fde2e7cf3e98a1d4cfce4ca4411ebf3fb2d39fa55c13afb2efec4446a69"},
    {"ChelseaDithered", "chelsea.png", {.dither = 100},
     "46a4550fdcfd73916f13ef792827a7afd84e2df6366a9d9a5ea6437d9b208a51"},
    {"LogoBestDithered", "logo.png", {.factor = 10, .refine = 6, .dither = 100},
     "51a08bd0507b6e18a81bad873851bfb917aaf0e54b57232f45ceb7af8a2d95db"},
    {"Rocket64Colours", "rocket.png", {.colors = 64, .factor = 3, .refine = 3, .dither = 50},
     "eb417fa8e15b279e408b3aa42a3b77d539f210b45cbbe41d0fb994f29ef41c79"},
};

void PrintTo(const ReferenceCase& c, std::ostream* os)
{
    *os << c.name;
}

}  // namespace

class QualityReference : public ::testing::TestWithParam<ReferenceCase> {};

TEST_P(QualityReference, GivesTheReferenceDigest)
{
    const ReferenceCase& c = GetParam();
    const Quantized q = quantize(c.settings, load(c.photo));
    ASSERT_EQ(q.status, COLORNET_OK) << colornet_error_detail();
    std::vector<uint8_t> bytes = q.palette;
    bytes.insert(bytes.end(), q.indices.begin(), q.indices.end());
    EXPECT_EQ(sha256_hex(bytes.data(), bytes.size()), c.sha256);
}

INSTANTIATE_TEST_SUITE_P(Cases, QualityReference, ::testing::ValuesIn(REFERENCE_CASES),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

TEST(Quality, AStopWhileDitheringEndsTheCallCleanly)
{
    // The dithering thread is stopped and joined at any point of the
    // mapping, with the writer waiting on it or not.
    const std::string png = slurp(photo("astronaut.png"));
    for (const int stop_at : {30, 45, 50, 70, 99, 100}) {
        const Options options = make_options(Settings{.refine = 2, .dither = 100});
        int stopped_at = -1;
        struct Stop {
            int at;
            int* seen;
        } stop{stop_at, &stopped_at};
        colornet_options_set_progress_callback(
            options.get(),
            [](void* user, int percent) {
                auto* s = static_cast<Stop*>(user);
                if (percent < s->at) return 0;
                *s->seen = percent;
                return 1;
            },
            &stop);
        void* out = nullptr;
        std::size_t size = 0;
        EXPECT_EQ(colornet_convert_memory(options.get(), png.data(), png.size(), &out, &size), COLORNET_ABORTED)
            << "stop at " << stop_at;
        EXPECT_EQ(out, nullptr);
        EXPECT_EQ(size, 0u);
        EXPECT_GE(stopped_at, stop_at);
    }
}

TEST(Quality, TheMemoryLimitCountsRefinementAndDithering)
{
    // A limit the plain conversion fits in and the refined, dithered one
    // does not: the call fails before it allocates, naming the limit.
    const Picture picture = load("chelsea.png");
    const Options plain = make_options(Settings{});
    const Options both = make_options(Settings{.refine = 2, .dither = 100});
    const std::size_t pixels = picture.rgb.size() / 3;
    const std::size_t limit = 4 * pixels + 600 * 1024;
    ASSERT_EQ(colornet_options_set_memory_limit(plain.get(), limit), COLORNET_OK);
    ASSERT_EQ(colornet_options_set_memory_limit(both.get(), limit), COLORNET_OK);
    for (const auto& [options, expected] :
         {std::pair{plain.get(), COLORNET_OK}, std::pair{both.get(), COLORNET_OUT_OF_MEMORY}}) {
        colornet_result* raw = nullptr;
        EXPECT_EQ(colornet_quantize(options, picture.rgb.data(), picture.width, picture.height,
                                    3 * static_cast<std::size_t>(picture.width), COLORNET_RGB, &raw),
                  expected)
            << colornet_error_detail();
        colornet_result_free(raw);
    }
    EXPECT_NE(std::string(colornet_error_detail()).find("memory limit"), std::string::npos);
}
