// Quantizer checks: the learning schedule and its fixed points, the green
// index against a brute-force scan, and the brightness ordering.
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <sched.h>

#include "common/limits.hpp"
#include "quant/kernel_choice.hpp"
#include "quant/learning_kernels.hpp"
#include "quant/quant.hpp"
#include "quant/quant_internal.hpp"
#include "quant/quant_testing.hpp"
#include "support.hpp"

namespace {

// The network the tests below train, inspect and search.
Network net;

// Learning as the tool runs it, without the shortcut for pictures of few
// colours, so that every picture trains the network; the palette in
// network order.
void learn_network_palette(const uint8_t* pixels, int32_t colours, int32_t pixel_count, int32_t sampling_factor,
                           uint8_t* palette)
{
    train_palette(net, pixels, colours, pixel_count, sampling_factor, palette);
    build_green_index(net);
}

void quantize_picture(const uint8_t* pixels, int32_t colours, int32_t pixel_count, int32_t sampling_factor,
                      uint8_t* palette, uint8_t* indices)
{
    learn_network_palette(pixels, colours, pixel_count, sampling_factor, palette);
    map_pixels(net, pixels, 3 * pixel_count, indices);
}

// The outward green walk over the network as it stands: the scalar search
// over its snapshot, which every vector kernel must agree with.
int32_t walk_index(const Network& network, int32_t b, int32_t g, int32_t r)
{
    SearchTable table;
    snapshot_search_table(network, table);
    table.kernel = Kernel::Scalar;
    return search_table_index(table, b, g, r);
}

// Runs the quantizer on an in-memory blue-green-red buffer.
struct Result {
    std::vector<uint8_t> palette;   // red, green, blue
    std::vector<uint8_t> indices;
};

Result quantize(const std::vector<uint8_t>& bgr, int32_t colours, int32_t sampling_factor)
{
    std::vector<uint8_t> palette(PALETTE_BYTES, 0);
    const int32_t pixel_count = static_cast<int32_t>(bgr.size() / 3);
    std::vector<uint8_t> indices(static_cast<std::size_t>(pixel_count));
    quantize_picture(bgr.data(), colours, pixel_count, sampling_factor, palette.data(), indices.data());
    palette.resize(3 * static_cast<std::size_t>(colours));
    return Result{palette, indices};
}

std::vector<uint8_t> random_picture(std::size_t pixels, uint32_t seed)
{
    std::mt19937 rng(seed);
    std::vector<uint8_t> bgr(3 * pixels);
    for (uint8_t& byte : bgr) byte = static_cast<uint8_t>(rng());
    return bgr;
}

std::vector<uint8_t> grey_ramp(int32_t colours)
{
    std::vector<uint8_t> palette;
    for (int32_t i = 0; i < colours; ++i) {
        const uint8_t v = static_cast<uint8_t>(((i * 4096) / colours) >> 4);
        palette.insert(palette.end(), {v, v, v});
    }
    return palette;
}

// Forces a kernel for one test and puts back the one that ran before, also
// when an assertion ends the test early.
class ForcedKernel {
public:
    explicit ForcedKernel(Kernel kernel) : previous_(net.learning.kernel) { net.learning.kernel = usable_kernel(kernel); }
    ~ForcedKernel() { net.learning.kernel = previous_; }
    ForcedKernel(const ForcedKernel&) = delete;
    ForcedKernel& operator=(const ForcedKernel&) = delete;

private:
    Kernel previous_;
};

}  // namespace

TEST(Learning, WorkedStartFor256Entries)
{
    // A picture of no pixels visits nothing: the network stays as
    // initialised and the weights as first filled.
    const std::vector<uint8_t> bgr = random_picture(10, 1);
    net.entry_count = 256;
    init_network(net, bgr.data(), 0, 15);
    for (int32_t i = 0; i < 256; ++i) {
        ASSERT_EQ(net.net_table[i].blue, 16 * i);
        ASSERT_EQ(net.net_table[i].green, 16 * i);
        ASSERT_EQ(net.net_table[i].red, 16 * i);
        ASSERT_EQ(frequency_of(net, i), 256);
        ASSERT_EQ(bias_of(net, i), 0);
    }
    learn_network(net);
    const auto& w = neighbour_weights(net);
    EXPECT_EQ(net.trace.initial_rad, 32);
    EXPECT_EQ(w[0], 262144);
    EXPECT_EQ(w[1], 261120);
    EXPECT_EQ(w[2], 261120);
    EXPECT_EQ(w[16], 196608);
    EXPECT_EQ(w[31], 15360);
}

TEST(Learning, WorkedRun640x480)
{
    const std::vector<uint8_t> bgr = random_picture(640 * 480, 2);
    const Result result = quantize(bgr, 256, 15);
    const LearningTrace& t = net.trace;
    EXPECT_EQ(t.alpha_decrement, 34);
    EXPECT_EQ(t.step, 1497);
    EXPECT_EQ(t.sample_count, 20480);
    EXPECT_EQ(t.decay_interval, 204);
    EXPECT_EQ(t.decays, 100);
    EXPECT_EQ(t.first_rad0_decay, 86);
    EXPECT_EQ(t.first_rad0_radius, 125);
    EXPECT_EQ(t.final_alpha, 67);
    EXPECT_EQ(t.final_radius, 83);
    // The run's mapping: every pixel gets an entry at the least city-block distance.
    Decoded input, output;
    for (std::size_t k = 0; k < bgr.size(); k += 3) input.rgb.insert(input.rgb.end(), {bgr[k + 2], bgr[k + 1], bgr[k]});
    output.palette = result.palette;
    output.indices = result.indices;
    EXPECT_EQ(count_non_nearest(input, output), 0u);
}

