// Every mode of the library on both kinds of picture, through the C
// interface: opaque pictures (alpha 255 throughout) and translucent ones,
// each with keep-alpha on. Refinement lowers the error and uses every entry,
// dithering keeps the local mean of a gradient, few colours are kept
// exactly whatever the mode, a stop asked for at any one progress report is
// honoured there, and alpha classes survive: no opaque pixel turns
// translucent and no hidden pixel shows.
#include <gtest/gtest.h>
#include <png.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "api_calls.hpp"
#include "colornet.h"
#include "support.hpp"

namespace {

struct Rgba {
    uint8_t r, g, b, a;
    bool operator==(const Rgba&) const = default;
};

struct Picture {
    int width = 0;
    int height = 0;
    std::vector<Rgba> pixels;
};

enum class Kind { Opaque, Translucent };

const char* name_of(Kind kind)
{
    return kind == Kind::Opaque ? "opaque" : "translucent";
}

// A busy picture of many colours: a disc with a soft rim and a shadow on
// noise nobody sees (translucent), or the same colours fully opaque.
Picture busy(Kind kind, int width, int height)
{
    Picture p{width, height, {}};
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            const double r = std::hypot(x + 0.5 - width / 2.0, y + 0.5 - height / 2.0) / (height * 0.45);
            const auto noise = static_cast<uint8_t>((x * 7919 + y * 104729) >> 3);
            Rgba pixel{static_cast<uint8_t>(30 + 200 * std::min(r, 1.0)), static_cast<uint8_t>((x * 255) / width),
                       static_cast<uint8_t>((y * 255) / height ^ (x & 15)), 255};
            if (kind == Kind::Translucent) {
                if (r >= 1.2) {
                    pixel = Rgba{noise, static_cast<uint8_t>(noise * 3), static_cast<uint8_t>(noise ^ 0x55), 0};
                } else if (r >= 0.9) {
                    pixel.a = static_cast<uint8_t>(255 * (1.2 - r) / 0.3);
                }
            }
            p.pixels.push_back(pixel);
        }
    }
    return p;
}

struct Paletted {
    colornet_status status = COLORNET_INVALID_ARGUMENT;
    std::vector<Rgba> palette;
    std::vector<uint8_t> indices;
    Rgba pixel(std::size_t k) const { return palette.at(indices.at(k)); }
};

struct Mode {
    int refine = 0;
    int dither = 0;
    int sample_factor = 0;   // 0: the default
};

Options options_for(int colors, const Mode& mode)
{
    Options o(colornet_options_new());
    EXPECT_EQ(colornet_options_set_keep_alpha(o.get(), 1), COLORNET_OK);
    EXPECT_EQ(colornet_options_set_colors(o.get(), colors), COLORNET_OK);
    EXPECT_EQ(colornet_options_set_refine(o.get(), mode.refine), COLORNET_OK);
    EXPECT_EQ(colornet_options_set_dither(o.get(), mode.dither), COLORNET_OK);
    if (mode.sample_factor > 0) {
        EXPECT_EQ(colornet_options_set_sample_factor(o.get(), mode.sample_factor), COLORNET_OK);
    }
    return o;
}

Paletted quantize(const colornet_options* options, const Picture& picture)
{
    std::vector<uint8_t> bytes;
    for (const Rgba& p : picture.pixels) bytes.insert(bytes.end(), {p.r, p.g, p.b, p.a});
    Paletted q;
    colornet_result* raw = nullptr;
    q.status = colornet_quantize(options, bytes.data(), picture.width, picture.height,
                                 4 * static_cast<std::size_t>(picture.width), COLORNET_RGBA, &raw);
    const ResultPtr result(raw);
    if (q.status != COLORNET_OK) return q;
    std::array<uint8_t, 1024> rgba{};
    const int entries = colornet_result_palette_rgba(raw, rgba.data());
    for (int k = 0; k < entries; ++k)
        q.palette.push_back(Rgba{rgba[4 * k], rgba[4 * k + 1], rgba[4 * k + 2], rgba[4 * k + 3]});
    q.indices.resize(picture.pixels.size());
    EXPECT_EQ(colornet_result_indices(raw, q.indices.data(), static_cast<std::size_t>(picture.width)), COLORNET_OK);
    return q;
}

