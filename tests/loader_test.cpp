// The PNG reader's buffer layout, from a file and from memory, checked
// against an independent decode of the same file.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

#include "pngio/pngio.hpp"
#include "support.hpp"

namespace {

// Reads `file` through the engine's reader, from memory and from the open
// file: both must give the same picture. The buffer has `channels` bytes a
// pixel.
DecodedPicture picture;

// Returns a copy of the pixels from the file read and leaves the whole decoded picture in the
// global `picture`, where the tests check header and palette. Each call replaces it, so those
// checks must come before the next load.
std::vector<uint8_t> load(const fs::path& file, std::size_t channels)
{
    const std::string bytes = slurp(file);
    Failure failure;
    DecodedPicture from_memory;
    EXPECT_EQ(read_png(PngInput{.data = reinterpret_cast<const uint8_t*>(bytes.data()), .size = bytes.size()}, {},
                       MessageSink{}, from_memory, failure),
              Status::Ok)
        << failure.detail.data();
    std::FILE* open = std::fopen(file.c_str(), "rb");
    EXPECT_NE(open, nullptr);
    // Starting from an empty picture keeps the results of an earlier load from standing in for
    // this one.
    picture = DecodedPicture{};
    EXPECT_EQ(read_png(PngInput{.file = open}, {}, MessageSink{}, picture, failure), Status::Ok) << failure.detail.data();
    std::fclose(open);
    EXPECT_EQ(picture.channels, static_cast<int32_t>(channels));
    // One byte per sample and no row padding: 13 x 7 pixels of 3 channels make 273 bytes. Width is
    // widened first so that the product is computed in size_t.
    const std::size_t size =
        std::size_t{static_cast<uint32_t>(picture.header.width)} * static_cast<uint32_t>(picture.header.height) * channels;
    std::vector<uint8_t> copy(picture.pixels.get(), picture.pixels.get() + size);
    EXPECT_EQ(std::vector<uint8_t>(from_memory.pixels.get(), from_memory.pixels.get() + size), copy);
    EXPECT_EQ(from_memory.palette, picture.palette);
    return copy;
}

// The independent decode stores red first and the reader blue first, so the outer two bytes of
// each pixel trade places and green stays.
std::vector<uint8_t> as_bgr(const Decoded& d)
{
    std::vector<uint8_t> bgr(d.rgb.size());
    for (std::size_t k = 0; k < d.rgb.size(); k += 3) {
        bgr[k] = d.rgb[k + 2];
        bgr[k + 1] = d.rgb[k + 1];
        bgr[k + 2] = d.rgb[k];
    }
    return bgr;
}

}  // namespace

TEST(Reader, TruecolourKindsGiveBlueGreenRedTriples)
{
    TempDir dir;
    const PngFixture odd{.width = 13, .height = 7};
    const PngFixture variants[] = {
        odd,
        PngFixture{.width = 13, .height = 7, .interlaced = true},
        PngFixture{.width = 13, .height = 7, .color_type = 6},
        PngFixture{.width = 13, .height = 7, .color_type = 6, .bit_depth = 16, .interlaced = true},
        PngFixture{.width = 13, .height = 7, .bit_depth = 16},
    };
    write_png(dir / "plain.png", odd);
    const std::vector<uint8_t> plain = load(dir / "plain.png", 3);
    EXPECT_EQ(plain, as_bgr(read_truecolour(dir / "plain.png")));
    // Each variant must load to the same bytes as the plain file, so interlacing, an alpha channel
    // or 16-bit samples may not alter the triples. This relies on write_png drawing the same
    // picture for all of them.
    for (const PngFixture& fixture : variants) {
        write_png(dir / "variant.png", fixture);
        EXPECT_EQ(load(dir / "variant.png", 3), plain)
            << "colour type " << fixture.color_type << ", depth " << fixture.bit_depth << ", interlaced " << fixture.interlaced;
        // The header keeps describing the file as stored, even though the pixels come out as three
        // 8-bit channels: colour type 6 still reads 6 and depth 16 still reads 16.
        EXPECT_EQ(picture.header.color_type, fixture.color_type);
        EXPECT_EQ(picture.header.bit_depth, fixture.bit_depth);
        EXPECT_EQ(picture.header.interlace_type, fixture.interlaced ? 1 : 0);
        EXPECT_EQ(picture.header.num_palette, 0);
    }
}

TEST(Reader, PalettedFileKeepsIndicesAndItsPalette)
{
    TempDir dir;
    // Eleven entries need 4-bit indices but do not fill the 16 that such indices can name. The
    // load expects them unpacked to one byte each, 60 in all.
    const PngFixture fixture{.width = 10, .height = 6, .color_type = 3, .bit_depth = 4, .palette_entries = 11};
    write_png(dir / "pal.png", fixture);
    const std::vector<uint8_t> indices = load(dir / "pal.png", 1);
    EXPECT_EQ(indices, read_paletted(dir / "pal.png").indices);
    EXPECT_EQ(picture.header.num_palette, 11);
    const std::vector<uint8_t> palette = read_paletted(dir / "pal.png").palette;
    // Compares only as many bytes as the independent decode's palette has; what follows in the
    // reader's table is not checked.
    EXPECT_EQ(0, std::memcmp(picture.palette.data(), palette.data(), palette.size()));
}

TEST(Reader, GreyFileGetsTheGreyRamp)
{
    TempDir dir;
    // Nine 2-bit samples take 18 bits, so each row ends in a partly used byte and the unpacking
    // must skip its padding.
    write_png(dir / "grey.png", PngFixture{.width = 9, .height = 5, .color_type = 0, .bit_depth = 2});
    const std::vector<uint8_t> samples = load(dir / "grey.png", 1);
    for (std::size_t k = 0; k < samples.size(); ++k) {
        // For k = 13 this gives x = 4, y = 1 and a sample of 5 & 3 = 1; scaled to 8 bits it would
        // be 85.
        const uint32_t x = static_cast<uint32_t>(k % 9), y = static_cast<uint32_t>(k / 9);
        EXPECT_EQ(samples[k], (x + y) & 3) << k;   // unpacked, not rescaled
    }
    // The count stays 0 because the file has no palette of its own, although the table is filled
    // with all 256 grey levels and not just the four a 2-bit sample can reach.
    EXPECT_EQ(picture.header.num_palette, 0);
    for (int k = 0; k < 256; ++k) {
        ASSERT_EQ(picture.palette[3 * k], k);
        ASSERT_EQ(picture.palette[3 * k + 1], k);
        ASSERT_EQ(picture.palette[3 * k + 2], k);
    }
}