TEST(Learning, BiasAndFrequencyKeepTheirSum)
{
    const std::vector<uint8_t> bgr = random_picture(3000, 3);
    for (int32_t colours : {256, 100, 7}) {
        quantize(bgr, colours, 2);
        for (int32_t i = 0; i < colours; ++i)
            ASSERT_EQ(bias_of(net, i) + 1024 * frequency_of(net, i), 1024 * (65536 / colours)) << colours << " " << i;
    }
}

namespace {

// Mean city-block distance from each pixel to the palette colour it maps to.
double mean_error(const std::vector<uint8_t>& bgr, const Result& result)
{
    int64_t total = 0;
    for (std::size_t k = 0; k < result.indices.size(); ++k) {
        const uint8_t* entry = &result.palette[3 * std::size_t{result.indices[k]}];   // red, green, blue
        total += std::abs(entry[0] - bgr[3 * k + 2]) + std::abs(entry[1] - bgr[3 * k + 1]) + std::abs(entry[2] - bgr[3 * k]);
    }
    return static_cast<double>(total) / static_cast<double>(result.indices.size());
}

// The same for the untrained grey ramp, each pixel at its nearest ramp entry.
double grey_ramp_error(const std::vector<uint8_t>& bgr, int32_t colours)
{
    const std::vector<uint8_t> ramp = grey_ramp(colours);
    int64_t total = 0;
    for (std::size_t k = 0; k < bgr.size(); k += 3) {
        int32_t least = INT32_MAX;
        for (std::size_t e = 0; e < ramp.size(); e += 3)
            least = std::min(least, std::abs(ramp[e] - bgr[k + 2]) + std::abs(ramp[e + 1] - bgr[k + 1]) + std::abs(ramp[e + 2] - bgr[k]));
        total += least;
    }
    return static_cast<double>(total) / static_cast<double>(bgr.size() / 3);
}

}  // namespace

TEST(Learning, OnePixelComesOutExactly)
{
    // The one visit at the full learning rate puts the winner on the colour.
    const std::vector<uint8_t> bgr = {50, 100, 200};
    for (int32_t colours : {1, 2, 3, 16, 255, 256}) {
        for (int32_t factor : {1, 2, 15, 30}) {
            const Result result = quantize(bgr, colours, factor);
            const std::size_t at = 3 * std::size_t{result.indices[0]};
            EXPECT_EQ(std::vector<uint8_t>(result.palette.begin() + at, result.palette.begin() + at + 3),
                      (std::vector<uint8_t>{200, 100, 50}))
                << colours << " colours, factor " << factor;
        }
    }
}

TEST(Learning, OnePixelFileThroughTheTool)
{
    // The summary names the factor given, not the one the learning used,
    // and the one colour written: the picture has no other.
    struct ToolCase {
        std::vector<std::string> args;
        std::string summary;
    };
    const ToolCase cases[] = {
        {{"one.png"}, "Colornet method, one0.png, sFactor= 15, 1 colors saved."},
        {{"one.png", "16", "30"}, "Colornet method, one1.png, sFactor= 30, 1 colors saved."},
        {{"one.png", "1", "2"}, "Colornet method, one2.png, sFactor= 2, 1 colors saved."},
    };
    TempDir dir;
    write_png(dir / "one.png", PngFixture{.width = 1, .height = 1, .colour = [](uint32_t, uint32_t) { return Rgb{200, 100, 50}; }});
    int written = 0;
    for (const ToolCase& c : cases) {
        const RunResult run = run_tool(dir.path(), c.args);
        ASSERT_EQ(run.status, 0) << run.out;
        EXPECT_EQ(run.lines().back(), c.summary);
        const Decoded out = read_paletted(dir / ("one" + std::to_string(written++) + ".png"));
        EXPECT_EQ(out.rgb, (std::vector<uint8_t>{200, 100, 50})) << c.summary;
    }
}

// Fewer pixels than the factor: learnt exactly as with factor 1, every pixel
// visited once, on the factor-1 schedule.
struct SmallPictureCase {
    std::vector<uint8_t> bgr;
    int32_t colours;
    int32_t factor;
};

TEST(Learning, PicturesBelowTheFactorAreTrained)
{
    const SmallPictureCase cases[] = {
        // 2 x 2 of four distinct colours at the default factor.
        {{0, 0, 255, 0, 255, 0, 255, 0, 0, 0, 255, 255}, 256, 15},
        // 5 x 5 of random colours at the largest factor.
        {random_picture(25, 7), 256, 30},
        {random_picture(25, 8), 16, 30},
        {random_picture(14, 9), 64, 15},
    };
    for (const SmallPictureCase& c : cases) {
        const int32_t pixels = static_cast<int32_t>(c.bgr.size() / 3);
        SCOPED_TRACE(std::to_string(pixels) + " pixels, " + std::to_string(c.colours) + " colours, factor " +
                     std::to_string(c.factor));
        const Result as_factor_one = quantize(c.bgr, c.colours, 1);
        const Result result = quantize(c.bgr, c.colours, c.factor);
        const LearningTrace& t = net.trace;
        EXPECT_EQ(t.sample_count, pixels);
        EXPECT_EQ(t.alpha_decrement, 30);
        EXPECT_EQ(t.decay_interval, 1);
        EXPECT_EQ(result.palette, as_factor_one.palette);
        EXPECT_EQ(result.indices, as_factor_one.indices);
        // Trained: the untrained ramp would give the ramp's error itself. (The
        // wide neighbourhood of a large network smears a few visited colours
        // into each other, so the error does not fall to zero.)
        EXPECT_LT(mean_error(c.bgr, result), grey_ramp_error(c.bgr, c.colours) / 2);
    }
}

