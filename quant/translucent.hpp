// Pictures with translucent pixels, quantized in four channels (the
// keep-alpha mode; pictures without any alpha below 255 never come here and
// take the three-channel path, byte for byte as without the mode). The
// space, the distance and the search are TranslucentKind's
// (quant/kinds.hpp); refinement and the mapping job are those of opaque
// pictures. What is particular to this kind lives here:
//
// Learning. The chain of quant/learning.hpp, in four channels, of
// `colours` entries (one fewer when the picture has fully transparent
// pixels: those all go to one reserved entry (0, 0, 0, 0) and take no part
// in the learning), on the visible pixels, its winner chosen by the
// city-block form of the composite distance. A small picture is walked
// round until the chain has had MIN_SAMPLES visits, or every pixel MAX_LAPS.
// The chain is then refined (the passes asked for, three when none are):
// the k-means passes with re-seeding and splitting of every picture, in the
// composite distance, where a cluster with opaque pixels stays opaque. A
// picture with opaque pixels always keeps an opaque entry.
//
// Exact pixels. A picture with at most `colours` distinct pixels (all fully
// transparent ones counting as one, as (0, 0, 0, 0)) keeps exactly those,
// each pixel mapped to its own.
//
// Order. Translucent entries first, so the PNG's tRNS chunk holds only
// them: by alpha, most transparent first, then darkest first (red + green +
// blue); then the opaque ones, darkest first; equal keys keep the learnt
// order. All of it is integer arithmetic in a fixed order: the same
// palette and indices on every CPU and at every thread count.
#pragma once

#include <array>
#include <cstdint>
#include <functional>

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

template <typename Kind>
class SampleColours;
struct TranslucentKind;

// Sets the palette of a blue-green-red-alpha picture, in its final order.
// Returns true when the picture keeps its exact pixels: `indices` (one byte
// a pixel, rows without gaps) then holds every pixel's index. Otherwise
// nothing is written to `indices`, and a mapping job maps the pixels to the
// palette. `refine` passes (0: the default three), on a helper thread
// too when `threads` is above 1 (as refine_entries, engine.hpp); `go_on`,
// when set, is asked before each pass and a no stops the refinement early.
// Passes asked for look at the picture's sample colours (quant/engine.hpp,
// at most REFINE_SAMPLES pixels): `sample`, when given, holds them already.
// Throws std::bad_alloc when out of memory.
bool learn_translucent_palette(const uint8_t* bgra, int32_t width, int32_t height, int32_t colours,
                               int32_t sample_factor, int32_t refine, int32_t threads,
                               const std::function<bool()>& go_on, TranslucentPalette& palette, uint8_t* indices,
                               const SampleColours<TranslucentKind>* sample = nullptr);
