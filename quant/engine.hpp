// The parts of quantization written once for both pixel kinds
// (quant/kinds.hpp): the exact few-colour path, refinement and the palette
// order. The mapping job (quant.hpp) is the fourth.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

struct PaletteFit;

// The distinct pixels of a picture (the kind's own bytes a pixel; every
// pixel nobody sees counting as one) in order of first appearance, written
// to `palette` as the kind's palette entries (red, green, blue, and alpha
// for translucent pictures), when there are at most `colours` of them;
// returns their number, or 0 when there are more (the count stops there).
// `indices`, when given, gets each pixel's position in that list.
template <typename Kind>
int32_t exact_entries(const uint8_t* pixels, int64_t pixel_count, int32_t colours, uint8_t* palette,
                      uint8_t* indices);

// Pixels a refinement pass looks at, at most.
constexpr int64_t REFINE_SAMPLES = 1 << 18;

// The distinct visible colours of an even sample of at most `samples`
// pixels of a picture (1 ... REFINE_SAMPLES; larger pictures give one pixel
// in every few, jittered), in the order their first pixel is sampled, each
// with how many sampled pixels have it. Refinement and the quality measure
// look at each colour once, weighted: the sums, counts and errors are those
// of the pixels, and of equally badly served colours the first sampled
// still comes first. Found once, they serve every palette learnt for the
// picture, from any number of threads at once (they are only read).
template <typename Kind>
class SampleColours {
public:
    // Throws std::bad_alloc when out of memory.
    SampleColours(const uint8_t* pixels, int64_t pixel_count, int64_t samples);
    int64_t size() const { return static_cast<int64_t>(keys_.size()); }
    uint32_t key(int64_t k) const { return keys_[static_cast<std::size_t>(k)]; }   // Kind::pack of the colour
    int64_t weight(int64_t k) const { return weights_[static_cast<std::size_t>(k)]; }

private:
    std::vector<uint32_t> keys_;
    std::vector<uint32_t> weights_;   // each colour's sampled pixels
};

// Moves the `entries` points of `palette` closer to the pixels, `passes`
// times, as refine_palette (quant.hpp) describes, in the kind's distance,
// on an even sample of at most `samples` pixels (1 ... REFINE_SAMPLES);
// asks `go_on` (when set) before each pass and stops when it says no.
// `threads` above 1 lets a helper thread take half of each pass's sample
// (refine_helper_bytes more memory); the palette is the same either way.
// Throws std::bad_alloc when out of memory.
template <typename Kind>
void refine_entries(const uint8_t* pixels, int64_t pixel_count, int32_t passes, typename Kind::Colour* palette,
                    int32_t entries, int64_t samples, int32_t threads, const std::function<bool()>& go_on);
// The same on colours found already. With `fit` given, the refined palette
// is measured on them as well (quant/quality.hpp: its pixels, error and
// clusters, not its quality), at the cost of one more pass, unless `go_on`
// stopped the passes: then `fit` is left as it was (refine_measured, which
// takes no `go_on`, empties it first).
template <typename Kind>
void refine_entries(const SampleColours<Kind>& colours, int32_t passes, typename Kind::Colour* palette,
                    int32_t entries, int32_t threads, const std::function<bool()>& go_on, PaletteFit* fit = nullptr);

struct OpaqueKind;
// refine_palette (quant.hpp) on colours found already, measuring the
// refined palette as refine_entries does when `fit` is given.
void refine_palette(const SampleColours<OpaqueKind>& sample, int32_t passes, uint8_t* palette, int32_t entries,
                    int32_t threads, PaletteFit* fit);

// Calls visit(colour) for every visible pixel of the sample that
// refinement passes with REFINE_SAMPLES look at, in order: the pixels a
// palette's quality is measured on (quant/quality.hpp).
template <typename Kind>
void visit_refine_sample(const uint8_t* pixels, int64_t pixel_count,
                         const std::function<void(const typename Kind::Colour&)>& visit);

// Sorts a palette of red, green, blue, alpha entries: most transparent
// first, then darkest first (red + green + blue), equal keys in their order
// (so opaque palettes go darkest first, and a tRNS chunk holds only the
// translucent entries); gives remap[old position] = the new position of the
// first entry of the same colour (MAX_COLOURS entries).
void order_entries(uint8_t* rgba, int32_t entries, uint8_t* remap);