TEST(Learning, PicturesAtTheFactorKeepTheirSchedule)
{
    // 15 and 16 pixels at factor 15: one visit, of the first pixel, with the
    // factor's alpha decrement; the palette is that of the first pixel alone,
    // not the one every pixel would give.
    for (std::size_t pixels : {15u, 16u}) {
        const std::vector<uint8_t> bgr = random_picture(pixels, 11);
        const std::vector<uint8_t> first_pixel(bgr.begin(), bgr.begin() + 3);
        const Result first_alone = quantize(first_pixel, 256, 1);
        const Result every_pixel = quantize(bgr, 256, 1);
        const Result result = quantize(bgr, 256, 15);
        EXPECT_EQ(net.trace.sample_count, 1) << pixels;
        EXPECT_EQ(net.trace.alpha_decrement, 34) << pixels;
        EXPECT_EQ(result.palette, first_alone.palette) << pixels;
        EXPECT_NE(result.palette, every_pixel.palette) << pixels;
    }
}

TEST(Learning, UniformPictureOwnsAnExactEntry)
{
    // Until the first decay alpha is 1.0, so the first winner lands on the colour.
    for (int32_t colours : {1, 8, 64, 256}) {
        std::vector<uint8_t> bgr;
        for (int k = 0; k < 5000; ++k) bgr.insert(bgr.end(), {30, 200, 111});
        const Result result = quantize(bgr, colours, 1);
        for (uint8_t index : result.indices) {
            ASSERT_LT(index, colours);
            ASSERT_EQ(result.palette[3 * index], 111);
            ASSERT_EQ(result.palette[3 * index + 1], 200);
            ASSERT_EQ(result.palette[3 * index + 2], 30);
        }
    }
}

TEST(Learning, FewerThan16EntriesMoveOnlyWinners)
{
    // One visit of a near-black pixel: entry 0 wins. With rad 0 it alone
    // leaves the ramp; from 16 entries on (rad 2) its one neighbour follows.
    std::vector<uint8_t> bgr(3 * 10, 0);
    bgr[0] = bgr[1] = bgr[2] = 5;
    for (int32_t colours : {1, 2, 15, 16, 17}) {
        const Result result = quantize(bgr, colours, 10);
        EXPECT_EQ(net.trace.initial_rad, colours < 16 ? 0 : 2);
        const std::vector<uint8_t> ramp = grey_ramp(colours);
        int32_t changed = 0;
        for (int32_t i = 0; i < colours; ++i)
            changed += !std::equal(ramp.begin() + 3 * i, ramp.begin() + 3 * i + 3, result.palette.begin() + 3 * i);
        EXPECT_EQ(changed, colours < 16 ? 1 : 2) << colours;
    }
}

TEST(Learning, StepFollowsTheLengthDivisibility)
{
    struct StepCase {
        int64_t pixels;
        int32_t step;
    };
    const StepCase cases[] = {
        {500, 1497}, {499, 1473}, {499 * 491, 1461}, {int64_t{499} * 491 * 487, 1509},
    };
    for (const StepCase& c : cases) {
        // Zero pages cost nothing until visited; a large factor keeps the visits few.
        auto* bgr = static_cast<uint8_t*>(std::calloc(static_cast<std::size_t>(3 * c.pixels), 1));
        ASSERT_NE(bgr, nullptr);
        net.entry_count = 4;
        init_network(net, bgr, static_cast<int32_t>(3 * c.pixels), static_cast<int32_t>(std::max<int64_t>(1, c.pixels / 300)));
        learn_network(net);
        std::free(bgr);
        EXPECT_EQ(net.trace.step, c.step) << c.pixels;
    }
}

TEST(Learning, TinyPicturesStayInsideTheBuffer)
{
    // Every size below the step, every sampling factor: the sanitizer build
    // catches any read past the exact-size buffer.
    for (std::size_t pixels = 1; pixels < 520; pixels += 7) {
        for (int32_t factor : {1, 2, 15, 30}) {
            const std::vector<uint8_t> bgr = random_picture(pixels, static_cast<uint32_t>(pixels));
            auto* exact = static_cast<uint8_t*>(std::malloc(bgr.size()));
            std::copy(bgr.begin(), bgr.end(), exact);
            std::vector<uint8_t> palette(PALETTE_BYTES), indices(pixels);
            quantize_picture(exact, 32, static_cast<int32_t>(pixels), factor, palette.data(), indices.data());
            std::free(exact);
            // Fewer pixels than the factor are each visited once.
            EXPECT_EQ(net.trace.sample_count, static_cast<int32_t>(pixels) / (pixels < static_cast<std::size_t>(factor) ? 1 : factor));
            EXPECT_GE(net.trace.decay_interval, 1);
            ASSERT_TRUE(std::all_of(indices.begin(), indices.end(), [](uint8_t i) { return i < 32; }));
        }
    }
}

namespace {

void set_network(const std::vector<std::array<int32_t, 3>>& bgr_entries)
{
    net.entry_count = static_cast<int32_t>(bgr_entries.size());
    for (int32_t i = 0; i < net.entry_count; ++i)
        net.net_table[i] = NetworkEntry{bgr_entries[i][0], bgr_entries[i][1], bgr_entries[i][2], i};
}

int32_t brute_distance(const std::vector<std::array<int32_t, 3>>& entries, int32_t b, int32_t g, int32_t r)
{
    int32_t least = 1 << 30;
    for (const auto& e : entries) least = std::min(least, std::abs(e[0] - b) + std::abs(e[1] - g) + std::abs(e[2] - r));
    return least;
}

}  // namespace

