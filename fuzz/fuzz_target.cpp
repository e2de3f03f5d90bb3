// Fuzz target over the library's two entry points. The input, with its
// chunk checksums made right so that mutations reach the chunk contents, is
// converted in memory as a PNG; the same bytes also go in as raw pixels to
// the quantizer. Every call must end with a status, never a crash; a
// converted picture must come out as a PNG, and a quantized one must keep
// the header's promises about alpha and about a quality target (the
// minimum reached; a target missed only with every entry allowed).
//
// The settings come from the input: the colour count and the sampling
// factor from its size, the modes from its last two bytes, each XORed with
// the byte a PNG ends with there (the last two of the IEND chunk's CRC,
// 0x60 0x82), so that an input ending as a PNG does (a saved regression, a
// plain seed, a conformance file) runs the defaults as it always has. The
// checksum fix rewrites those bytes of the PNG anyway, so the fuzzer turns
// the modes without breaking the file:
//   next to last byte ^ 0x60: bit 0 keeps alpha; bits 1-5 are the
//                             refinement passes, none above 16; bits 6-7
//                             a quality target (QUALITY_SETTINGS);
//   last byte ^ 0x82:         the dithering percent, none above 100.
// The seeds named after modes (logo_small_rgba_alpha_refine6_dither50.png)
// end in the bytes that choose them, so that even a short run starts there.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <zlib.h>

#include "colornet.h"