// What a picture shows wrong over black and over white, as a PSNR; with
// `weights` (red, green, blue; they sum to 10) each channel's error counts
// that much, as opaque refinement counts it.
double composite_psnr(const std::vector<Rgba>& source, const std::vector<Rgba>& shown,
                      const std::array<double, 3>& weights = {1, 1, 1})
{
    double sum = 0;
    for (std::size_t k = 0; k < source.size(); ++k) {
        const Rgba& p = source[k];
        const Rgba& q = shown[k];
        const std::array<std::pair<double, double>, 3> channels{{{p.r, q.r}, {p.g, q.g}, {p.b, q.b}}};
        for (std::size_t c = 0; c < channels.size(); ++c) {
            const auto& [pc, qc] = channels[c];
            const double over_black = (pc * p.a - qc * q.a) / 255.0;
            const double over_white = over_black + (q.a - p.a);
            sum += weights[c] * (over_black * over_black + over_white * over_white);
        }
    }
    const double mse = sum / (2.0 * (weights[0] + weights[1] + weights[2]) * static_cast<double>(source.size()));
    return mse == 0 ? 99.0 : 10 * std::log10(255.0 * 255.0 / mse);
}

std::vector<Rgba> shown(const Paletted& result)
{
    std::vector<Rgba> pixels;
    for (std::size_t k = 0; k < result.indices.size(); ++k) pixels.push_back(result.pixel(k));
    return pixels;
}

class PixelKinds : public ::testing::TestWithParam<Kind> {};

TEST_P(PixelKinds, RefinementLowersTheErrorAndUsesEveryEntry)
{
    const Picture picture = busy(GetParam(), 120, 90);
    std::vector<double> psnr;
    for (const int passes : {0, 1, 2, 4, 8, 16}) {
        const Paletted result = quantize(options_for(48, Mode{.refine = passes}).get(), picture);
        ASSERT_EQ(result.status, COLORNET_OK) << passes << " passes";
        // Opaque refinement weighs the channels by their share of brightness.
        psnr.push_back(GetParam() == Kind::Opaque ? composite_psnr(picture.pixels, shown(result), {3, 6, 1})
                                                  : composite_psnr(picture.pixels, shown(result)));
        if (passes > 0) {
            const std::set<uint8_t> used(result.indices.begin(), result.indices.end());
            EXPECT_EQ(used.size(), result.palette.size()) << passes << " passes leave entries nobody uses";
        }
    }
    // Opaque pictures keep the network's palette without passes, translucent
    // ones take three by default.
    if (GetParam() == Kind::Opaque) {
        EXPECT_GT(psnr[1], psnr[0]) << "1 pass against none";
    }
    for (std::size_t k = 2; k < psnr.size(); ++k) EXPECT_GE(psnr[k], psnr[k - 1] - 0.02) << "step " << k;
    // An opaque palette of fewer than 256 entries starts from the refined
    // palette of 256 merged down, which one pass leaves close to its best
    // already; a translucent one starts from its network's.
    const double gain = GetParam() == Kind::Opaque ? 0.1 : 0.2;
    EXPECT_GT(psnr.back(), psnr[1] + gain) << "16 passes against 1";
}