TEST(GreenIndex, SearchFindsTheLeastCityBlockDistance)
{
    std::mt19937 rng(7);
    for (int32_t entries : {1, 2, 3, 16, 100, 255, 256}) {
        for (int round = 0; round < 4; ++round) {
            std::vector<std::array<int32_t, 3>> entries_bgr(static_cast<std::size_t>(entries));
            // Some rounds crowd the greens so that runs of equal green occur.
            const uint32_t spread = round % 2 == 0 ? 256 : 9;
            for (auto& e : entries_bgr) e = {static_cast<int32_t>(rng() % 256), static_cast<int32_t>(rng() % spread * (256 / spread)), static_cast<int32_t>(rng() % 256)};
            set_network(entries_bgr);
            build_green_index(net);
            for (int k = 0; k < 3000; ++k) {
                const int32_t b = static_cast<int32_t>(rng() % 256), g = static_cast<int32_t>(rng() % 256),
                              r = static_cast<int32_t>(rng() % 256);
                const int32_t found = walk_index(net, b, g, r);
                ASSERT_GE(found, 0);
                ASSERT_LT(found, entries);
                const auto& e = entries_bgr[static_cast<std::size_t>(found)];
                ASSERT_EQ(std::abs(e[0] - b) + std::abs(e[1] - g) + std::abs(e[2] - r), brute_distance(entries_bgr, b, g, r))
                    << entries << " entries, colour " << b << "," << g << "," << r;
            }
        }
    }
}

TEST(GreenIndex, TableAndTies)
{
    // Greens 10, 10, 10, 40 after sorting: 10 points to the middle of its run.
    set_network({{0, 40, 0}, {5, 10, 0}, {0, 10, 5}, {0, 10, 0}});
    build_green_index(net);
    EXPECT_EQ(net.net_table[0].index, 1);   // equal greens keep their order
    EXPECT_EQ(net.net_table[1].index, 2);
    EXPECT_EQ(net.net_table[2].index, 3);
    EXPECT_EQ(net.net_table[3].index, 0);
    EXPECT_EQ(net.green_index[0], 0);
    EXPECT_EQ(net.green_index[9], 0);
    EXPECT_EQ(net.green_index[10], 1);
    EXPECT_EQ(net.green_index[11], 3);
    EXPECT_EQ(net.green_index[40], 3);
    EXPECT_EQ(net.green_index[41], 3);
    EXPECT_EQ(net.green_index[255], 3);

    // Pixel (b=0, g=10, r=0): entry 3 is exact. Pixel (b=3, g=10, r=3):
    // entries 1 and 2 are both at distance 5; the search starts at position 1
    // (entry 2), so entry 2 is met first and kept.
    EXPECT_EQ(walk_index(net, 0, 10, 0), 3);
    EXPECT_EQ(walk_index(net, 3, 10, 3), 2);
    EXPECT_EQ(walk_index(net, 0, 255, 0), 0);

    // Equal distance above and below in green: the upward candidate wins.
    set_network({{0, 100, 0}, {0, 120, 0}});
    build_green_index(net);
    EXPECT_EQ(walk_index(net, 0, 110, 0), 1);   // starts at the entry above 110
    set_network({{0, 120, 0}, {0, 100, 0}});
    build_green_index(net);
    EXPECT_EQ(walk_index(net, 0, 110, 0), 0);
}

TEST(GreenIndex, SingleEntryMapsEverythingToZero)
{
    set_network({{12, 200, 7}});
    build_green_index(net);
    for (int32_t v = 0; v < 256; ++v) ASSERT_EQ(net.green_index[v], 0);
    EXPECT_EQ(walk_index(net, 255, 0, 255), 0);
    const Result result = quantize(random_picture(2000, 5), 1, 3);
    EXPECT_TRUE(std::all_of(result.indices.begin(), result.indices.end(), [](uint8_t i) { return i == 0; }));
}

TEST(GreenIndex, ExactColoursMapToThemselves)
{
    // Every palette colour fed back in comes out as an entry of that colour.
    const Result result = quantize(random_picture(20000, 6), 256, 1);
    std::vector<uint8_t> bgr;
    for (std::size_t k = 0; k < result.palette.size(); k += 3)
        bgr.insert(bgr.end(), {result.palette[k + 2], result.palette[k + 1], result.palette[k]});
    std::vector<uint8_t> indices(bgr.size() / 3);
    map_pixels(net, bgr.data(), static_cast<int32_t>(bgr.size()), indices.data());
    for (std::size_t k = 0; k < indices.size(); ++k) {
        ASSERT_TRUE(std::equal(result.palette.begin() + 3 * indices[k], result.palette.begin() + 3 * indices[k] + 3,
                               result.palette.begin() + 3 * static_cast<std::ptrdiff_t>(k)));
    }
}

namespace {

struct SortOutcome {
    std::vector<uint8_t> palette;
    std::vector<uint8_t> indices;
};

SortOutcome sort(std::vector<uint8_t> palette, std::vector<uint8_t> indices)
{
    const int32_t colours = static_cast<int32_t>(palette.size() / 3);
    std::vector<uint8_t> table(PALETTE_BYTES, 0);
    std::copy(palette.begin(), palette.end(), table.begin());
    sort_palette(indices.data(), table.data(), colours, static_cast<int32_t>(indices.size()), 1);
    table.resize(palette.size());
    return SortOutcome{table, indices};
}

}  // namespace

