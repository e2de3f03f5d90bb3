// Pictures with translucent pixels, quantized in four channels (the
// keep-alpha mode; pictures without any alpha below 255 never come here and
// take the three-channel engine, byte for byte as without the mode).
//
// Space. Every visible pixel is a point (blue x alpha, green x alpha,
// red x alpha, alpha), colour premultiplied by alpha in byte units. The
// distance between two points is what the picture shows wrong once it is
// put over black and over white: over black a pixel shows its premultiplied
// colour p, over white p + 255 - alpha, so the summed squared error of the
// two is, over the three colours c,
//     d = sum_c (dp_c)^2 + (dp_c - dalpha)^2.
// Colour that no one can see (a faint pixel's) costs nearly nothing, and
// alpha costs as much as the colour difference it makes over a background.
//
// Learning. A chain of `colours` entries (one fewer when the picture has
// fully transparent pixels: those all go to one reserved entry (0, 0, 0, 0)
// and take no part in the learning) is pulled towards a fixed-stride walk
// over the visible pixels, one in `sampling_factor`, as the three-channel
// network learns: a winner chosen by its city-block distance less a
// frequency bias, moved with its neighbours by a falling rate over a
// shrinking radius. A small picture is walked round until the chain has had
// MIN_SAMPLES visits, or every pixel MAX_LAPS. A few passes of the same walk (its first lap, no pixel
// twice) then set every entry to the mean of the sampled pixels closest to it (by d, as the mapping
// chooses), and an entry whose alpha is within OPAQUE_SNAP of 255 is made
// opaque: edge pixels that joined an opaque colour's entry do not make the
// whole colour translucent.
//
// Mapping. A pixel with alpha 0 takes the reserved entry. An opaque pixel
// takes the opaque entry of least d when the palette has an opaque entry
// (no hole in an opaque area); any other pixel takes the entry of least d
// (the lowest position on a tie), through a cache of
// pixels already searched; row bands on threads of their own, each pixel
// independent of the others. A picture with at most `colours` distinct
// pixels (all fully transparent ones counting as one, as (0, 0, 0, 0))
// keeps exactly those, in order of first appearance, each pixel mapped to
// its own.
//
// Order. Translucent entries first, so the PNG's tRNS chunk holds only
// them: by alpha, most transparent first, then darkest first (red + green +
// blue); then the opaque ones, darkest first; equal keys keep the learnt
// order. All of it is integer arithmetic in a fixed order: the same
// palette and indices on every CPU and at every thread count.
#pragma once

#include <array>
#include <cstdint>

#include "common/limits.hpp"

// True when some pixel of a blue-green-red-alpha picture has alpha below 255.
bool has_translucency(const uint8_t* bgra, int64_t pixel_count);

// Drops every pixel's alpha in place: 4 bytes a pixel become the working
// pixel's 3, at the start of the same buffer.
void drop_alpha(uint8_t* bgra, int64_t pixel_count);

struct TranslucentPalette {
    int32_t entries = 0;
    int32_t translucent = 0;                          // entries with alpha below 255: the first ones
    std::array<uint8_t, 4 * MAX_COLOURS> rgba{};      // red, green, blue, alpha, in the order above
};

// Sets the palette of a blue-green-red-alpha picture and each pixel's index
// in it (`indices`: one byte a pixel, rows without gaps). threads as for the
// mapping job: 0 means every usable core. `dither` (percent, 0 none)
// diffuses the premultiplied colour's error, Floyd-Steinberg with rows
// alternating direction, on one thread; alpha is never diffused, so every
// pixel keeps its own alpha class (transparent, translucent, opaque) as the
// undithered mapping does. A picture that keeps its exact pixels is not
// dithered. Throws std::bad_alloc when out of memory.
void quantize_translucent(const uint8_t* bgra, int32_t width, int32_t height, int32_t colours,
                          int32_t sampling_factor, int32_t threads, int32_t dither, TranslucentPalette& palette,
                          uint8_t* indices);
