// Refinement and dithering of opaque (three-channel) pictures, judged by
// what they do to the result through the C interface rather than by
// recorded digests: more refinement passes never lower the PSNR and raise
// it overall, a refined palette has no entry that serves no pixel, and a
// dithered gradient keeps the source's colour over every 8 x 8 block.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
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
    int refine = 0;
    int dither = 0;
};

// Red, green, blue pixels, rows without gaps.
struct Picture {
    int width = 0;
    int height = 0;
    std::vector<uint8_t> rgb;
};

struct Quantized {
    std::vector<uint8_t> palette;   // red, green, blue
    std::vector<uint8_t> indices;
    std::size_t entries() const { return palette.size() / 3; }
    const uint8_t* colour_of(std::size_t pixel) const { return palette.data() + 3 * std::size_t{indices[pixel]}; }
};

Quantized quantize(const Settings& s, const Picture& picture)
{
    const Options options(colornet_options_new());
    EXPECT_NE(options, nullptr);
    EXPECT_EQ(colornet_options_set_colors(options.get(), s.colors), COLORNET_OK);
    EXPECT_EQ(colornet_options_set_refine(options.get(), s.refine), COLORNET_OK);
    EXPECT_EQ(colornet_options_set_dither(options.get(), s.dither), COLORNET_OK);
    colornet_result* raw = nullptr;
    const colornet_status status = colornet_quantize(options.get(), picture.rgb.data(), picture.width, picture.height,
                                                     3 * static_cast<std::size_t>(picture.width), COLORNET_RGB, &raw);
    const ResultPtr result(raw);
    EXPECT_EQ(status, COLORNET_OK) << colornet_error_detail();
    Quantized q;
    if (status != COLORNET_OK) return q;
    std::array<uint8_t, 768> palette{};
    const int entries = colornet_result_palette(raw, palette.data());
    q.palette.assign(palette.begin(), palette.begin() + 3 * entries);
    q.indices.resize(picture.rgb.size() / 3);
    EXPECT_EQ(colornet_result_indices(raw, q.indices.data(), static_cast<std::size_t>(picture.width)), COLORNET_OK);
    return q;
}

Picture photo(const std::string& name)
{
    const Decoded d = read_truecolour(shared_dir() / "corpus" / "photos" / name);
    return Picture{static_cast<int>(d.width), static_cast<int>(d.height), d.rgb};
}

// Peak signal to noise ratio over the three channels, in dB.
double psnr(const Picture& picture, const Quantized& q)
{
    int64_t squared = 0;
    for (std::size_t k = 0; k < q.indices.size(); ++k) {
        for (std::size_t c = 0; c < 3; ++c) {
            const int64_t d = int64_t{picture.rgb[3 * k + c]} - q.colour_of(k)[c];
            squared += d * d;
        }
    }
    if (squared == 0) return INFINITY;
    const double mean = static_cast<double>(squared) / (3.0 * static_cast<double>(q.indices.size()));
    return 10.0 * std::log10(255.0 * 255.0 / mean);
}

std::string describe(const std::string& name, const Settings& s)
{
    return name + " at " + std::to_string(s.colors) + " colours, " + std::to_string(s.refine) + " passes, dither " +
           std::to_string(s.dither);
}

std::size_t entries_serving_no_pixel(const Quantized& q)
{
    std::vector<bool> used(q.entries(), false);
    for (const uint8_t index : q.indices) used.at(index) = true;
    return static_cast<std::size_t>(std::count(used.begin(), used.end(), false));
}

std::size_t distinct_entries(const Quantized& q)
{
    std::set<std::array<uint8_t, 3>> colours;
    for (std::size_t i = 0; i < q.entries(); ++i)
        colours.insert({q.palette[3 * i], q.palette[3 * i + 1], q.palette[3 * i + 2]});
    return colours.size();
}

}  // namespace

// Each pass moves the entries to their pixels' means and re-seeds the idle
// ones, so doubling the passes never costs PSNR, and sixteen passes are
// clearly better than the network's palette and than one pass. (A single
// further pass can lose a few hundredths of a dB where entries move to
// split other clusters, so the steps here double.)
TEST(Refinement, MorePassesNeverLowerThePsnrAndRaiseItOverall)
{
    constexpr std::array<int, 6> PASSES = {0, 1, 2, 4, 8, COLORNET_MAX_REFINE};
    for (const char* name : {"chelsea.png", "logo.png", "hubble_deep_field.png"}) {
        const Picture picture = photo(name);
        for (const int colors : {16, 256}) {
            std::vector<double> seen;
            for (const int passes : PASSES) {
                const Settings s{.colors = colors, .refine = passes};
                seen.push_back(psnr(picture, quantize(s, picture)));
                if (seen.size() > 1) {
                    EXPECT_GE(seen.back(), seen[seen.size() - 2]) << describe(name, s) << " against the step before";
                }
            }
            const Settings most{.colors = colors, .refine = COLORNET_MAX_REFINE};
            EXPECT_GT(seen.back(), seen.front() + 0.3) << describe(name, most) << " against none";
            EXPECT_GT(seen.back(), seen[1]) << describe(name, most) << " against one";
        }
    }
}