TEST(PaletteOrder, AscendingBrightnessAndEveryPixelKeepsItsColour)
{
    std::mt19937 rng(8);
    for (int32_t colours : {1, 2, 17, 256}) {
        std::vector<uint8_t> palette(3 * static_cast<std::size_t>(colours));
        for (uint8_t& b : palette) b = static_cast<uint8_t>(rng() % 64);   // many equal sums
        std::vector<uint8_t> indices(5000);
        for (uint8_t& i : indices) i = static_cast<uint8_t>(rng() % static_cast<uint32_t>(colours));
        const SortOutcome out = sort(palette, indices);
        for (int32_t k = 1; k < colours; ++k)
            ASSERT_LE(compare_brightness(&out.palette[3 * (k - 1)], &out.palette[3 * k]), 0);
        for (std::size_t k = 0; k < indices.size(); ++k)
            ASSERT_TRUE(std::equal(out.palette.begin() + 3 * out.indices[k], out.palette.begin() + 3 * out.indices[k] + 3,
                                   palette.begin() + 3 * indices[k]));
        std::vector<PaletteSlot> before, after;
        for (int32_t k = 0; k < colours; ++k) {
            before.push_back({palette[3 * k], palette[3 * k + 1], palette[3 * k + 2]});
            after.push_back({out.palette[3 * k], out.palette[3 * k + 1], out.palette[3 * k + 2]});
        }
        std::sort(before.begin(), before.end());
        std::sort(after.begin(), after.end());
        EXPECT_EQ(before, after);   // the same colours, only reordered
    }
}

struct SortCase {
    const char* name;
    std::vector<uint8_t> palette;   // red, green, blue
    std::vector<uint8_t> indices;
    std::vector<uint8_t> expected_palette;
    std::vector<uint8_t> expected_indices;
};

const SortCase SORT_CASES[] = {
    // Distinct sums, already ordered: nothing moves.
    {"alreadyOrdered", {0, 0, 0, 1, 2, 3, 9, 9, 9}, {2, 1, 0, 2}, {0, 0, 0, 1, 2, 3, 9, 9, 9}, {2, 1, 0, 2}},
    // Duplicates: both old positions go to the first copy.
    {"duplicates", {50, 50, 50, 1, 1, 1, 50, 50, 50}, {0, 1, 2}, {1, 1, 1, 50, 50, 50, 50, 50, 50}, {1, 0, 1}},
    // Equal sums, different colours: stable order, each finds its own colour.
    {"equalSums", {10, 0, 0, 0, 10, 0, 0, 0, 10, 2, 2, 2}, {0, 1, 2, 3}, {2, 2, 2, 10, 0, 0, 0, 10, 0, 0, 0, 10},
     {1, 2, 3, 0}},
    {"oneEntry", {7, 8, 9}, {0, 0, 0}, {7, 8, 9}, {0, 0, 0}},
};

void PrintTo(const SortCase& c, std::ostream* os)
{
    *os << c.name;
}

class PaletteOrderCases : public ::testing::TestWithParam<SortCase> {};

TEST_P(PaletteOrderCases, SortsAndRewritesTheIndices)
{
    const SortCase& c = GetParam();
    const SortOutcome out = sort(c.palette, c.indices);
    EXPECT_EQ(out.palette, c.expected_palette);
    EXPECT_EQ(out.indices, c.expected_indices);
}

