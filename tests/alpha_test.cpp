// The keep-alpha mode through the C interface, as a program calls it:
// fully transparent pixels stay transparent and cost one entry, translucent
// pixels are matched in colour and alpha, opaque pictures give the bytes of
// the default mode, few distinct pixels are kept exactly, the PNG written
// holds tRNS for the translucent entries first, and the thread count never
// shows in the result.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <functional>
#include <cstring>
#include <fstream>
#include <set>

#include "api_calls.hpp"
#include "colornet.h"
#include "support.hpp"

namespace {

Options make_options(int keep, int colors = 256, int threads = 1)
{
    Options o(colornet_options_new());
    EXPECT_NE(o, nullptr);
    EXPECT_EQ(colornet_options_set_keep_alpha(o.get(), keep), COLORNET_OK);
    EXPECT_EQ(colornet_options_set_colors(o.get(), colors), COLORNET_OK);
    EXPECT_EQ(colornet_options_set_threads(o.get(), threads), COLORNET_OK);
    return o;
}

struct Rgba {
    uint8_t r, g, b, a;
    bool operator==(const Rgba&) const = default;
    auto operator<=>(const Rgba&) const = default;
};

// A picture as red, green, blue, alpha pixels, rows without gaps.
struct Picture {
    int width = 0;
    int height = 0;
    std::vector<Rgba> pixels;
};

// What the library gave: the palette with alpha and one index a pixel.
struct Paletted {
    colornet_status status = COLORNET_INVALID_ARGUMENT;
    std::vector<Rgba> palette;
    std::vector<uint8_t> indices;
    std::size_t trns_entries = 0;   // PNG output only: the length of tRNS
    bool operator==(const Paletted&) const = default;
    Rgba pixel(std::size_t k) const { return palette.at(indices.at(k)); }
};

Paletted quantize(const colornet_options* options, const Picture& picture, colornet_layout layout = COLORNET_RGBA,
                  std::size_t padding = 0)
{
    const std::size_t stride = 4 * static_cast<std::size_t>(picture.width) + padding;
    std::vector<uint8_t> bytes(stride * static_cast<std::size_t>(picture.height), 0xa5);
    for (int y = 0; y < picture.height; ++y) {
        for (int x = 0; x < picture.width; ++x) {
            const Rgba& p = picture.pixels[static_cast<std::size_t>(y * picture.width + x)];
            uint8_t* to = bytes.data() + static_cast<std::size_t>(y) * stride + 4 * static_cast<std::size_t>(x);
            const bool bgra = layout == COLORNET_BGRA;
            to[0] = bgra ? p.b : p.r;
            to[1] = p.g;
            to[2] = bgra ? p.r : p.b;
            to[3] = p.a;
        }
    }
    Paletted q;
    colornet_result* raw = nullptr;
    q.status = colornet_quantize(options, bytes.data(), picture.width, picture.height, stride, layout, &raw);
    const ResultPtr result(raw);
    if (q.status != COLORNET_OK) return q;
    std::array<uint8_t, 1024> rgba{};
    std::array<uint8_t, 768> rgb{};
    const int entries = colornet_result_palette_rgba(raw, rgba.data());
    EXPECT_EQ(colornet_result_palette(raw, rgb.data()), entries);
    for (int k = 0; k < entries; ++k) {
        const auto at = static_cast<std::size_t>(k);
        q.palette.push_back(Rgba{rgba[4 * at], rgba[4 * at + 1], rgba[4 * at + 2], rgba[4 * at + 3]});
        EXPECT_EQ(0, std::memcmp(rgb.data() + 3 * at, rgba.data() + 4 * at, 3)) << "entry " << k;
    }
    q.indices.resize(picture.pixels.size());
    EXPECT_EQ(colornet_result_indices(raw, q.indices.data(), static_cast<std::size_t>(picture.width)), COLORNET_OK);
    return q;
}

Paletted read_output(const TempDir& dir, const std::string& png)
{
    const fs::path file = dir / "out.png";
    std::ofstream(file, std::ios::binary | std::ios::trunc) << png;
    const Decoded decoded = read_paletted(file);
    Paletted q;
    q.status = COLORNET_OK;
    q.trns_entries = decoded.palette_alpha.size();
    for (std::size_t k = 0; 3 * k < decoded.palette.size(); ++k) {
        const uint8_t a = k < decoded.palette_alpha.size() ? decoded.palette_alpha[k] : 255;
        q.palette.push_back(Rgba{decoded.palette[3 * k], decoded.palette[3 * k + 1], decoded.palette[3 * k + 2], a});
    }
    q.indices = decoded.indices;
    return q;
}

// The composite error of one pixel: squared error over black plus over white.
double composite_error(const Rgba& p, const Rgba& q)
{
    double sum = 0;
    for (int c = 0; c < 3; ++c) {
        const double pc = c == 0 ? p.r : (c == 1 ? p.g : p.b);
        const double qc = c == 0 ? q.r : (c == 1 ? q.g : q.b);
        const double over_black = (pc * p.a - qc * q.a) / 255.0;
        const double over_white = over_black + (q.a - p.a);
        sum += over_black * over_black + over_white * over_white;
    }
    return sum;
}

// PSNR of the picture shown over black and over white (mean of the two).
double composite_psnr(const Picture& source, const Paletted& result)
{
    double sum = 0;
    for (std::size_t k = 0; k < source.pixels.size(); ++k) sum += composite_error(source.pixels[k], result.pixel(k));
    const double mse = sum / (6.0 * static_cast<double>(source.pixels.size()));
    return mse == 0 ? 99.0 : 10 * std::log10(255.0 * 255.0 / mse);
}

// The invariants of every keep-alpha result: fully transparent pixels come
// out fully transparent, through one entry; the translucent entries come
// first, most transparent and then darkest first, then the opaque ones,
// darkest first.
void expect_alpha_rules(const Picture& source, const Paletted& result)
{
    std::set<uint8_t> transparent_indices;
    for (std::size_t k = 0; k < source.pixels.size(); ++k) {
        if (source.pixels[k].a != 0) continue;
        ASSERT_EQ(result.pixel(k).a, 0) << "pixel " << k;
        transparent_indices.insert(result.indices[k]);
    }
    EXPECT_LE(transparent_indices.size(), 1u);
    auto brightness = [](const Rgba& e) { return e.r + e.g + e.b; };
    for (std::size_t k = 1; k < result.palette.size(); ++k) {
        const Rgba& before = result.palette[k - 1];
        const Rgba& entry = result.palette[k];
        EXPECT_TRUE(before.a < entry.a || (before.a == entry.a && brightness(before) <= brightness(entry)))
            << "entries " << k - 1 << " and " << k << " out of order";
    }
}

// Hidden colours under alpha 0 are noise; what shows is a soft disc with a
// shadow.
Rgba badge_pixel(int x, int y, int size)
{
    const double c = size / 2.0;
    const double r = std::hypot(x + 0.5 - c, y + 0.5 - c) / (size * 0.4);
    const double shadow = std::hypot(x + 0.5 - c - size / 16.0, y + 0.5 - c - size / 16.0) / (size * 0.45);
    const auto noise = static_cast<uint8_t>((x * 7919 + y * 104729) >> 3);
    if (r < 0.9) {
        return Rgba{static_cast<uint8_t>(40 + 150 * r), static_cast<uint8_t>(90 + x % 50), 200, 255};
    }
    if (r < 1.0) {   // the anti-aliased rim
        return Rgba{255, 255, 255, static_cast<uint8_t>(255 * (1.0 - r) * 10)};
    }
    if (shadow < 1.0) return Rgba{0, 0, 0, static_cast<uint8_t>(120 * (1.0 - shadow))};
    return Rgba{noise, static_cast<uint8_t>(noise * 3), static_cast<uint8_t>(noise ^ 0x55), 0};
}

Picture badge(int size)
{
    Picture p{size, size, {}};
    for (int y = 0; y < size; ++y)
        for (int x = 0; x < size; ++x) p.pixels.push_back(badge_pixel(x, y, size));
    return p;
}

// A horizontal glow: alpha falls from 255 to 0 across the picture, the
// colour shifts down the rows.
Picture glow(int width, int height)
{
    Picture p{width, height, {}};
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
            p.pixels.push_back(Rgba{255, static_cast<uint8_t>(250 - y * 200 / height), static_cast<uint8_t>(x % 7),
                                    static_cast<uint8_t>(255 - x * 255 / (width - 1))});
    return p;
}

TEST(KeepAlpha, OptionTakesZeroOrOneOnly)
{
    EXPECT_EQ(colornet_options_set_keep_alpha(nullptr, 1), COLORNET_INVALID_ARGUMENT);
    Options o = make_options(1);
    for (const int wrong : {2, -1, 255}) {
        EXPECT_EQ(colornet_options_set_keep_alpha(o.get(), wrong), COLORNET_INVALID_ARGUMENT) << wrong;
        EXPECT_NE(std::string(colornet_error_detail()).find("keep"), std::string::npos);
    }
    // The refused values left the record keeping alpha.
    const Picture picture = glow(32, 8);
    const Paletted kept = quantize(o.get(), picture);
    ASSERT_EQ(kept.status, COLORNET_OK);
    EXPECT_EQ(kept.pixel(static_cast<std::size_t>(31)).a, 0);
    std::array<uint8_t, 1024> rgba{};
    EXPECT_EQ(colornet_result_palette_rgba(nullptr, rgba.data()), 0);
}

TEST(KeepAlpha, DroppedAlphaGivesAnOpaquePaletteAndTheDefaultResult)
{
    const Picture picture = badge(40);
    const Paletted dropped = quantize(make_options(0).get(), picture);
    ASSERT_EQ(dropped.status, COLORNET_OK);
    for (const Rgba& entry : dropped.palette) EXPECT_EQ(entry.a, 255);
    Options defaults(colornet_options_new());
    EXPECT_EQ(colornet_options_set_threads(defaults.get(), 1), COLORNET_OK);
    EXPECT_EQ(quantize(defaults.get(), picture), dropped);
}

// Pictures whose pixels are all opaque take the default path: the same
// bytes, file or memory, whatever their format.
struct OpaqueCase {
    std::string name;
    PngFixture fixture;
};

void PrintTo(const OpaqueCase& c, std::ostream* os)
{
    *os << c.name;
}

class OpaqueIdentical : public ::testing::TestWithParam<OpaqueCase> {};

TEST_P(OpaqueIdentical, KeepAlphaGivesTheDefaultBytes)
{
    TempDir dir;
    write_png(dir / "in.png", GetParam().fixture);
    const std::string png = slurp(dir / "in.png");
    const std::string kept = converted_png(make_options(1, 16).get(), png);
    const std::string dropped = converted_png(make_options(0, 16).get(), png);
    EXPECT_FALSE(kept.empty());
    EXPECT_EQ(kept, dropped);
    EXPECT_TRUE(read_output(dir, kept).trns_entries == 0);
}

std::vector<OpaqueCase> opaque_cases()
{
    auto opaque = [](uint32_t, uint32_t) { return uint8_t{255}; };
    PngFixture rgb{.width = 40, .height = 30};
    PngFixture rgba{.width = 40, .height = 30, .color_type = 6};
    rgba.alpha = opaque;
    PngFixture rgba16 = rgba;
    rgba16.bit_depth = 16;
    PngFixture interlaced = rgba;
    interlaced.interlaced = true;
    PngFixture unused_key = rgb;   // a colour key no pixel has
    unused_key.colour_key = Rgb{1, 2, 3};
    unused_key.colour = [](uint32_t x, uint32_t y) {
        return Rgb{static_cast<uint8_t>(x * 5 + 10), static_cast<uint8_t>(y * 7), 200};
    };
    return {{"rgb", rgb}, {"opaque_rgba", rgba}, {"opaque_rgba16", rgba16}, {"opaque_interlaced", interlaced},
            {"unused_colour_key", unused_key}};
}

INSTANTIATE_TEST_SUITE_P(Cases, OpaqueIdentical, ::testing::ValuesIn(opaque_cases()),
                         [](const auto& c) { return c.param.name; });

TEST(KeepAlpha, OpaqueQuantizeIsTheDefaultResultOnAPhoto)
{
    const Decoded photo = read_truecolour(shared_dir() / "corpus" / "photos" / "chelsea.png");
    Picture picture{static_cast<int>(photo.width), static_cast<int>(photo.height), {}};
    for (std::size_t k = 0; k < photo.rgb.size(); k += 3)
        picture.pixels.push_back(Rgba{photo.rgb[k], photo.rgb[k + 1], photo.rgb[k + 2], 255});
    const Paletted kept = quantize(make_options(1, 256, 0).get(), picture, COLORNET_BGRA);
    ASSERT_EQ(kept.status, COLORNET_OK);
    EXPECT_EQ(kept, quantize(make_options(0, 256, 0).get(), picture, COLORNET_BGRA));
    for (const Rgba& entry : kept.palette) EXPECT_EQ(entry.a, 255);
}

// Translucent PNGs in every format the mode reads, through memory: the
// rules above, tRNS holding exactly the translucent entries, and what the
// picture shows over black and white close to the source.
struct TranslucentCase {
    std::string name;
    PngFixture fixture;
    double min_psnr;
};

Picture picture_of(const PngFixture& fixture)
{
    Picture p{static_cast<int>(fixture.width), static_cast<int>(fixture.height), {}};
    for (uint32_t y = 0; y < fixture.height; ++y) {
        for (uint32_t x = 0; x < fixture.width; ++x) {
            const Rgb c = fixture.colour(x, y);
            uint8_t a = fixture.alpha ? fixture.alpha(x, y) : 255;
            if (fixture.colour_key && c.r == fixture.colour_key->r && c.g == fixture.colour_key->g &&
                c.b == fixture.colour_key->b)
                a = 0;
            p.pixels.push_back(Rgba{c.r, c.g, c.b, a});
        }
    }
    return p;
}

void PrintTo(const TranslucentCase& c, std::ostream* os)
{
    *os << c.name;
}

class Translucent : public ::testing::TestWithParam<TranslucentCase> {};

TEST_P(Translucent, KeepsAlphaInTheWrittenPng)
{
    const TranslucentCase& c = GetParam();
    TempDir dir;
    write_png(dir / "in.png", c.fixture);
    const Picture source = picture_of(c.fixture);
    const Paletted result = read_output(dir, converted_png(make_options(1, 64).get(), slurp(dir / "in.png")));
    ASSERT_FALSE(result.palette.empty());
    expect_alpha_rules(source, result);
    const auto translucent = static_cast<std::size_t>(
        std::count_if(result.palette.begin(), result.palette.end(), [](const Rgba& e) { return e.a < 255; }));
    EXPECT_GT(translucent, 0u);
    EXPECT_EQ(result.trns_entries, translucent);
    EXPECT_GE(composite_psnr(source, result), c.min_psnr);
}

std::vector<TranslucentCase> translucent_cases()
{
    auto colour = [](uint32_t x, uint32_t y) {
        return Rgb{static_cast<uint8_t>(x * 4), static_cast<uint8_t>(y * 4), static_cast<uint8_t>(255 - x * 2)};
    };
    auto ramp = [](uint32_t x, uint32_t y) { return static_cast<uint8_t>(x < 8 ? 0 : std::min(255u, x * 5 + y)); };
    PngFixture rgba{.width = 64, .height = 48, .color_type = 6, .colour = colour};
    rgba.alpha = ramp;
    PngFixture rgba16 = rgba;
    rgba16.bit_depth = 16;
    PngFixture interlaced = rgba;
    interlaced.interlaced = true;
    PngFixture interlaced16 = interlaced;
    interlaced16.bit_depth = 16;
    PngFixture keyed{.width = 64, .height = 48, .color_type = 2};
    keyed.colour = [colour](uint32_t x, uint32_t y) { return (x + y) % 5 == 0 ? Rgb{0, 255, 0} : colour(x, y); };
    keyed.colour_key = Rgb{0, 255, 0};
    PngFixture keyed16 = keyed;
    keyed16.bit_depth = 16;
    // 3072 distinct pixels in 64 entries give about 31-33 dB; a mode that
    // lost or misread alpha or swapped channels gives far less.
    return {{"rgba8", rgba, 28}, {"rgba16", rgba16, 28}, {"interlaced8", interlaced, 28},
            {"interlaced16", interlaced16, 28}, {"colour_key8", keyed, 28}, {"colour_key16", keyed16, 28}};
}

INSTANTIATE_TEST_SUITE_P(Cases, Translucent, ::testing::ValuesIn(translucent_cases()),
                         [](const auto& c) { return c.param.name; });

TEST(KeepAlpha, HiddenColoursCostOneEntry)
{
    // Thousands of distinct colours hide under alpha 0; they must all go to
    // one entry and leave the rest to what shows.
    const Picture picture = badge(96);
    const Paletted result = quantize(make_options(1, 32).get(), picture);
    ASSERT_EQ(result.status, COLORNET_OK);
    expect_alpha_rules(picture, result);
    EXPECT_EQ(std::count_if(result.palette.begin(), result.palette.end(), [](const Rgba& e) { return e.a == 0; }), 1);
    EXPECT_EQ(result.palette.front(), (Rgba{0, 0, 0, 0}));
    EXPECT_GE(composite_psnr(picture, result), 30.0);
    // What the default mode makes of the same pixels: the noise shows.
    const Paletted dropped = quantize(make_options(0, 32).get(), picture);
    EXPECT_LT(composite_psnr(picture, dropped), 20.0);
}

// The distance the header gives, in whole numbers.
int32_t header_distance(const Rgba& p, const Rgba& q)
{
    auto premultiplied = [](int32_t c, int32_t a) { return (c * a + 127) / 255; };
    const int32_t da = p.a - q.a;
    int32_t d = 0;
    for (const auto channel : {&Rgba::r, &Rgba::g, &Rgba::b}) {
        const int32_t dp = premultiplied(p.*channel, p.a) - premultiplied(q.*channel, q.a);
        d += dp * dp + (dp - da) * (dp - da);
    }
    return d;
}

TEST(KeepAlpha, EveryPixelTakesItsClosestEntryOverBlackAndWhite)
{
    for (const Picture& picture : {glow(80, 40), badge(70)}) {
        const Paletted result = quantize(make_options(1, 24).get(), picture);
        ASSERT_EQ(result.status, COLORNET_OK);
        const bool any_opaque =
            std::any_of(result.palette.begin(), result.palette.end(), [](const Rgba& e) { return e.a == 255; });
        std::size_t wrong = 0;
        for (std::size_t k = 0; k < picture.pixels.size(); ++k) {
            const Rgba& pixel = picture.pixels[k];
            if (pixel.a == 0) continue;
            const bool opaque_only = pixel.a == 255 && any_opaque;
            int32_t best = INT32_MAX;
            for (const Rgba& entry : result.palette) {
                if (!opaque_only || entry.a == 255) best = std::min(best, header_distance(pixel, entry));
            }
            const bool fits = header_distance(pixel, result.pixel(k)) == best && (!opaque_only || result.pixel(k).a == 255);
            wrong += fits ? 0 : 1;
        }
        EXPECT_EQ(wrong, 0u) << picture.width << "x" << picture.height;
    }
}

TEST(KeepAlpha, OpaquePixelsStayOpaque)
{
    const Picture picture = badge(128);
    const Paletted result = quantize(make_options(1).get(), picture);
    ASSERT_EQ(result.status, COLORNET_OK);
    std::size_t turned = 0;
    for (std::size_t k = 0; k < picture.pixels.size(); ++k)
        turned += picture.pixels[k].a == 255 && result.pixel(k).a != 255 ? 1 : 0;
    EXPECT_EQ(turned, 0u);
}

// At most `colors` distinct pixels, all fully transparent ones counting as
// one: each pixel comes back exactly, the transparent ones as (0, 0, 0, 0).
struct ExactCase {
    std::string name;
    int colors;
    bool exact;
};

void PrintTo(const ExactCase& c, std::ostream* os)
{
    *os << c.name;
}

class FewPixels : public ::testing::TestWithParam<ExactCase> {};

TEST_P(FewPixels, AreKeptExactly)
{
    const std::array<Rgba, 6> shown = {{{255, 255, 255, 255},
                                        {0, 0, 0, 255},
                                        {200, 10, 10, 128},
                                        {200, 10, 10, 127},
                                        {10, 200, 10, 1},
                                        {20, 200, 10, 1}}};   // the same premultiplied colour as the one before
    Picture picture{30, 20, {}};
    for (int k = 0; k < picture.width * picture.height; ++k) {
        picture.pixels.push_back(k % 4 == 0 ? Rgba{static_cast<uint8_t>(k), static_cast<uint8_t>(k * 3), 9, 0}
                                            : shown[static_cast<std::size_t>(k % 7 % 6)]);
    }
    const Paletted result = quantize(make_options(1, GetParam().colors).get(), picture);
    ASSERT_EQ(result.status, COLORNET_OK);
    expect_alpha_rules(picture, result);
    std::size_t wrong = 0;
    for (std::size_t k = 0; k < picture.pixels.size(); ++k) {
        const Rgba want = picture.pixels[k].a == 0 ? Rgba{0, 0, 0, 0} : picture.pixels[k];
        wrong += result.pixel(k) == want ? 0 : 1;
    }
    if (GetParam().exact) {
        EXPECT_EQ(wrong, 0u);
        EXPECT_EQ(result.palette.size(), 7u);
    } else {
        EXPECT_GT(wrong, 0u);
        EXPECT_EQ(result.palette.size(), static_cast<std::size_t>(GetParam().colors));
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, FewPixels,
                         ::testing::Values(ExactCase{"just_enough", 7, true}, ExactCase{"plenty", 256, true},
                                           ExactCase{"one_short", 6, false}),
                         [](const auto& c) { return c.param.name; });

TEST(KeepAlpha, ThreadsAndLayoutsGiveTheSameResult)
{
    // Large enough for the mapping to run on threads (dithered: one thread
    // diffuses while the caller works out how calm each pixel is).
    const Picture picture = badge(320);
    for (const int dither : {0, 100}) {
        auto options = [dither](int threads) {
            Options o = make_options(1, 200, threads);
            EXPECT_EQ(colornet_options_set_dither(o.get(), dither), COLORNET_OK);
            return o;
        };
        const Paletted serial = quantize(options(1).get(), picture);
        ASSERT_EQ(serial.status, COLORNET_OK);
        expect_alpha_rules(picture, serial);
        for (const int threads : {2, 4, 0})
            EXPECT_EQ(quantize(options(threads).get(), picture), serial) << threads << " threads, dither " << dither;
        EXPECT_EQ(quantize(options(2).get(), picture, COLORNET_BGRA, 12), serial) << "dither " << dither;
    }
}

TEST(KeepAlpha, FileAndMemoryAgreeWithQuantize)
{
    TempDir dir;
    PngFixture fixture{.width = 50, .height = 40, .color_type = 6};
    fixture.alpha = [](uint32_t x, uint32_t y) { return static_cast<uint8_t>((x * 13 + y * 5) % 256); };
    write_png(dir / "in.png", fixture);
    const Options options = make_options(1, 40);
    const std::string memory = converted_png(options.get(), slurp(dir / "in.png"));
    ASSERT_EQ(colornet_convert_file(options.get(), (dir / "in.png").c_str(), (dir / "file.png").c_str()), COLORNET_OK);
    EXPECT_EQ(slurp(dir / "file.png"), memory);
    Paletted quantized = quantize(options.get(), picture_of(fixture));
    const Paletted written = read_output(dir, memory);
    quantized.trns_entries = written.trns_entries;
    EXPECT_EQ(written, quantized);
}

}  // namespace

namespace {

// Reference vectors: the translucent pictures of bench/alpha and a few of
// PngSuite, converted with alpha kept at two settings; the SHA-256 of the
// palette (red, green, blue, alpha) followed by the index plane, as read
// back from the PNG. Recorded once; every CPU, build and thread count must
// give them (the cross-architecture stage runs them too).
struct AlphaGoldenCase {
    std::string name;
    std::string file;   // under the source tree, or "pngsuite/<name>" in the shared corpus
    int colors;
    int factor;
    std::string digest;
};

void PrintTo(const AlphaGoldenCase& c, std::ostream* os)
{
    *os << c.name;
}

fs::path golden_input(const std::string& file)
{
    const std::string suite = "pngsuite/";
    if (file.rfind(suite, 0) == 0) return shared_dir() / "corpus" / file;
    return fs::path(COLORNET_SOURCE_DIR) / file;
}

std::string result_digest(const Paletted& result)
{
    std::vector<uint8_t> bytes;
    for (const Rgba& entry : result.palette) bytes.insert(bytes.end(), {entry.r, entry.g, entry.b, entry.a});
    bytes.insert(bytes.end(), result.indices.begin(), result.indices.end());
    return sha256_hex(bytes.data(), bytes.size());
}

class KeepAlphaGolden : public ::testing::TestWithParam<AlphaGoldenCase> {};

TEST_P(KeepAlphaGolden, ConversionGivesTheReferenceResult)
{
    const AlphaGoldenCase& c = GetParam();
    TempDir dir;
    for (const int threads : {1, 2}) {
        Options options = make_options(1, c.colors, threads);
        ASSERT_EQ(colornet_options_set_sample_factor(options.get(), c.factor), COLORNET_OK);
        const Paletted result = read_output(dir, converted_png(options.get(), slurp(golden_input(c.file))));
        EXPECT_EQ(result_digest(result), c.digest) << c.file << " at " << threads << " threads";
    }
}

const std::vector<AlphaGoldenCase> ALPHA_GOLDEN_CASES = {
    {"badge_512", "bench/alpha/badge_512.png", 256, 15, "3b4809386892d440e6f2a78f0e1ba632da6fd4db8f8b77db14e94b3fc396bd84"},
    {"badge_128_few", "bench/alpha/badge_128.png", 16, 1, "40d2cfad4717d314c7692a89bce7a948e77242548d583d4427cdb0089f7b3d4b"},
    {"button_360x120", "bench/alpha/button_360x120.png", 256, 15, "19bde82a047ec0ef7920da6ed6c92c4195cef6c41f647d43cfbce2888a778e5d"},
    {"sprite_384", "bench/alpha/sprite_384.png", 256, 15, "dbfbb1fb948014f203019ef91bc537b53d0385627ed49af56ac1020de87c5fa5"},
    {"sprite_96_few", "bench/alpha/sprite_96.png", 32, 30, "ac31863fcd2ec2715a5fa91bedcd32b4cb36f3964751dc29235328c8836e8bdb"},
    {"glow_256", "bench/alpha/glow_256.png", 64, 15, "5afbd5d66cb618c47f51b1fe38d25404cd092bdefa1e6ab8d9e070acdd734930"},
    {"basn6a16", "pngsuite/basn6a16.png", 256, 15, "509e94c75aa522e4a7310f366e4a4f94e60c102364a1c7878fc7830cbe8a6409"},
    {"basi6a08", "pngsuite/basi6a08.png", 100, 1, "03d22034fccdb6e55ea1b728a56bb0b677547264d23598b926b4bb83680905e7"},
    {"tbrn2c08", "pngsuite/tbrn2c08.png", 256, 15, "1422a3210ca6ae707d6d32fd696e5e1e4a54a1ed83eb207e7e35c3754ecdfc49"},
};

INSTANTIATE_TEST_SUITE_P(Pictures, KeepAlphaGolden, ::testing::ValuesIn(ALPHA_GOLDEN_CASES),
                         [](const auto& c) { return c.param.name; });

}  // namespace

namespace {

struct Progress {
    std::vector<int> percents;
    int stop_at = 101;
};

int record_progress(void* user, int percent)
{
    auto* progress = static_cast<Progress*>(user);
    progress->percents.push_back(percent);
    return percent >= progress->stop_at ? 1 : 0;
}

TEST(KeepAlpha, ProgressRisesToTheEndAndAStopLeavesNoFile)
{
    TempDir dir;
    PngFixture fixture{.width = 300, .height = 250, .color_type = 6};
    fixture.alpha = [](uint32_t x, uint32_t y) { return static_cast<uint8_t>((x + 2 * y) % 256); };
    write_png(dir / "in.png", fixture);
    Progress whole;
    Options options = make_options(1, 64, 2);
    ASSERT_EQ(colornet_options_set_progress_callback(options.get(), record_progress, &whole), COLORNET_OK);
    ASSERT_EQ(colornet_convert_file(options.get(), (dir / "in.png").c_str(), (dir / "whole.png").c_str()), COLORNET_OK);
    ASSERT_FALSE(whole.percents.empty());
    EXPECT_TRUE(std::is_sorted(whole.percents.begin(), whole.percents.end()));
    EXPECT_EQ(whole.percents.back(), 100);
    for (const int stop : whole.percents) {
        Progress stopped;
        stopped.stop_at = stop;
        ASSERT_EQ(colornet_options_set_progress_callback(options.get(), record_progress, &stopped), COLORNET_OK);
        EXPECT_EQ(colornet_convert_file(options.get(), (dir / "in.png").c_str(), (dir / "stopped.png").c_str()),
                  COLORNET_ABORTED)
            << "stopped at " << stop;
        EXPECT_FALSE(fs::exists(dir / "stopped.png")) << "stopped at " << stop;
    }
}

}  // namespace

namespace {

// A translucent picture with a smooth colour ramp under a soft alpha fall:
// few colours band it, diffusion spreads the error.
Picture soft_ramp()
{
    Picture picture{96, 48, {}};
    for (int y = 0; y < picture.height; ++y) {
        for (int x = 0; x < picture.width; ++x) {
            const int edge = std::min({x, y, picture.width - 1 - x, picture.height - 1 - y});
            const auto a = static_cast<uint8_t>(edge == 0 ? 0 : (edge >= 8 ? 255 : 32 * edge - 1));
            picture.pixels.push_back(Rgba{static_cast<uint8_t>(x * 255 / 95), static_cast<uint8_t>(60 + y), 128, a});
        }
    }
    return picture;
}

// The mean composite colour of the opaque 8x8 blocks inside the soft edge:
// what the eye sees of the picture from a step back. The drift below is its
// mean difference.
std::vector<double> block_means(const Picture& source, const std::function<Rgba(std::size_t)>& pixel)
{
    std::vector<double> means;
    for (int by = 8; by + 16 <= source.height; by += 8) {
        for (int bx = 8; bx + 16 <= source.width; bx += 8) {
            for (int c = 0; c < 3; ++c) {
                double sum = 0;
                for (int y = by; y < by + 8; ++y) {
                    for (int x = bx; x < bx + 8; ++x) {
                        const Rgba p = pixel(static_cast<std::size_t>(y * source.width + x));
                        sum += (c == 0 ? p.r : (c == 1 ? p.g : p.b)) * p.a / 255.0;
                    }
                }
                means.push_back(sum / 64);
            }
        }
    }
    return means;
}

}  // namespace

// Dithering in keep-alpha mode diffuses colour only: every pixel keeps its
// alpha class (transparent, opaque), the result is the same at every thread
// count, and the blocks' mean colour follows the picture more closely than
// without it.
TEST(KeepAlpha, DitheringDiffusesColourAndKeepsEveryPixelsAlphaClass)
{
    const Picture picture = soft_ramp();
    const Options plain = make_options(1, 16);
    const Paletted undithered = quantize(plain.get(), picture);
    ASSERT_EQ(undithered.status, COLORNET_OK);
    Paletted dithered;
    for (int threads : {1, 2, 4}) {
        const Options options = make_options(1, 16, threads);
        ASSERT_EQ(colornet_options_set_dither(options.get(), 100), COLORNET_OK);
        const Paletted q = quantize(options.get(), picture);
        ASSERT_EQ(q.status, COLORNET_OK);
        if (threads == 1) dithered = q;
        EXPECT_EQ(q, dithered) << threads << " threads";
    }
    EXPECT_NE(dithered.indices, undithered.indices);
    EXPECT_EQ(dithered.palette, undithered.palette);   // diffusion changes the mapping, not the palette
    for (std::size_t k = 0; k < picture.pixels.size(); ++k) {
        const uint8_t a = picture.pixels[k].a;
        if (a == 0) {
            EXPECT_EQ(dithered.pixel(k).a, 0) << k;
        } else if (a == 255) {
            EXPECT_EQ(dithered.pixel(k).a, 255) << k;
        }
    }
    const std::vector<double> source = block_means(picture, [&](std::size_t k) { return picture.pixels[k]; });
    auto drift = [&](const Paletted& q) {
        const std::vector<double> got = block_means(picture, [&](std::size_t k) { return q.pixel(k); });
        double sum = 0;
        for (std::size_t i = 0; i < got.size(); ++i) sum += std::abs(got[i] - source[i]);
        return sum / static_cast<double>(got.size());
    };
    // Past the palette's darkest and lightest opaque entries no diffusion can
    // help, so the gain is bounded by the ramp's ends.
    EXPECT_LT(drift(dithered), 0.75 * drift(undithered)) << drift(dithered) << " against " << drift(undithered);
}