// A smooth ramp at 16 colours: undithered it falls into bands; dithered,
// the mean of each 8x8 block inside the palette's reach (the outer ring of
// blocks lies beyond its extremes) is far closer to the source's.
TEST_P(PixelKinds, DitheringKeepsTheBlockMeansOfAGradient)
{
    const uint8_t alpha = GetParam() == Kind::Opaque ? 255 : 160;
    Picture ramp{128, 64, {}};
    for (int y = 0; y < ramp.height; ++y)
        for (int x = 0; x < ramp.width; ++x)
            ramp.pixels.push_back(Rgba{static_cast<uint8_t>(2 * x), static_cast<uint8_t>(64 + y), 90, alpha});
    auto block_error = [&](const std::vector<Rgba>& pixels) {
        double sum = 0;
        int blocks = 0;
        for (int by = 8; by + 8 < ramp.height; by += 8) {
            for (int bx = 8; bx + 8 < ramp.width; bx += 8) {
                std::array<double, 3> off{};
                for (int y = by; y < by + 8; ++y) {
                    for (int x = bx; x < bx + 8; ++x) {
                        const auto k = static_cast<std::size_t>(y * ramp.width + x);
                        const Rgba& p = pixels[k];
                        const Rgba& s = ramp.pixels[k];
                        off[0] += (p.r * p.a - s.r * s.a) / 255.0;
                        off[1] += (p.g * p.a - s.g * s.a) / 255.0;
                        off[2] += (p.b * p.a - s.b * s.a) / 255.0;
                    }
                }
                sum += std::max({std::abs(off[0]), std::abs(off[1]), std::abs(off[2])}) / 64.0;
                ++blocks;
            }
        }
        return sum / blocks;
    };
    const Paletted plain = quantize(options_for(16, Mode{.refine = 6}).get(), ramp);
    const Paletted dithered = quantize(options_for(16, Mode{.refine = 6, .dither = 100}).get(), ramp);
    ASSERT_EQ(plain.status, COLORNET_OK);
    ASSERT_EQ(dithered.status, COLORNET_OK);
    const std::vector<Rgba> dithered_pixels = shown(dithered);
    const double banded = block_error(shown(plain));
    EXPECT_GT(banded, 3.0) << "the ramp does not band without dithering: the test shows nothing";
    EXPECT_LT(block_error(dithered_pixels), banded / 2);
    for (std::size_t k = 0; k < ramp.pixels.size(); ++k) {
        ASSERT_EQ(dithered_pixels[k].a == 255, alpha == 255) << "pixel " << k << " changed its alpha class";
    }
}

// Few distinct pixels come back exactly in every mode: there is nothing to
// learn, refine or diffuse.
TEST_P(PixelKinds, FewColoursAreKeptExactlyInEveryMode)
{
    Picture few{40, 30, {}};
    const std::array<Rgba, 6> colours{
        {{200, 10, 10, 255}, {10, 200, 10, 255}, {0, 0, 0, 255}, {250, 250, 250, 255}, {9, 90, 200, 100}, {1, 2, 3, 0}}};
    const std::size_t used = GetParam() == Kind::Opaque ? 4 : colours.size();
    for (int k = 0; k < few.width * few.height; ++k) few.pixels.push_back(colours[static_cast<std::size_t>(k * 7 / 5 + k / 40) % used]);
    for (const Mode& mode : {Mode{}, Mode{.refine = 6}, Mode{.dither = 100}, Mode{.refine = 6, .dither = 100, .sample_factor = 10}}) {
        const Paletted result = quantize(options_for(8, mode).get(), few);
        ASSERT_EQ(result.status, COLORNET_OK);
        EXPECT_EQ(result.palette.size(), used);
        for (std::size_t k = 0; k < few.pixels.size(); ++k) {
            const Rgba want = few.pixels[k].a == 0 ? Rgba{0, 0, 0, 0} : few.pixels[k];
            ASSERT_EQ(result.pixel(k), want) << "pixel " << k << ", refine " << mode.refine << ", dither " << mode.dither;
        }
    }
}

struct Stops {
    std::vector<int> percents;
    int stop_at = -1;   // the one percent that asks for a stop
};

int stop_once(void* user, int percent)
{
    auto* stops = static_cast<Stops*>(user);
    stops->percents.push_back(percent);
    return percent == stops->stop_at ? 1 : 0;
}

