// Fuzz target over the library's two entry points. The input, with its
// chunk checksums made right so that mutations reach the chunk contents, is
// converted in memory as a PNG; the same bytes also go in as raw pixels to
// the quantizer. Every call must end with a status, never a crash, and a
// converted picture must come out as a PNG.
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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size)
{
    std::vector<uint8_t> bytes(data, data + size);
    fix_checksums(bytes);

    colornet_options* options = colornet_options_new();
    if (options == nullptr) std::abort();
    // The arguments vary with the input so that every count is reached.
    colornet_options_set_colors(options, 1 + static_cast<int>(size % 256));
    colornet_options_set_sample_factor(options, 1 + static_cast<int>((size / 256) % 30));
    colornet_options_set_memory_limit(options, MEMORY_LIMIT);

    void* png = nullptr;
    std::size_t png_size = 0;
    const colornet_status converted = colornet_convert_memory(options, bytes.data(), bytes.size(), &png, &png_size);
    if (converted == COLORNET_OK && (png_size < sizeof SIGNATURE || std::memcmp(png, SIGNATURE, sizeof SIGNATURE) != 0))
        std::abort();
    if (converted != COLORNET_OK && (png != nullptr || png_size != 0)) std::abort();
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
        }
        colornet_result_free(result);
    }
    colornet_options_free(options);
    return 0;
}