namespace {

// Pictures whose buffers need more are refused before anything is
// allocated; this still lets pictures through that are mapped in the
// background.
constexpr std::size_t MEMORY_LIMIT = 2 << 20;
constexpr uint8_t SIGNATURE[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
constexpr std::size_t MODE_BYTES = 2;
constexpr uint8_t PNG_LAST_BYTES[MODE_BYTES] = {0x60, 0x82};   // IEND's CRC ends so
constexpr int REFINE_SHIFT = 1;
constexpr int REFINE_MASK = 0x1f;   // 0 ... 31 after the shift
constexpr int QUALITY_SHIFT = 6;
// The quality (minimum, target) each value of bits 6-7 asks for: none, a
// target that takes few colours on most pictures, one that takes many, and
// a minimum that most pictures miss at the count they are allowed.
struct Quality {
    int minimum;
    int target;
};
constexpr Quality QUALITY_SETTINGS[4] = {{0, 0}, {0, 60}, {40, 90}, {95, 100}};

uint32_t read32(const uint8_t* p)
{
    return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

void write32(uint8_t* p, uint32_t v)
{
    for (int k = 0; k < 4; ++k) p[k] = static_cast<uint8_t>(v >> (24 - 8 * k));
}

void fix_checksums(std::vector<uint8_t>& bytes)
{
    if (bytes.size() < 8 || std::memcmp(bytes.data(), SIGNATURE, 8) != 0) return;
    std::size_t at = 8;
    while (at + 12 <= bytes.size()) {
        const uint32_t length = read32(&bytes[at]);
        if (length > bytes.size() - at - 12) break;
        const uLong crc = crc32(0, &bytes[at + 4], static_cast<uInt>(length + 4));
        write32(&bytes[at + 8 + length], static_cast<uint32_t>(crc));
        at += 12 + length;
    }
}

// The modes the input's last two bytes choose; the defaults when it has
// fewer.
struct Modes {
    bool keep_alpha = false;
    int refine = 0;
    int dither = 0;
    Quality quality = QUALITY_SETTINGS[0];
};

Modes modes_of(const uint8_t* data, std::size_t size)
{
    Modes modes;
    if (size < MODE_BYTES) return modes;
    const uint8_t first = data[size - 2] ^ PNG_LAST_BYTES[0];
    const uint8_t second = data[size - 1] ^ PNG_LAST_BYTES[1];
    modes.keep_alpha = (first & 1) != 0;
    const int passes = (first >> REFINE_SHIFT) & REFINE_MASK;
    modes.refine = passes <= COLORNET_MAX_REFINE ? passes : 0;
    modes.dither = second <= COLORNET_MAX_DITHER ? second : 0;
    modes.quality = QUALITY_SETTINGS[first >> QUALITY_SHIFT];
    return modes;
}

// What the palette promises about alpha: opaque throughout when alpha is
// dropped; when it is kept, a pixel of alpha 0 takes the entry (0, 0, 0, 0),
// and an opaque pixel an opaque entry whenever there is one.
void check_alpha(const colornet_result* result, const uint8_t* pixels, int width, int height, std::size_t stride,
                 colornet_layout layout, const std::vector<uint8_t>& indices, bool keep_alpha)
{
    uint8_t rgba[1024];
    const int entries = colornet_result_palette_rgba(result, rgba);
    bool opaque_entry = false;
    for (int k = 0; k < entries; ++k) {
        if (rgba[4 * k + 3] == 255) opaque_entry = true;
        else if (!keep_alpha) std::abort();
    }
    if (!keep_alpha || (layout != COLORNET_RGBA && layout != COLORNET_BGRA)) return;
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            const uint8_t alpha = pixels[static_cast<std::size_t>(y) * stride + 4 * static_cast<std::size_t>(x) + 3];
            const uint8_t* entry = rgba + 4 * indices[static_cast<std::size_t>(y) * static_cast<std::size_t>(width) +
                                                     static_cast<std::size_t>(x)];
            if (alpha == 0 && (entry[0] | entry[1] | entry[2] | entry[3]) != 0) std::abort();
            if (alpha == 255 && opaque_entry && entry[3] != 255) std::abort();
        }
    }
}

// A call's status under a quality target: too low only against a minimum.
void check_quality_status(colornet_status status, const Quality& quality)
{
    if (status == COLORNET_QUALITY_TOO_LOW && quality.minimum == 0) std::abort();
}

// A result under a quality target: it reaches the minimum, misses the
// target only with every entry it was allowed (`colours`), and has the
// palette and indices of a call asked for its entries without a target.
// The options are set back as they were.
void check_quality(colornet_options* options, const Quality& quality, int colours, const uint8_t* pixels, int width,
                   int height, std::size_t stride, colornet_layout layout, const colornet_result* found,
                   const std::vector<uint8_t>& indices)
{
    const int reached = colornet_result_quality(found);
    if (reached < quality.minimum || reached > COLORNET_QUALITY_MAX) std::abort();
    if (quality.target == 0) return;
    uint8_t palette[1024];
    const int entries = colornet_result_palette_rgba(found, palette);
    if (reached < quality.target && entries != colours) std::abort();
    if (colornet_options_set_quality(options, 0, 0) != COLORNET_OK ||
        colornet_options_set_colors(options, entries) != COLORNET_OK)
        std::abort();
    colornet_result* asked = nullptr;
    if (colornet_quantize(options, pixels, width, height, stride, layout, &asked) != COLORNET_OK) std::abort();
    uint8_t asked_palette[1024];
    std::vector<uint8_t> asked_indices(indices.size());
    if (colornet_result_palette_rgba(asked, asked_palette) != entries ||
        std::memcmp(asked_palette, palette, 4 * static_cast<std::size_t>(entries)) != 0 ||
        colornet_result_indices(asked, asked_indices.data(), static_cast<std::size_t>(width)) != COLORNET_OK ||
        asked_indices != indices)
        std::abort();
    colornet_result_free(asked);
    if (colornet_options_set_colors(options, colours) != COLORNET_OK ||
        colornet_options_set_quality(options, quality.minimum, quality.target) != COLORNET_OK)
        std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size)
{
    std::vector<uint8_t> bytes(data, data + size);
    fix_checksums(bytes);

    colornet_options* options = colornet_options_new();
    if (options == nullptr) std::abort();
    // The arguments vary with the input so that every count is reached.
    const int colours = 1 + static_cast<int>(size % 256);
    colornet_options_set_colors(options, colours);
    colornet_options_set_sample_factor(options, 1 + static_cast<int>((size / 256) % 30));
    colornet_options_set_memory_limit(options, MEMORY_LIMIT);
    const Modes modes = modes_of(data, size);
    if (colornet_options_set_keep_alpha(options, modes.keep_alpha ? 1 : 0) != COLORNET_OK ||
        colornet_options_set_refine(options, modes.refine) != COLORNET_OK ||
        colornet_options_set_dither(options, modes.dither) != COLORNET_OK ||
        colornet_options_set_quality(options, modes.quality.minimum, modes.quality.target) != COLORNET_OK)
        std::abort();

    void* png = nullptr;
    std::size_t png_size = 0;
    const colornet_status converted = colornet_convert_memory(options, bytes.data(), bytes.size(), &png, &png_size);
    if (converted == COLORNET_OK && (png_size < sizeof SIGNATURE || std::memcmp(png, SIGNATURE, sizeof SIGNATURE) != 0))
        std::abort();
    if (converted != COLORNET_OK && (png != nullptr || png_size != 0)) std::abort();
    check_quality_status(converted, modes.quality);
    colornet_free(png);

    if (size >= 2) {
        const auto layout = static_cast<colornet_layout>(data[0] % 4);
        const std::size_t pixel_bytes = layout == COLORNET_RGBA || layout == COLORNET_BGRA ? 4 : 3;
        const int width = 1 + data[1] % 64;
        const std::size_t stride = pixel_bytes * static_cast<std::size_t>(width) + data[0] / 4 % 3;
        const int height = static_cast<int>((size - 2) / stride);
        colornet_result* result = nullptr;
        const colornet_status quantized =
            colornet_quantize(options, data + 2, width, height, stride, layout, &result);
        if ((quantized == COLORNET_OK) != (result != nullptr)) std::abort();
        if (result != nullptr) {
            uint8_t palette[768];
            std::vector<uint8_t> indices(static_cast<std::size_t>(width) * static_cast<std::size_t>(height));
            const int entries = colornet_result_palette(result, palette);
            if (entries < 1 || colornet_result_indices(result, indices.data(), static_cast<std::size_t>(width)) != COLORNET_OK)
                std::abort();
            for (uint8_t index : indices)
                if (index >= entries) std::abort();
            check_alpha(result, data + 2, width, height, stride, layout, indices, modes.keep_alpha);
            check_quality(options, modes.quality, colours, data + 2, width, height, stride, layout, result, indices);
        }
        check_quality_status(quantized, modes.quality);
        colornet_result_free(result);
    }
    colornet_options_free(options);
    return 0;
}