INSTANTIATE_TEST_SUITE_P(PaletteOrder, PaletteOrderCases, ::testing::ValuesIn(SORT_CASES),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

TEST(PaletteOrder, RemapIsTheNearestEntryOfTheWholeSortedTable)
{
    // The remap searches only the run of a colour's brightness; it must give
    // what the nearest-entry search over the whole sorted table gives, with
    // duplicates and many colours of one brightness in every palette.
    std::mt19937 rng(17);
    for (int round = 0; round < 200; ++round) {
        const int32_t colours = 1 + static_cast<int32_t>(rng() % 256);
        std::vector<uint8_t> palette(PALETTE_BYTES, 0);
        for (int32_t k = 0; k < colours; ++k) {
            const uint32_t pick = rng() % 4;
            for (int32_t c = 0; c < 3; ++c) {
                palette[static_cast<std::size_t>(3 * k + c)] =
                    pick == 0 && k > 0 ? palette[static_cast<std::size_t>(3 * (k - 1) + c)]   // a duplicate
                    : pick == 1        ? static_cast<uint8_t>(10 * (c + round % 3) % 30)        // sum 30
                                       : static_cast<uint8_t>(rng() % 8);
            }
        }
        const std::vector<uint8_t> old_palette = palette;
        std::array<uint8_t, 256> remap{};
        order_palette(palette.data(), colours, remap.data());
        std::vector<PaletteSlot> sorted(static_cast<std::size_t>(colours));
        std::memcpy(sorted.data(), palette.data(), 3 * static_cast<std::size_t>(colours));
        for (int32_t k = 0; k < colours; ++k) {
            const uint8_t* colour = &old_palette[static_cast<std::size_t>(3 * k)];
            ASSERT_EQ(remap[static_cast<std::size_t>(k)], nearest_palette_entry(sorted.data(), colours, colour[0], colour[1], colour[2]))
                << "round " << round << ", entry " << k;
        }
    }
}

TEST(PaletteOrder, NearestEntryUsesSquaredDistanceAndKeepsTheFirst)
{
    const PaletteSlot table[] = {{0, 0, 0}, {10, 10, 10}, {10, 10, 10}, {0, 0, 30}};
    EXPECT_EQ(nearest_palette_entry(table, 4, 10, 10, 10), 1);
    EXPECT_EQ(nearest_palette_entry(table, 4, 0, 0, 17), 3);   // 289 + 0 beats 100 + 100 + 49
    EXPECT_EQ(nearest_palette_entry(table, 4, 0, 0, 15), 0);   // 225 ties with 225: the first stays
    EXPECT_EQ(nearest_palette_entry(table, 0, 1, 2, 3), 255);
}

namespace {

// The pipelined run: learn, order, map in the background, wait for all rows.
Result pipelined(const std::vector<uint8_t>& bgr, int32_t width, int32_t colours, int32_t sampling_factor)
{
    const int32_t pixel_count = static_cast<int32_t>(bgr.size() / 3);
    std::vector<uint8_t> palette(PALETTE_BYTES, 0), indices(static_cast<std::size_t>(pixel_count));
    std::array<uint8_t, 256> remap{};
    learn_network_palette(bgr.data(), colours, pixel_count, sampling_factor, palette.data());
    order_palette(palette.data(), colours, remap.data());
    MappingJob job(net, bgr.data(), width, pixel_count / width, remap.data(), indices.data());
    job.wait_for_rows(pixel_count / width);
    palette.resize(3 * static_cast<std::size_t>(colours));
    return Result{palette, indices};
}

// The step by step run: learn and map, then order the palette and rewrite.
Result step_by_step(const std::vector<uint8_t>& bgr, int32_t colours, int32_t sampling_factor)
{
    Result r = quantize(bgr, colours, sampling_factor);
    std::vector<uint8_t> table(PALETTE_BYTES, 0);
    std::copy(r.palette.begin(), r.palette.end(), table.begin());
    sort_palette(r.indices.data(), table.data(), colours, static_cast<int32_t>(r.indices.size()), 1);
    table.resize(r.palette.size());
    r.palette = table;
    return r;
}

// Pictures with large flat areas and gradients as well as noise, so the
// colour cache and the search both matter.
std::vector<uint8_t> patchy_picture(int32_t width, int32_t height, uint32_t seed)
{
    std::mt19937 rng(seed);
    std::vector<uint8_t> bgr(3 * static_cast<std::size_t>(width) * static_cast<std::size_t>(height));
    for (int32_t y = 0; y < height; ++y) {
        for (int32_t x = 0; x < width; ++x) {
            uint8_t* p = &bgr[3 * (static_cast<std::size_t>(y) * static_cast<std::size_t>(width) + static_cast<std::size_t>(x))];
            if ((x / 37 + y / 23) % 3 == 0) {
                p[0] = 40, p[1] = 120, p[2] = 200;
            } else if ((x / 37 + y / 23) % 3 == 1) {
                p[0] = static_cast<uint8_t>(x), p[1] = static_cast<uint8_t>(y), p[2] = static_cast<uint8_t>(x + y);
            } else {
                p[0] = static_cast<uint8_t>(rng()), p[1] = static_cast<uint8_t>(rng()), p[2] = static_cast<uint8_t>(rng());
            }
        }
    }
    return bgr;
}

}  // namespace

namespace {

// Restricts the calling thread to the first core it may use, as taskset
// does for a whole process, for the guard's lifetime.
class OneCore {
public:
    OneCore()
    {
        if (sched_getaffinity(0, sizeof saved_, &saved_) != 0) return;
        cpu_set_t one;
        CPU_ZERO(&one);
        for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
            if (CPU_ISSET(cpu, &saved_)) {
                CPU_SET(cpu, &one);
                break;
            }
        }
        restricted_ = sched_setaffinity(0, sizeof one, &one) == 0;
    }
    ~OneCore()
    {
        if (restricted_) sched_setaffinity(0, sizeof saved_, &saved_);
    }
    OneCore(const OneCore&) = delete;
    OneCore& operator=(const OneCore&) = delete;
    bool restricted() const { return restricted_; }

private:
    cpu_set_t saved_{};
    bool restricted_ = false;
};

}  // namespace

TEST(Pipeline, SameBytesAsStepByStep)
{
    struct Case {
        int32_t width, height, colours, sampling_factor;
    };
    // Small pictures are mapped at once, large ones in background chunks;
    // on one core the job starts no thread and the waiting side maps every
    // chunk itself.
    const Case cases[] = {{7, 5, 16, 1}, {300, 200, 256, 15}, {1001, 333, 256, 1}, {640, 480, 64, 7}, {2000, 90, 1, 30}};
    for (const bool one_core : {false, true}) {
        for (const Case& c : cases) {
            const std::vector<uint8_t> bgr = patchy_picture(c.width, c.height, static_cast<uint32_t>(c.width));
            const Result expected = step_by_step(bgr, c.colours, c.sampling_factor);
            std::optional<OneCore> restriction;
            if (one_core) {
                restriction.emplace();
                ASSERT_TRUE(restriction->restricted());
            }
            const Result got = pipelined(bgr, c.width, c.colours, c.sampling_factor);
            EXPECT_EQ(got.palette, expected.palette) << c.width << "x" << c.height << (one_core ? " on one core" : "");
            EXPECT_TRUE(got.indices == expected.indices) << c.width << "x" << c.height << (one_core ? " on one core" : "");
        }
    }
}