// The network leaves idle and repeated entries on a picture of flat areas
// (logo.png: dozens at 256 colours). Each pass places such entries again at
// the pixels served worst: after one pass no two entries share a colour,
// and after the recommended passes and more every entry serves pixels.
TEST(Refinement, IdleAndRepeatedEntriesArePlacedAgain)
{
    {
        const Quantized network = quantize(Settings{.colors = 256}, photo("logo.png"));
        ASSERT_GT(entries_serving_no_pixel(network), 0u) << "the fixture no longer shows idle entries";
        ASSERT_LT(distinct_entries(network), network.entries()) << "the fixture no longer shows repeated entries";
    }
    for (const char* name : {"logo.png", "chelsea.png", "rocket.png", "mate_warm.png"}) {
        const Picture picture = photo(name);
        for (const int colors : {16, 64, 256}) {
            for (const int passes : {1, COLORNET_BEST_REFINE, COLORNET_MAX_REFINE}) {
                const Settings s{.colors = colors, .refine = passes};
                const Quantized q = quantize(s, picture);
                ASSERT_EQ(q.entries(), static_cast<std::size_t>(colors)) << describe(name, s);
                EXPECT_EQ(distinct_entries(q), q.entries()) << describe(name, s);
                if (passes > 1) {
                    EXPECT_EQ(entries_serving_no_pixel(q), 0u) << describe(name, s);
                }
            }
        }
    }
}

namespace {

// Red along x, green along y, blue falling along both: every channel
// changes across the picture, so a fault in any one of them shows.
Picture gradient()
{
    constexpr int SIDE = 256;
    Picture p{SIDE, SIDE, {}};
    for (int y = 0; y < SIDE; ++y) {
        for (int x = 0; x < SIDE; ++x) {
            p.rgb.push_back(static_cast<uint8_t>(x));
            p.rgb.push_back(static_cast<uint8_t>(y));
            p.rgb.push_back(static_cast<uint8_t>(255 - (x + y) / 2));
        }
    }
    return p;
}

// How far the result's colour strays from the source's over blocks of 8 x 8
// pixels, per channel in colour levels: the mean over the blocks and the
// largest. Blocks whose mean lies outside the palette's range in some
// channel are left out: no mix of entries can reproduce them.
struct BlockDrift {
    std::array<double, 3> mean{};
    std::array<double, 3> largest{};
};

BlockDrift block_drift(const Picture& picture, const Quantized& q)
{
    constexpr int BLOCK = 8;
    std::array<int, 3> lowest{255, 255, 255};
    std::array<int, 3> highest{0, 0, 0};
    for (std::size_t i = 0; i < q.entries(); ++i) {
        for (std::size_t c = 0; c < 3; ++c) {
            lowest[c] = std::min<int>(lowest[c], q.palette[3 * i + c]);
            highest[c] = std::max<int>(highest[c], q.palette[3 * i + c]);
        }
    }
    BlockDrift drift;
    int blocks = 0;
    for (int top = 0; top + BLOCK <= picture.height; top += BLOCK) {
        for (int left = 0; left + BLOCK <= picture.width; left += BLOCK) {
            std::array<int64_t, 3> wanted{};
            std::array<int64_t, 3> got{};
            for (int y = top; y < top + BLOCK; ++y) {
                for (int x = left; x < left + BLOCK; ++x) {
                    const std::size_t k = static_cast<std::size_t>(y * picture.width + x);
                    for (std::size_t c = 0; c < 3; ++c) {
                        wanted[c] += picture.rgb[3 * k + c];
                        got[c] += q.colour_of(k)[c];
                    }
                }
            }
            bool inside = true;
            for (std::size_t c = 0; c < 3; ++c)
                inside = inside && wanted[c] >= lowest[c] * BLOCK * BLOCK && wanted[c] <= highest[c] * BLOCK * BLOCK;
            if (!inside) continue;
            ++blocks;
            for (std::size_t c = 0; c < 3; ++c) {
                const double off = std::abs(static_cast<double>(got[c] - wanted[c])) / (BLOCK * BLOCK);
                drift.mean[c] += off;
                drift.largest[c] = std::max(drift.largest[c], off);
            }
        }
    }
    EXPECT_GT(blocks, 100) << "too few blocks within the palette's range to judge";
    for (double& mean : drift.mean) mean /= std::max(blocks, 1);
    return drift;
}

}  // namespace

// At 16 colours a plain mapping lays the gradient out in flat patches whose
// blocks stray by ten levels and more; dithered at full strength, the mix
// of entries keeps every channel's block means within about a level of the
// source on average, and half the strength lands in between.
TEST(Dithering, BlockMeansTrackAGradientInEveryChannel)
{
    constexpr char CHANNEL[] = "RGB";
    const Picture picture = gradient();
    for (const int passes : {0, COLORNET_BEST_REFINE}) {
        const BlockDrift plain = block_drift(picture, quantize(Settings{.colors = 16, .refine = passes}, picture));
        const BlockDrift half =
            block_drift(picture, quantize(Settings{.colors = 16, .refine = passes, .dither = 50}, picture));
        const BlockDrift full =
            block_drift(picture, quantize(Settings{.colors = 16, .refine = passes, .dither = 100}, picture));
        for (std::size_t c = 0; c < 3; ++c) {
            const std::string where = std::string(1, CHANNEL[c]) + ", " + std::to_string(passes) + " passes";
            EXPECT_GE(plain.mean[c], 5.0) << where << ": the plain mapping no longer shows the bands";
            EXPECT_LE(full.mean[c], 2.0) << where;
            EXPECT_LE(full.mean[c], plain.mean[c] / 4) << where;
            // A block near a corner of the ramp may lie inside the
            // palette's range in every channel and still beyond the hull of
            // its entries, which no mix reaches. The refined palette, merged
            // from 256 entries since 1.6.0, sits a little further in there:
            // one block of the green channel strays by 17.5 levels (12.9
            // with a palette learnt at 16), the means stay near a level.
            EXPECT_LE(full.largest[c], 18.0) << where;
            EXPECT_LT(half.mean[c], plain.mean[c]) << where;
            EXPECT_GT(half.mean[c], full.mean[c]) << where;
        }
    }
}
