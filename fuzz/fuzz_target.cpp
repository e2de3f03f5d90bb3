// Fuzz target over the loader and the whole pipeline. The input is written
// to a file (with its chunk checksums made right, so that mutations reach
// the chunk contents), loaded as the tool loads it, and small pictures go
// on through quantization, palette ordering and writing.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <vector>

#include <unistd.h>
#include <zlib.h>

#include "driver/driver.hpp"
#include "fuzz_fatal.hpp"
#include "pngio/pngio.hpp"
#include "quant/quant_internal.hpp"

namespace {

// Larger pictures stop after loading. Pictures from a quarter of this size
// up are mapped in the background, so both mapping paths are reached.
constexpr int64_t MAX_PIPELINE_PIXELS = 4 * BACKGROUND_MIN_PIXELS;
constexpr char INPUT_NAME[] = "fuzz.png";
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

// A scratch folder of our own as the working folder, and quiet output.
void set_up_once()
{
    static bool done = false;
    if (done) return;
    done = true;
    char pattern[] = "/tmp/colornet-fuzz-XXXXXX";
    if (mkdtemp(pattern) == nullptr || chdir(pattern) != 0) std::abort();
    if (std::freopen("/dev/null", "w", stdout) == nullptr) std::abort();
}

void remove_outputs()
{
    for (const auto& entry : std::filesystem::directory_iterator("."))
        std::filesystem::remove_all(entry.path());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size)
{
    set_up_once();
    std::vector<uint8_t> bytes(data, data + size);
    fix_checksums(bytes);
    if (std::FILE* f = std::fopen(INPUT_NAME, "wb")) {
        std::fwrite(bytes.data(), 1, bytes.size(), f);
        std::fclose(f);
    } else {
        std::abort();
    }

    // The arguments vary with the input so that every count is reached.
    count = 1 + static_cast<int32_t>(size % 256);
    sFactor = 1 + static_cast<int32_t>((size / 256) % 30);
    std::snprintf(input_name, sizeof input_name, "%s", INPUT_NAME);
    reset_name_counter();
    Picture = PictureRecord{};
    QuantizedPalette = nullptr;
    QuantizedPicture = nullptr;

    uint8_t* truecolour = nullptr;
    try {
        if (load_picture(input_name) == 1) {
            truecolour = Picture.pixels;
            if (int64_t{Picture.width} * Picture.height <= MAX_PIPELINE_PIXELS) process_picture();
        }
    } catch (const FuzzFatal&) {
        // The run ended on an error line; its buffers are freed below.
    }
    std::free(truecolour);
    std::free(QuantizedPalette);
    std::free(QuantizedPicture);
    QuantizedPalette = nullptr;
    QuantizedPicture = nullptr;
    remove_outputs();
    return 0;
}