namespace {

// Every kernel this machine can run besides the scalar reference.
std::vector<Kernel> vector_kernels()
{
    std::vector<Kernel> kernels;
    for (Kernel kernel : {Kernel::Portable, Kernel::Avx2, Kernel::Avx512})
        if (static_cast<int>(kernel) <= static_cast<int>(best_kernel())) kernels.push_back(kernel);
    return kernels;
}

// A learning state in the ranges learning keeps: colours 0 ... 4080 (with
// the extremes and duplicates common), frequencies 0 ... 66559 and the bias
// that goes with each (bias >> 12 spans -16576 ... 16384); neighbour
// weights for rad.
LearningState random_learning_state(std::mt19937& rng, int32_t entries, int32_t rad)
{
    LearningState s{};
    s.entries = entries;
    const int32_t share = 65536 / entries;
    // Crowded states draw from a few values only: many exact ties.
    const bool crowded = rng() % 2 == 0;
    auto colour = [&rng, crowded] {
        const uint32_t pick = rng() % 8;
        return static_cast<int16_t>(pick == 0 ? 0 : pick == 1 ? 4080 : pick == 2 || crowded ? 2048 : rng() % 4081);
    };
    for (int32_t i = 0; i < PADDED_ENTRIES; ++i) {
        const bool used = i < entries;
        s.blue[i] = used ? colour() : 0;
        s.green[i] = used ? colour() : 0;
        s.red[i] = used ? colour() : 0;
        const uint32_t pick = rng() % 6;
        const int32_t frequency = !used          ? 0
                                  : pick == 0    ? 0
                                  : pick == 1    ? 66559
                                  : pick == 2 || crowded ? share
                                                 : static_cast<int32_t>(rng() % 66560);
        s.start_frequency = share;
        set_frequency(s, i, frequency);
    }
    // The full learning rate (a winner's weight of 2^18) and the least one
    // are the ends of the moves' multiplication.
    const uint32_t pick = rng() % 4;
    s.alpha = pick == 0 ? 1024 : pick == 1 ? 1 : 1 + static_cast<int32_t>(rng() % 1024);
    for (int32_t d = 0; d < MAX_RAD; ++d)
        s.neighbour_weight[d] = d < rad ? s.alpha * (((rad * rad - d * d) * 256) / (rad * rad)) : 0;
    spread_weights(s);
    return s;
}

// The entries' learning values, padding and bookkeeping left out.
std::vector<int32_t> entry_values(const LearningState& s)
{
    std::vector<int32_t> values;
    for (int32_t i = 0; i < s.entries; ++i)
        values.insert(values.end(), {s.blue[i], s.green[i], s.red[i], bias_at(s, i), frequency_at(s, i)});
    return values;
}

}  // namespace

TEST(KernelChoice, NeverBeyondWhatTheCpuRuns)
{
    // A kernel beyond the CPU's best would run instructions it lacks. Only
    // where the best is below AVX-512 (a portable-only build, or a CPU
    // emulated without AVX2) does a request go beyond it.
    const Kernel best = best_kernel();
    for (Kernel wanted : {Kernel::Scalar, Kernel::Portable, Kernel::Avx2, Kernel::Avx512}) {
        const Kernel expected = static_cast<int>(wanted) <= static_cast<int>(best) ? wanted : best;
        EXPECT_EQ(usable_kernel(wanted), expected) << "asked for " << static_cast<int>(wanted) << ", best "
                                                   << static_cast<int>(best);
    }
}

TEST(Kernels, EveryLearningStepMatchesTheScalarArithmetic)
{
    // One winner search (with its decay and reward) and one round of
    // moves from the same state: every entry count gives another
    // split into whole vectors and a last partial one, and duplicate entries
    // and extreme biases give ties and the widest values.
    std::mt19937 rng(5);
    for (int32_t entries = 1; entries <= MAX_COLOURS; ++entries) {
        for (int round = 0; round < 8; ++round) {
            const int32_t rad = round % 3 == 0 ? 0 : 2 + static_cast<int32_t>(rng() % (MAX_RAD - 1));
            const LearningState start = random_learning_state(rng, entries, rad);
            const int32_t b = round % 4 == 0 ? 0 : round % 4 == 1 ? 4080 : static_cast<int32_t>(rng() % 256) << 4;
            const int32_t g = static_cast<int32_t>(rng() % 256) << 4;
            const int32_t r = round % 4 == 0 ? 4080 : static_cast<int32_t>(rng() % 256) << 4;
            const int32_t j = static_cast<int32_t>(rng() % static_cast<uint32_t>(entries));
            auto step = [&](Kernel kernel, LearningState& s) {
                s.kernel = usable_kernel(kernel);
                const int32_t winner = find_winner_in(s, b, g, r);
                move_entries_in(s, rad, j, b, g, r);
                return winner;
            };
            LearningState expected_state = start;
            const int32_t expected = step(Kernel::Scalar, expected_state);
            for (Kernel kernel : vector_kernels()) {
                LearningState s = start;
                ASSERT_EQ(step(kernel, s), expected) << entries << " entries, round " << round << ", kernel " << static_cast<int>(kernel);
                ASSERT_EQ(entry_values(s), entry_values(expected_state))
                    << entries << " entries, round " << round << ", kernel " << static_cast<int>(kernel);
            }
        }
    }
}

TEST(Kernels, WholeLearningRunsMatchTheScalarArithmetic)
{
    auto run = [](Kernel kernel, const std::vector<uint8_t>& bgr, int32_t colours, int32_t factor) {
        const ForcedKernel forced(kernel);
        Result result = quantize(bgr, colours, factor);
        for (int32_t i = 0; i < colours; ++i) {
            // The learning state travels with the result so it is compared too.
            for (int32_t v : {bias_of(net, i), frequency_of(net, i)})
                for (int shift = 0; shift < 32; shift += 8) result.palette.push_back(static_cast<uint8_t>(v >> shift));
        }
        return result;
    };
    for (int32_t colours : {1, 5, 8, 9, 15, 16, 17, 31, 33, 100, 255, 256}) {
        for (int32_t factor : {1, 10}) {
            const std::vector<uint8_t> bgr = patchy_picture(173, 101, static_cast<uint32_t>(colours));
            const Result scalar = run(Kernel::Scalar, bgr, colours, factor);
            for (Kernel kernel : vector_kernels()) {
                const Result got = run(kernel, bgr, colours, factor);
                EXPECT_EQ(got.palette, scalar.palette) << colours << " colours, factor " << factor << ", kernel " << static_cast<int>(kernel);
                EXPECT_TRUE(got.indices == scalar.indices);
            }
        }
    }
}