// Progress moves in even steps while the pixels are mapped, for both kinds
// and in every mode, and a stop asked for at any single report (not from
// some report on) ends the call there: ABORTED, no later report, nothing
// written.
TEST_P(PixelKinds, AStopAtAnyOneReportEndsTheCallThere)
{
    TempDir dir;
    const Picture picture = busy(GetParam(), 96, 80);
    PngFixture fixture{.width = 96, .height = 80, .color_type = 6};
    fixture.colour = [&](uint32_t x, uint32_t y) {
        const Rgba& p = picture.pixels[y * 96 + x];
        return Rgb{p.r, p.g, p.b};
    };
    fixture.alpha = [&](uint32_t x, uint32_t y) { return picture.pixels[y * 96 + x].a; };
    write_png(dir / "in.png", fixture);
    const std::string png = slurp(dir / "in.png");
    for (const Mode& mode : {Mode{}, Mode{.refine = 3}, Mode{.dither = 80}}) {
        Options options = options_for(64, mode);
        Stops whole;
        ASSERT_EQ(colornet_options_set_progress_callback(options.get(), stop_once, &whole), COLORNET_OK);
        void* out = nullptr;
        std::size_t size = 0;
        ASSERT_EQ(colornet_convert_memory(options.get(), png.data(), png.size(), &out, &size), COLORNET_OK);
        colornet_free(out);
        ASSERT_FALSE(whole.percents.empty());
        EXPECT_TRUE(std::is_sorted(whole.percents.begin(), whole.percents.end()));
        EXPECT_EQ(whole.percents.back(), 100);
        const auto mapping = std::count_if(whole.percents.begin(), whole.percents.end(),
                                           [](int p) { return p > 45 && p < 100; });
        EXPECT_GE(mapping, 10) << "reports while the pixels are mapped, refine " << mode.refine;
        for (const int stop : whole.percents) {
            Stops stopped;
            stopped.stop_at = stop;
            ASSERT_EQ(colornet_options_set_progress_callback(options.get(), stop_once, &stopped), COLORNET_OK);
            out = nullptr;
            EXPECT_EQ(colornet_convert_memory(options.get(), png.data(), png.size(), &out, &size), COLORNET_ABORTED)
                << "stop at " << stop << ", refine " << mode.refine << ", dither " << mode.dither;
            EXPECT_EQ(out, nullptr);
            colornet_free(out);
            ASSERT_FALSE(stopped.percents.empty());
            EXPECT_EQ(stopped.percents.back(), stop) << "reports after a stop";
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Kinds, PixelKinds, ::testing::Values(Kind::Opaque, Kind::Translucent),
                         [](const auto& kind) { return std::string(name_of(kind.param)); });

// The modes a caller can ask for, as the front ends pass them.
const std::vector<std::pair<std::string, Mode>> MODES = {
    {"default", Mode{}},
    {"refined", Mode{.refine = 4}},
    {"dithered", Mode{.dither = 100}},
    {"best", Mode{.refine = COLORNET_BEST_REFINE, .sample_factor = COLORNET_BEST_SAMPLE_FACTOR}},
    {"best_dithered", Mode{.refine = COLORNET_BEST_REFINE, .dither = 50, .sample_factor = COLORNET_BEST_SAMPLE_FACTOR}},
};

// An opaque picture read with alpha gives, with alpha kept, the bytes it
// gives without, in every mode.
TEST(OpaqueWithAlpha, KeepAlphaGivesTheSameBytesInEveryMode)
{
    TempDir dir;
    PngFixture fixture{.width = 90, .height = 70, .color_type = 6};
    fixture.colour = [](uint32_t x, uint32_t y) {
        return Rgb{static_cast<uint8_t>(x * 3 + y), static_cast<uint8_t>(y * 3), static_cast<uint8_t>((x * y) % 251)};
    };
    fixture.alpha = [](uint32_t, uint32_t) { return uint8_t{255}; };
    write_png(dir / "in.png", fixture);
    const std::string png = slurp(dir / "in.png");
    for (const auto& [name, mode] : MODES) {
        Options kept = options_for(64, mode);
        Options dropped = options_for(64, mode);
        ASSERT_EQ(colornet_options_set_keep_alpha(dropped.get(), 0), COLORNET_OK);
        EXPECT_EQ(converted_png(kept.get(), png), converted_png(dropped.get(), png)) << name;
    }
}

// A PNG decoded to red, green, blue, alpha by libpng as the library reads
// it: samples as stored (no gamma), the high byte of 16-bit ones, a colour
// key as alpha.
std::vector<Rgba> read_rgba(const std::string& png)
{
    struct Source {
        const std::string& bytes;
        std::size_t at = 0;
    } source{png};
    png_structp reader = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(reader);
    std::vector<Rgba> pixels;
    if (setjmp(png_jmpbuf(reader)) != 0) {
        png_destroy_read_struct(&reader, &info, nullptr);
        ADD_FAILURE() << "libpng could not read the PNG";
        return {};
    }
    png_set_read_fn(reader, &source, [](png_structp r, png_bytep data, png_size_t length) {
        auto* from = static_cast<Source*>(png_get_io_ptr(r));
        if (from->at + length > from->bytes.size()) png_error(r, "short");
        std::memcpy(data, from->bytes.data() + from->at, length);
        from->at += length;
    });
    png_read_info(reader, info);
    png_set_expand(reader);
    png_set_strip_16(reader);
    png_set_gray_to_rgb(reader);
    png_set_add_alpha(reader, 0xff, PNG_FILLER_AFTER);
    png_set_interlace_handling(reader);
    png_read_update_info(reader, info);
    const png_uint_32 width = png_get_image_width(reader, info);
    const png_uint_32 height = png_get_image_height(reader, info);
    pixels.resize(static_cast<std::size_t>(width) * height);
    std::vector<png_bytep> rows(height);
    for (png_uint_32 y = 0; y < height; ++y) rows[y] = reinterpret_cast<png_bytep>(pixels.data() + std::size_t{y} * width);
    png_read_image(reader, rows.data());
    png_destroy_read_struct(&reader, &info, nullptr);
    return pixels;
}

// PngSuite's pictures with alpha and with a colour key, in every mode and
// down to 3 colours: every opaque pixel stays opaque (a cluster with opaque
// pixels stays opaque, and the palette keeps an opaque entry however the
// sample falls), every hidden pixel stays hidden, and at 256 colours what
// shows over black and white stays close to the source.
TEST(AlphaClasses, SurviveEveryModeOnPngSuite)
{
    const fs::path suite = shared_dir() / "corpus" / "pngsuite";
    for (const std::string name : {"basn6a08", "basn6a16", "basi6a08", "bgan6a08", "bgwn6a08", "tbrn2c08", "tbbn2c16"}) {
        const std::string png = slurp(suite / (name + ".png"));
        const std::vector<Rgba> source = read_rgba(png);
        for (const auto& [mode_name, mode] : MODES) {
            for (const int colors : {256, 32, 8, 3}) {
                const std::vector<Rgba> result = read_rgba(converted_png(options_for(colors, mode).get(), png));
                ASSERT_EQ(result.size(), source.size());
                std::size_t turned = 0;
                std::size_t shows = 0;
                for (std::size_t k = 0; k < source.size(); ++k) {
                    turned += source[k].a == 255 && result[k].a != 255 ? 1 : 0;
                    shows += source[k].a == 0 && result[k].a != 0 ? 1 : 0;
                }
                const std::string where = name + " " + mode_name + " at " + std::to_string(colors) + " colours";
                EXPECT_EQ(turned, 0u) << where << ": opaque pixels made translucent";
                EXPECT_EQ(shows, 0u) << where << ": hidden pixels made visible";
                if (colors == 256) {
                    EXPECT_GT(composite_psnr(source, result), 33.0) << where;
                }
            }
        }
    }
}

}  // namespace