TEST(Kernels, RefinementSearchFindsTheClosestEntryOfLowestPosition)
{
    // The refinement's search against every entry compared one by one in
    // the weighted distance, on
    // every kernel and with no guess, a far guess and the answer itself as
    // the guess: crowded and duplicate entries make ties, which go to the
    // lowest palette position whatever the sorted order; entry counts on
    // both sides of each step's lanes leave slots past the entries in the
    // last step, and the colour cube's corners give the largest distances.
    std::mt19937 rng(29);
    NearestTable table;
    for (int32_t entries : {1, 2, 3, 4, 5, 8, 9, 15, 16, 17, 33, 200, 255, 256}) {
        for (uint32_t spread : {256u, 5u, 2u, 1u}) {
            std::vector<uint8_t> palette(3 * static_cast<std::size_t>(entries));
            for (uint8_t& c : palette) c = static_cast<uint8_t>(rng() % spread * (255 / std::max(1u, spread - 1)));
            build_nearest_table(palette.data(), entries, table);
            for (Kernel kernel : {Kernel::Scalar, Kernel::Portable, Kernel::Avx2, Kernel::Avx512}) {
                table.kernel = usable_kernel(kernel);
                for (int k = 0; k < 2000; ++k) {
                    auto channel = [&rng, k] { return static_cast<int32_t>(k % 4 == 0 ? rng() % 2 * 255 : rng() % 256); };
                    const int32_t r = channel(), g = channel(), b = channel();
                    int32_t expected = 0;
                    int32_t least = INT32_MAX;
                    for (int32_t i = 0; i < entries; ++i) {
                        const uint8_t* e = &palette[3 * static_cast<std::size_t>(i)];
                        const int32_t d = RED_WEIGHT * (e[0] - r) * (e[0] - r) + GREEN_WEIGHT * (e[1] - g) * (e[1] - g) +
                                          BLUE_WEIGHT * (e[2] - b) * (e[2] - b);
                        if (d < least) {
                            least = d;
                            expected = i;
                        }
                    }
                    for (int32_t guess : {-1, static_cast<int32_t>(rng() % static_cast<uint32_t>(entries)), expected}) {
                        ASSERT_EQ(nearest_index(table, r, g, b, guess), expected)
                            << entries << " entries, spread " << spread << ", kernel " << static_cast<int>(kernel)
                            << ", guess " << guess << ", colour " << r << "," << g << "," << b;
                    }
                }
            }
        }
    }
    // An entry as far as the guess in green alone, below it and above it:
    // a tie the lower position wins, at the edge of the greens searched.
    for (const uint8_t other : {uint8_t{90}, uint8_t{110}}) {
        const std::array<uint8_t, 6> palette{100, other, 100, 100, static_cast<uint8_t>(200 - other), 100};
        build_nearest_table(palette.data(), 2, table);
        for (Kernel kernel : {Kernel::Scalar, Kernel::Portable, Kernel::Avx2, Kernel::Avx512}) {
            table.kernel = usable_kernel(kernel);
            EXPECT_EQ(nearest_index(table, 100, 100, 100, 1), 0) << "green " << int{other} << ", kernel " << static_cast<int>(kernel);
        }
    }
}

TEST(Kernels, WholeNetworkSearchMatchesTheWalkExactly)
{
    // Same index, ties included: crowded greens and duplicate entries make
    // many equally close candidates, and with every entry alike each pixel
    // ties across every lane and every step, so the least rank alone decides.
    // Entry counts on both sides of each lane count (8, 16, 32) leave slots
    // past the entries in the last step, and pixels at the corners of the
    // colour cube give the largest distances. The kernels search the table's
    // snapshot of the network and are checked against the walk over the
    // live network.
    std::mt19937 rng(11);
    SearchTable table;
    for (int32_t entries : {1, 2, 7, 8, 9, 15, 16, 17, 31, 32, 33, 64, 200, 255, 256}) {
        for (int round = 0; round < 8; ++round) {
            std::vector<std::array<int32_t, 3>> entries_bgr(static_cast<std::size_t>(entries));
            const uint32_t spread = std::array<uint32_t, 4>{256, 5, 2, 1}[static_cast<std::size_t>(round % 4)];
            for (auto& e : entries_bgr) {
                e = {static_cast<int32_t>(rng() % spread * (255 / std::max(1u, spread - 1))), static_cast<int32_t>(rng() % spread * 40 % 256),
                     static_cast<int32_t>(rng() % spread * (255 / std::max(1u, spread - 1)))};
            }
            set_network(entries_bgr);
            build_green_index(net);
            snapshot_search_table(net, table);
            for (Kernel kernel : vector_kernels()) {
                table.kernel = usable_kernel(kernel);
                for (int k = 0; k < 4000; ++k) {
                    auto channel = [&rng, k] { return static_cast<int32_t>(k % 4 == 0 ? rng() % 2 * 255 : rng() % 256); };
                    const int32_t b = channel(), g = channel(), r = channel();
                    ASSERT_EQ(search_table_index(table, b, g, r), walk_index(net, b, g, r))
                        << entries << " entries, round " << round << ", kernel " << static_cast<int>(kernel) << ", colour " << b << ","
                        << g << "," << r;
                }
            }
        }
    }
}
