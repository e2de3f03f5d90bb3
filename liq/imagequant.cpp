// The libimagequant interface over colornet's C interface: each liq_* call
// checks its arguments, turns the settings into colornet options and lets
// colornet_quantize learn the palette and map the pixels. What colornet has
// no option for is done here, on the palette it gives: the quality target
// (the fewest colours whose error is small enough), fixed colours,
// posterization, the transparent entry last, and the output gamma; a
// picture is then mapped to the changed palette by closest entry. Besides
// colornet's C interface it takes only the project's allocator for large
// blocks (common/big_memory.hpp).
#include "libimagequant.h"

#include <colornet.h>

#include "api/colornet_internal.hpp"
#include "common/big_memory.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <new>
#include <numeric>
#include <unordered_map>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace {

// Each handle starts with the mark of its kind, cleared when it is freed.
constexpr std::uint64_t kAttrMark = 0x636e2d6c69712d41ULL;
constexpr std::uint64_t kImageMark = 0x636e2d6c69712d49ULL;
constexpr std::uint64_t kHistogramMark = 0x636e2d6c69712d48ULL;
constexpr std::uint64_t kResultMark = 0x636e2d6c69712d52ULL;

template <typename T>
bool is_kind(const T *handle, std::uint64_t mark) {
    return handle != nullptr && handle->mark == mark;
}

constexpr double kDefaultGamma = 0.45455;
constexpr int kMaxFixed = 256;
// width x height x 4 bytes must fit colornet's limit for pictures with alpha.
constexpr std::int64_t kMaxBytes = 2147483647;

struct Rgba {
    std::uint8_t r, g, b, a;
};

struct Settings {
    int max_colors = 256;
    int speed = 4;
    int min_quality = 0;
    int max_quality = 100;
    int posterize_bits = 0;
    int min_opacity = 0;
    bool last_transparent = false;
    liq_log_callback_function *log = nullptr;
    void *log_user = nullptr;
    liq_log_flush_callback_function *flush = nullptr;
    void *flush_user = nullptr;
    liq_progress_callback_function *progress = nullptr;
    void *progress_user = nullptr;
    void *(*allocate)(std::size_t) = std::malloc;
    void (*release)(void *) = std::free;
};

}  // namespace

struct liq_attr {
    std::uint64_t mark = kAttrMark;
    Settings settings;
};

struct liq_image {
    std::uint64_t mark = kImageMark;
    int width = 0;
    int height = 0;
    double gamma = kDefaultGamma;
    const std::uint8_t *bitmap = nullptr;  // contiguous pixels, or
    void *const *rows = nullptr;           // one pointer a row, or
    liq_image_get_rgba_row_callback *row_callback = nullptr;  // rows on request
    void *row_user = nullptr;
    std::vector<std::uint8_t> own_copy;  // pixels gathered or converted here
    const void *caller_bitmap = nullptr;  // what LIQ_OWN_PIXELS frees
    bool free_rows = false;
    bool free_pixels = false;
    void (*release)(void *) = std::free;
    std::vector<Rgba> fixed;
    liq_image *background = nullptr;
    unsigned char *importance = nullptr;
    bool importance_copied = false;  // from malloc, not the caller's allocator
    std::uint64_t serial = 0;  // tells a result which picture it was made from
};

struct liq_histogram {
    std::uint64_t mark = kHistogramMark;
    std::unordered_map<std::uint32_t, std::uint64_t> counts;
    std::vector<Rgba> fixed;
};

struct liq_result {
    std::uint64_t mark = kResultMark;
    Settings settings;
    colornet_options *options = nullptr;  // how the palette was learnt (colours included)
    std::vector<Rgba> palette;            // in the input's encoding, the order written
    bool palette_changed = false;         // differs from colornet's own palette
    std::uint64_t source_serial = 0;      // 0: made from a histogram
    std::vector<std::uint8_t> indices;    // the source picture's indices, dithered by indices_percent
    int indices_percent = 0;
    std::int64_t indices_total = 0;       // their summed distance to the palette
    // Settings that leave colornet's palette as it is wait for the first
    // call that needs the palette: the write then learns and dithers in
    // one colornet call. Until then the result keeps the source pixels.
    bool pending = false;
    // Taken as a block of its own, not zeroed first: a whole picture.
    std::unique_ptr<std::uint8_t[], FreeBlock> pending_pixels;
    int width = 0;
    int height = 0;
    float dither = 1.0F;
    double input_gamma = kDefaultGamma;
    double output_gamma = kDefaultGamma;
    double quantization_error = -1;
    double remapping_error = -1;
    liq_palette out{};
    liq_progress_callback_function *progress = nullptr;
    void *progress_user = nullptr;
    liq_attr log_attr;  // handed to the log callback
};

namespace {

std::uint64_t next_serial() {
    static std::uint64_t counter = 0;
    return __atomic_add_fetch(&counter, 1, __ATOMIC_RELAXED);
}

void say(const Settings &settings, const liq_attr *attr, const char *format, ...)
    __attribute__((format(printf, 3, 4)));
void say(const Settings &settings, const liq_attr *attr, const char *format, ...) {
    if (settings.log == nullptr) return;
    std::array<char, 512> line{};
    va_list arguments;
    va_start(arguments, format);
    std::vsnprintf(line.data(), line.size(), format, arguments);
    va_end(arguments);
    settings.log(attr, line.data(), settings.log_user);
    if (settings.flush != nullptr) settings.flush(attr, settings.flush_user);
}

// Quality: the error of a palette is the mean over the pixels of colornet's
// distance with alpha (premultiplied colour, the error seen over black plus
// the error seen over white, summed over red, green and blue) divided by
// 12: for an opaque picture, half the mean squared error of one channel.
// Quality q allows an error up to 0.25 x (100 - q)^1.1: about 3 at 90, 6
// at 80, 14 at 60, 31 at 20; 100 allows none and 0 any.
double error_allowed(int quality) {
    if (quality >= 100) return 1e-9;
    if (quality <= 0) return std::numeric_limits<double>::infinity();
    return 0.25 * std::pow(100.0 - quality, 1.1);
}

int quality_of(double error) {
    if (error < 0) return -1;
    for (int quality = 100; quality > 0; --quality) {
        if (error <= error_allowed(quality)) return quality;
    }
    return 0;
}

// A colour premultiplied by its alpha in whole numbers, as colornet's
// distance with alpha takes it.
struct Premultiplied {
    std::array<int, 3> colour;
    int alpha;
};

Premultiplied premultiply(const Rgba &pixel) {
    const auto times_alpha = [&](int channel) { return (channel * pixel.a + 127) / 255; };
    return {{times_alpha(pixel.r), times_alpha(pixel.g), times_alpha(pixel.b)}, pixel.a};
}

// colornet's distance with alpha kept: the error over black plus the error
// over white.
std::int64_t distance(const Premultiplied &pixel, const Premultiplied &entry) {
    const int alpha_step = pixel.alpha - entry.alpha;
    std::int64_t sum = 0;
    for (std::size_t c = 0; c < 3; ++c) {
        const int step = pixel.colour[c] - entry.colour[c];
        sum += static_cast<std::int64_t>(step) * step + static_cast<std::int64_t>(step - alpha_step) * (step - alpha_step);
    }
    return sum;
}

std::vector<Premultiplied> premultiply(const std::vector<Rgba> &palette) {
    std::vector<Premultiplied> out;
    out.reserve(palette.size());
    for (const Rgba &entry : palette) out.push_back(premultiply(entry));
    return out;
}

// A palette's premultiplied entries laid out for a closest entry search in
// vector code. `distance` is the squared distance of six coordinates: each
// colour channel c and c - alpha, each in -255..255, so every difference
// fits 16 bits and a pair of them squared and summed 32 (SSE2's pmaddwd).
// The slots past the palette repeat its first entry, which wins their
// ties as the first of equals.
class EntryLanes {
public:
    // A palette holds at most 256 entries; any past them are not searched.
    explicit EntryLanes(const std::vector<Premultiplied> &palette)
        : size_(std::min(palette.size(), kSlots)), slots_((size_ + kLanes - 1) / kLanes * kLanes) {
        for (std::size_t e = 0; e < slots_; ++e) {
            const Premultiplied &entry = palette[e < size_ ? e : 0];
            for (std::size_t c = 0; c < 3; ++c) {
                pairs_[c][2 * e] = static_cast<std::int16_t>(entry.colour[c]);
                pairs_[c][2 * e + 1] = static_cast<std::int16_t>(entry.colour[c] - entry.alpha);
            }
        }
    }

    // The closest entry (the first of equals) and its distance.
    std::size_t closest(const Premultiplied &pixel, std::int64_t &best) const {
        if (size_ == 0) {
            best = std::numeric_limits<std::int64_t>::max();
            return 0;
        }
        alignas(16) std::array<std::int32_t, kSlots> distances{};
#if defined(__SSE2__)
        // The pixel's pair of a channel in every lane.
        const auto wanted = [&pixel](std::size_t c) {
            return _mm_set1_epi32(static_cast<std::int32_t>(
                (static_cast<std::uint32_t>(pixel.colour[c] - pixel.alpha) << 16) |
                (static_cast<std::uint32_t>(pixel.colour[c]) & 0xffffU)));
        };
        const __m128i red = wanted(0);
        const __m128i green = wanted(1);
        const __m128i blue = wanted(2);
        const auto squared = [this](std::size_t c, std::size_t e, __m128i pixel_pairs) {
            const __m128i step =
                _mm_sub_epi16(pixel_pairs, _mm_load_si128(reinterpret_cast<const __m128i *>(&pairs_[c][2 * e])));
            return _mm_madd_epi16(step, step);
        };
        for (std::size_t e = 0; e < slots_; e += kLanes) {
            const __m128i sum =
                _mm_add_epi32(_mm_add_epi32(squared(0, e, red), squared(1, e, green)), squared(2, e, blue));
            _mm_store_si128(reinterpret_cast<__m128i *>(&distances[e]), sum);
        }
#else
        for (std::size_t e = 0; e < slots_; ++e) {
            std::int32_t sum = 0;
            for (std::size_t c = 0; c < 3; ++c) {
                const std::int32_t step = pixel.colour[c] - pairs_[c][2 * e];
                const std::int32_t over_white = pixel.colour[c] - pixel.alpha - pairs_[c][2 * e + 1];
                sum += step * step + over_white * over_white;
            }
            distances[e] = sum;
        }
#endif
        std::int32_t least = distances[0];
        for (std::size_t e = 1; e < slots_; ++e) least = std::min(least, distances[e]);
        std::size_t chosen = 0;
        while (distances[chosen] != least) ++chosen;
        best = least;
        return chosen;
    }

private:
    static constexpr std::size_t kSlots = 256;
    static constexpr std::size_t kLanes = 4;   // 32-bit sums in 128 bits
    alignas(16) std::array<std::array<std::int16_t, 2 * kSlots>, 3> pairs_{};
    std::size_t size_;
    std::size_t slots_;
};

double mean_error(std::int64_t total, std::int64_t pixels) {
    return pixels == 0 ? 0.0 : static_cast<double>(total) / (12.0 * static_cast<double>(pixels));
}

Rgba pixel_at(const std::uint8_t *pixels, std::size_t stride, int x, int y) {
    const std::uint8_t *p = pixels + static_cast<std::size_t>(y) * stride + static_cast<std::size_t>(x) * 4;
    return {p[0], p[1], p[2], p[3]};
}

bool usual_gamma(double gamma) { return std::fabs(gamma - kDefaultGamma) < 1e-6; }

// The image's pixels as one block of rows `stride` apart, in the usual
// encoding (gamma 0.45455: a picture of another gamma is converted, so that
// the palette is learnt in the encoding it is written in); NULL when they
// cannot be had (out of memory).
const std::uint8_t *image_pixels(liq_image *image, std::size_t &stride) {
    const std::size_t row_bytes = static_cast<std::size_t>(image->width) * 4;
    stride = row_bytes;
    if (!image->own_copy.empty()) return image->own_copy.data();
    const bool convert = !usual_gamma(image->gamma);
    if (image->bitmap != nullptr && !convert) return image->bitmap;
    if (image->rows != nullptr && !convert) {
        // Rows evenly spaced upwards from the first are used in place.
        const auto *first = static_cast<const std::uint8_t *>(image->rows[0]);
        bool even = first != nullptr;
        std::size_t step = row_bytes;
        if (even && image->height > 1) {
            const auto *second = static_cast<const std::uint8_t *>(image->rows[1]);
            even = second > first && static_cast<std::size_t>(second - first) >= row_bytes;
            if (even) step = static_cast<std::size_t>(second - first);
            for (int y = 2; even && y < image->height; ++y) {
                even = static_cast<const std::uint8_t *>(image->rows[y]) == first + step * static_cast<std::size_t>(y);
            }
        }
        if (even) {
            stride = step;
            return first;
        }
    }
    try {
        image->own_copy.resize(row_bytes * static_cast<std::size_t>(image->height));
    } catch (const std::bad_alloc &) {
        return nullptr;
    }
    for (int y = 0; y < image->height; ++y) {
        std::uint8_t *out = image->own_copy.data() + row_bytes * static_cast<std::size_t>(y);
        if (image->bitmap != nullptr) {
            std::memcpy(out, image->bitmap + row_bytes * static_cast<std::size_t>(y), row_bytes);
        } else if (image->rows != nullptr) {
            std::memcpy(out, image->rows[y], row_bytes);
        } else {
            image->row_callback(reinterpret_cast<liq_color *>(out), y, image->width, image->row_user);
        }
    }
    if (convert) {
        std::array<std::uint8_t, 256> table{};
        for (std::size_t v = 0; v < table.size(); ++v) {
            table[v] = static_cast<std::uint8_t>(
                std::lround(255.0 * std::pow(static_cast<double>(v) / 255.0, kDefaultGamma / image->gamma)));
        }
        for (std::size_t i = 0; i < image->own_copy.size(); i += 4) {
            for (std::size_t c = 0; c < 3; ++c) image->own_copy[i + c] = table[image->own_copy[i + c]];
        }
    }
    return image->own_copy.data();
}

struct Progress {
    liq_progress_callback_function *callback;
    void *user;
    float from;
    float span;
};

int colornet_progress(void *user, int percent) {
    const auto *progress = static_cast<const Progress *>(user);
    const float done = progress->from + progress->span * static_cast<float>(percent) / 100.0F;
    return progress->callback(done, progress->user) == 0 ? 1 : 0;
}

// Speed 1..10 as colornet's sampling factor and refinement passes. The
// interface's default, 4, is colornet's quality preset (measured through
// pngquant with dithering, bench/dropin.md); the slower speeds sample and
// refine more, the faster ones less; even speed 10 refines twice: the
// network's palette alone leaves visibly more error than the interface's
// fastest setting.
struct SpeedSetting {
    int sample_factor;
    int refine;
};
constexpr std::array<SpeedSetting, 10> kSpeeds{{
    {1, 12}, {2, 10}, {4, 9}, {COLORNET_BEST_SAMPLE_FACTOR, COLORNET_BEST_REFINE}, {12, 7},
    {14, 6}, {16, 5}, {18, 4}, {24, 3}, {30, 2},
}};

colornet_options *make_options(const Settings &settings, int colors, int dither_percent) {
    colornet_options *options = colornet_options_new();
    if (options == nullptr) return nullptr;
    const SpeedSetting &speed = kSpeeds[static_cast<std::size_t>(settings.speed - 1)];
    colornet_options_set_colors(options, colors);
    colornet_options_set_sample_factor(options, speed.sample_factor);
    colornet_options_set_refine(options, speed.refine);
    colornet_options_set_keep_alpha(options, 1);
    colornet_options_set_dither(options, dither_percent);
    // Every pixel its closest entry: the runs colornet keeps for smaller
    // files cost a little error, and the callers' own deflate (pngquant's
    // zlib at level 9) searches them more slowly: through pngquant on the
    // shared photos, lower butteraugli on 9 of 10 and 6 % less time in
    // total, files 1 % larger (measured by hand; README's drop-in table).
    colornet_internal::set_dither_runs(options, 0);
    // Each count learnt at its own: the quality search below tries several
    // counts, each a call of its own, and a merged count would learn the
    // palette of 256 entries again for every one of them.
    colornet_internal::set_merged_counts(options, 0);
    return options;
}

liq_error from_status(colornet_status status) {
    switch (status) {
    case COLORNET_OK: return LIQ_OK;
    case COLORNET_OUT_OF_MEMORY: return LIQ_OUT_OF_MEMORY;
    case COLORNET_ABORTED: return LIQ_ABORTED;
    case COLORNET_PICTURE_TOO_LARGE: return LIQ_VALUE_OUT_OF_RANGE;
    default: return LIQ_UNSUPPORTED;
    }
}

// One colornet run: palette, closest-entry indices and their error.
struct Learnt {
    std::vector<Rgba> palette;
    std::vector<std::uint8_t> indices;
    std::int64_t total = 0;   // the indices' summed distance
    double error = 0;
};

// The summed distance of every pixel to the entry its index names. An
// opaque pixel, the usual kind, is its own premultiplied colour.
std::int64_t summed_distance(const std::uint8_t *pixels, std::size_t stride, int width, int height,
                             const std::uint8_t *indices, const std::vector<Premultiplied> &points) {
    std::int64_t total = 0;
    for (int y = 0; y < height; ++y) {
        const std::uint8_t *p = pixels + static_cast<std::size_t>(y) * stride;
        const std::uint8_t *row = indices + static_cast<std::size_t>(y) * static_cast<std::size_t>(width);
        std::int64_t row_total = 0;
        for (int x = 0; x < width; ++x, p += 4) {
            const Premultiplied pixel = p[3] == 255 ? Premultiplied{{p[0], p[1], p[2]}, 255}
                                                    : premultiply(Rgba{p[0], p[1], p[2], p[3]});
            row_total += distance(pixel, points[row[x]]);
        }
        total += row_total;
    }
    return total;
}

liq_error learn(const colornet_options *options, const std::uint8_t *pixels, int width, int height,
                std::size_t stride, Learnt &out) {
    colornet_result *result = nullptr;
    const colornet_status status = colornet_quantize(options, pixels, width, height, stride, COLORNET_RGBA, &result);
    if (status != COLORNET_OK) return from_status(status);
    std::array<std::uint8_t, 1024> rgba{};
    const int entries = colornet_result_palette_rgba(result, rgba.data());
    out.palette.resize(static_cast<std::size_t>(entries));
    for (std::size_t i = 0; i < out.palette.size(); ++i) {
        out.palette[i] = {rgba[i * 4], rgba[i * 4 + 1], rgba[i * 4 + 2], rgba[i * 4 + 3]};
    }
    try {
        out.indices.resize(static_cast<std::size_t>(width) * static_cast<std::size_t>(height));
    } catch (const std::bad_alloc &) {
        colornet_result_free(result);
        return LIQ_OUT_OF_MEMORY;
    }
    colornet_result_indices(result, out.indices.data(), static_cast<std::size_t>(width));
    colornet_result_free(result);
    const std::int64_t total = summed_distance(pixels, stride, width, height, out.indices.data(), premultiply(out.palette));
    out.total = total;
    out.error = mean_error(total, static_cast<std::int64_t>(width) * height);
    return LIQ_OK;
}

// Maps a picture to the palette by closest entry, with error diffusion of
// `dither` (0..1) in premultiplied colour, rows alternating direction.
// Fills indices (width x height) and returns the summed distance; -1 when
// the progress callback stopped it.
std::int64_t map_to_palette(const std::uint8_t *pixels, std::size_t stride, int width, int height,
                            const std::vector<Rgba> &palette, float dither, std::uint8_t *indices,
                            const Progress *progress) {
    const bool diffuse = dither > 0;
    const int strength = static_cast<int>(std::lround(dither * 256.0F));
    const std::size_t w = static_cast<std::size_t>(width);
    std::vector<std::array<int, 3>> here(diffuse ? w + 2 : 0), below(diffuse ? w + 2 : 0);
    const std::vector<Premultiplied> entries = premultiply(palette);
    const EntryLanes lanes(entries);
    std::int64_t total = 0;
    Rgba previous{0, 0, 0, 0};
    int previous_index = -1;
    for (int y = 0; y < height; ++y) {
        if (progress != nullptr && (y & 63) == 0 &&
            colornet_progress(const_cast<Progress *>(progress), y * 100 / height) != 0) {
            return -1;
        }
        const bool backwards = diffuse && (y & 1) != 0;
        for (int i = 0; i < width; ++i) {
            const int x = backwards ? width - 1 - i : i;
            const Rgba source = pixel_at(pixels, stride, x, y);
            Rgba wanted = source;
            const std::size_t slot = static_cast<std::size_t>(x) + 1;
            if (diffuse && source.a > 0) {
                const std::array<int, 3> channels{source.r, source.g, source.b};
                std::array<int, 3> adjusted{};
                for (std::size_t c = 0; c < 3; ++c) {
                    const int carried = std::clamp(here[slot][c] / 16, -64, 64);
                    adjusted[c] = std::clamp(channels[c] + carried, 0, 255);
                }
                wanted = {static_cast<std::uint8_t>(adjusted[0]), static_cast<std::uint8_t>(adjusted[1]),
                          static_cast<std::uint8_t>(adjusted[2]), source.a};
            }
            int best = previous_index;
            if (best < 0 || std::memcmp(&wanted, &previous, sizeof wanted) != 0) {
                std::int64_t best_distance = 0;
                best = static_cast<int>(lanes.closest(premultiply(wanted), best_distance));
                previous = wanted;
                previous_index = best;
            }
            indices[static_cast<std::size_t>(y) * w + static_cast<std::size_t>(x)] = static_cast<std::uint8_t>(best);
            const Rgba &chosen = palette[static_cast<std::size_t>(best)];
            total += distance(premultiply(source), entries[static_cast<std::size_t>(best)]);
            if (diffuse && source.a > 0) {
                const std::array<int, 3> want{wanted.r, wanted.g, wanted.b};
                const std::array<int, 3> got{chosen.r, chosen.g, chosen.b};
                const std::size_t ahead = backwards ? slot - 1 : slot + 1;
                const std::size_t behind = backwards ? slot + 1 : slot - 1;
                for (std::size_t c = 0; c < 3; ++c) {
                    const int error = (want[c] - got[c]) * strength / 256;
                    here[ahead][c] += error * 7;
                    below[behind][c] += error * 3;
                    below[slot][c] += error * 5;
                    below[ahead][c] += error;
                }
            }
        }
        if (diffuse) {
            here.swap(below);
            std::fill(below.begin(), below.end(), std::array<int, 3>{0, 0, 0});
        }
    }
    return total;
}

std::uint32_t key_of(const Rgba &c) {
    return static_cast<std::uint32_t>(c.r) | static_cast<std::uint32_t>(c.g) << 8 |
           static_cast<std::uint32_t>(c.b) << 16 | static_cast<std::uint32_t>(c.a) << 24;
}

Rgba colour_of(std::uint32_t key) {
    return {static_cast<std::uint8_t>(key), static_cast<std::uint8_t>(key >> 8), static_cast<std::uint8_t>(key >> 16),
            static_cast<std::uint8_t>(key >> 24)};
}

std::uint8_t posterized(std::uint8_t value, int bits) {
    const int levels = (256 >> bits) - 1;
    const int level = (value * levels + 127) / 255;
    return static_cast<std::uint8_t>((level * 255 + levels / 2) / levels);
}

// Applies what colornet has no option for to a learnt palette; true when
// the palette changed (the indices then no longer match it).
bool finish_palette(const Settings &settings, const std::vector<Rgba> &fixed, int colors, std::vector<Rgba> &palette) {
    bool changed = false;
    if (settings.posterize_bits > 0) {
        for (Rgba &entry : palette) {
            const Rgba rounded{posterized(entry.r, settings.posterize_bits), posterized(entry.g, settings.posterize_bits),
                               posterized(entry.b, settings.posterize_bits), posterized(entry.a, settings.posterize_bits)};
            changed = changed || std::memcmp(&rounded, &entry, sizeof rounded) != 0;
            entry = rounded;
        }
    }
    if (!fixed.empty()) {
        // The palette was learnt with room left for the fixed colours:
        // each is added unless an entry has it already; learnt entries
        // give way when more fixed colours than that room come.
        const std::size_t learnt = palette.size();
        std::size_t limit = std::max(static_cast<std::size_t>(colors), fixed.size());
        for (const Rgba &colour : fixed) {
            const bool present = std::any_of(palette.begin(), palette.end(),
                                             [&](const Rgba &e) { return key_of(e) == key_of(colour); });
            if (present) continue;
            palette.push_back(colour);
            changed = true;
        }
        std::size_t surplus = palette.size() > limit ? palette.size() - limit : 0;
        surplus = std::min(surplus, learnt);
        palette.erase(palette.begin() + static_cast<std::ptrdiff_t>(learnt - surplus),
                      palette.begin() + static_cast<std::ptrdiff_t>(learnt));
    }
    if (settings.last_transparent) {
        const auto transparent = std::find_if(palette.begin(), palette.end(), [](const Rgba &e) { return e.a == 0; });
        if (transparent != palette.end() && transparent + 1 != palette.end()) {
            std::rotate(transparent, transparent + 1, palette.end());
            changed = true;
        }
    }
    return changed;
}

// The interface's ordinary dithering (level 1) is 80 % of colornet's
// dithering (the whole error in smooth areas, a quarter in texture, none at
// hard edges). Through pngquant on the shared photos 80 % gave the lowest
// butteraugli distance in total of the shares tried (50, 65, 80, 100; before
// the weighted distance of 1.5.0); 65 % and below came out slightly worse
// on most photos, full strength clearly worse on mate_warm.
constexpr float kDitherAtLevelOne = 80.0F;

int dither_percent(float level) { return static_cast<int>(std::lround(level * kDitherAtLevelOne)); }

// The error of each pixel at its closest entry, estimated from at most
// about 32768 evenly spread pixels.
double sampled_error(const std::uint8_t *pixels, std::size_t stride, int width, int height,
                     const std::vector<Rgba> &palette) {
    const std::int64_t count = static_cast<std::int64_t>(width) * height;
    const std::int64_t step = std::max<std::int64_t>(1, count / 32768);
    const std::vector<Premultiplied> entries = premultiply(palette);
    const EntryLanes lanes(entries);
    // Pictures repeat their colours: each one is searched for once.
    std::unordered_map<std::uint32_t, std::int64_t> searched;
    std::int64_t total = 0;
    std::int64_t used = 0;
    for (std::int64_t i = 0; i < count; i += step, ++used) {
        const Rgba pixel = pixel_at(pixels, stride, static_cast<int>(i % width), static_cast<int>(i / width));
        const auto [at, fresh] = searched.try_emplace(key_of(pixel), 0);
        if (fresh) lanes.closest(premultiply(pixel), at->second);
        total += at->second;
    }
    return mean_error(total, used);
}

double to_output(double value, double input_gamma, double output_gamma) {
    return 255.0 * std::pow(value / 255.0, output_gamma / input_gamma);
}

void publish_palette(liq_result *result) {
    result->out.count = static_cast<unsigned int>(result->palette.size());
    const bool same = std::fabs(result->output_gamma - result->input_gamma) < 1e-6;
    for (std::size_t i = 0; i < result->palette.size(); ++i) {
        const Rgba &entry = result->palette[i];
        liq_color &out = result->out.entries[i];
        if (same) {
            out = {entry.r, entry.g, entry.b, entry.a};
        } else {
            const auto convert = [&](std::uint8_t v) {
                return static_cast<unsigned char>(
                    std::clamp(std::lround(to_output(v, result->input_gamma, result->output_gamma)), 0L, 255L));
            };
            out = {convert(entry.r), convert(entry.g), convert(entry.b), entry.a};
        }
    }
}

bool valid_gamma(double gamma) { return gamma >= 0 && gamma <= 1; }

liq_image *new_image(const liq_attr *attr, int width, int height, double gamma) {
    if (!is_kind(attr, kAttrMark)) return nullptr;
    if (width <= 0 || height <= 0 ||
        static_cast<std::int64_t>(width) * static_cast<std::int64_t>(height) * 4 > kMaxBytes) {
        say(attr->settings, attr, "  invalid picture size %d x %d", width, height);
        return nullptr;
    }
    if (!valid_gamma(gamma)) {
        say(attr->settings, attr, "  gamma must be from 0 to 1");
        return nullptr;
    }
    auto *image = new (std::nothrow) liq_image;
    if (image == nullptr) return nullptr;
    image->width = width;
    image->height = height;
    image->gamma = gamma == 0 ? kDefaultGamma : gamma;
    image->release = attr->settings.release;
    image->serial = next_serial();
    return image;
}

void destroy_image(liq_image *image) {
    if (image->free_pixels) {
        const void *lowest = image->caller_bitmap;
        if (lowest == nullptr && image->rows != nullptr) {
            lowest = image->rows[0];
            for (int y = 1; y < image->height; ++y) lowest = std::min(lowest, static_cast<const void *>(image->rows[y]));
        }
        image->release(const_cast<void *>(lowest));
    }
    if (image->free_rows) image->release(const_cast<void **>(image->rows));
    if (image->importance != nullptr) {
        if (image->importance_copied) {
            std::free(image->importance);
        } else {
            image->release(image->importance);
        }
    }
    if (image->background != nullptr) destroy_image(image->background);
    image->mark = 0;
    delete image;
}

// The quality search: the fewest colours (up to the maximum) whose error
// reaches the maximum quality, or the most colours when none does;
// LIQ_QUALITY_TOO_LOW when those stay below the minimum quality.
liq_error choose_palette(const Settings &settings, const std::vector<Rgba> &fixed, const std::uint8_t *pixels,
                         int width, int height, std::size_t stride, const liq_attr *log_attr, Learnt &chosen,
                         int &colors) {
    const bool searching = settings.max_quality < 100;
    const int probes = searching ? 10 : 1;
    int probe = 0;
    const auto run = [&](const std::uint8_t *from, int w, int h, std::size_t row_step, int count, Learnt &out) {
        const int room = std::max(1, count - static_cast<int>(fixed.size()));
        colornet_options *options = make_options(settings, room, 0);
        if (options == nullptr) return LIQ_OUT_OF_MEMORY;
        Progress progress{settings.progress, settings.progress_user,
                          100.0F * static_cast<float>(std::min(probe, probes - 1)) / static_cast<float>(probes),
                          100.0F / static_cast<float>(probes)};
        if (settings.progress != nullptr) {
            colornet_options_set_progress_callback(options, colornet_progress, &progress);
        }
        ++probe;
        liq_error status = learn(options, from, w, h, row_step, out);
        colornet_options_free(options);
        if (status == LIQ_OK && finish_palette(settings, fixed, count, out.palette)) {
            // Fixed or rounded entries: the error of the palette as used.
            out.total = map_to_palette(from, row_step, w, h, out.palette, 0.0F, out.indices.data(), nullptr);
            out.error = mean_error(out.total, static_cast<std::int64_t>(w) * h);
        }
        return status;
    };
    colors = std::max(settings.max_colors, static_cast<int>(fixed.size()));
    colors = std::min(colors, 256);
    liq_error status = run(pixels, width, height, stride, colors, chosen);
    if (status != LIQ_OK) return status;
    const int reached = quality_of(chosen.error);
    say(settings, log_attr, "  %d colours: error %.3f (quality %d)", colors, chosen.error, reached);
    if (reached < settings.min_quality) {
        say(settings, log_attr, "  quality %d is below the minimum %d", reached, settings.min_quality);
        return LIQ_QUALITY_TOO_LOW;
    }
    if (!searching || reached < settings.max_quality) return LIQ_OK;

    // The search runs on an even sample of at most about 262144 pixels
    // (every k-th row and column); the count found is then learnt in full.
    const std::int64_t count = static_cast<std::int64_t>(width) * height;
    const int k = static_cast<int>(std::ceil(std::sqrt(static_cast<double>(count) / 262144.0)));
    std::vector<std::uint8_t> sample;
    const std::uint8_t *probe_pixels = pixels;
    int probe_width = width;
    int probe_height = height;
    std::size_t probe_stride = stride;
    if (k > 1) {
        probe_width = (width + k - 1) / k;
        probe_height = (height + k - 1) / k;
        try {
            sample.resize(static_cast<std::size_t>(probe_width) * static_cast<std::size_t>(probe_height) * 4);
        } catch (const std::bad_alloc &) {
            return LIQ_OUT_OF_MEMORY;
        }
        std::size_t at = 0;
        for (int y = 0; y < height; y += k) {
            for (int x = 0; x < width; x += k, at += 4) {
                std::memcpy(&sample[at], pixels + static_cast<std::size_t>(y) * stride + static_cast<std::size_t>(x) * 4, 4);
            }
        }
        probe_pixels = sample.data();
        probe_stride = static_cast<std::size_t>(probe_width) * 4;
    }
    int low = std::max(2, static_cast<int>(fixed.size()));  // fewer than `low` never tried
    int high = colors;                                       // reaches the target
    while (low < high) {
        const int middle = (low + high) / 2;
        Learnt trial;
        status = run(probe_pixels, probe_width, probe_height, probe_stride, middle, trial);
        if (status != LIQ_OK) return status;
        if (quality_of(trial.error) >= settings.max_quality) {
            high = middle;
            if (k == 1) chosen = std::move(trial);
        } else {
            low = middle + 1;
        }
    }
    if (k > 1 && high < colors) {
        Learnt full;
        status = run(pixels, width, height, stride, high, full);
        if (status != LIQ_OK) return status;
        // The sample's count stands unless the whole picture falls below the minimum with it.
        if (quality_of(full.error) >= settings.min_quality) chosen = std::move(full);
        else high = colors;
    }
    colors = high;
    say(settings, log_attr, "  %d colours for quality %d: error %.3f (quality %d)", colors, settings.max_quality,
        chosen.error, quality_of(chosen.error));
    return LIQ_OK;
}

liq_error make_result(const liq_attr *attr, const std::vector<Rgba> &fixed, const std::uint8_t *pixels, int width,
                      int height, std::size_t stride, double gamma, std::uint64_t serial, liq_result **output) {
    const Settings &settings = attr->settings;
    if (serial != 0 && fixed.empty() && settings.posterize_bits == 0 && !settings.last_transparent &&
        settings.min_quality == 0 && settings.max_quality == 100) {
        auto *result = new (std::nothrow) liq_result;
        if (result == nullptr) return LIQ_OUT_OF_MEMORY;
        result->settings = settings;
        result->log_attr.settings = settings;
        result->source_serial = serial;
        result->input_gamma = gamma;
        result->width = width;
        result->height = height;
        result->pending = true;
        result->options = make_options(settings, settings.max_colors, 0);
        const std::size_t row_bytes = static_cast<std::size_t>(width) * 4;
        result->pending_pixels.reset(
            static_cast<std::uint8_t *>(big_malloc(row_bytes * static_cast<std::size_t>(height))));
        if (result->options == nullptr || result->pending_pixels == nullptr) {
            colornet_options_free(result->options);
            delete result;
            return LIQ_OUT_OF_MEMORY;
        }
        for (int y = 0; y < height; ++y) {
            std::memcpy(result->pending_pixels.get() + row_bytes * static_cast<std::size_t>(y),
                        pixels + stride * static_cast<std::size_t>(y), row_bytes);
        }
        *output = result;
        return LIQ_OK;
    }
    Learnt chosen;
    int colors = 0;
    const liq_error status =
        choose_palette(attr->settings, fixed, pixels, width, height, stride, attr, chosen, colors);
    if (status != LIQ_OK) return status;
    auto *result = new (std::nothrow) liq_result;
    if (result == nullptr) return LIQ_OUT_OF_MEMORY;
    result->settings = attr->settings;
    result->log_attr.settings = attr->settings;
    result->palette = std::move(chosen.palette);
    result->indices = std::move(chosen.indices);
    result->indices_total = chosen.total;
    result->quantization_error = chosen.error;
    result->palette_changed = !fixed.empty() || attr->settings.posterize_bits > 0 || attr->settings.last_transparent;
    result->source_serial = serial;
    result->input_gamma = gamma;
    result->options = make_options(attr->settings, colors, 0);
    if (result->options == nullptr) {
        delete result;
        return LIQ_OUT_OF_MEMORY;
    }
    publish_palette(result);
    *output = result;
    return LIQ_OK;
}

// Learns a pending result's palette, with its indices dithered by `percent`.
liq_error settle(liq_result *result, int percent) {
    if (!result->pending) return LIQ_OK;
    const std::size_t stride = static_cast<std::size_t>(result->width) * 4;
    const std::uint8_t *pixels = result->pending_pixels.get();
    Progress progress{result->settings.progress, result->settings.progress_user, 0.0F, 100.0F};
    if (result->settings.progress != nullptr) {
        colornet_options_set_progress_callback(result->options, colornet_progress, &progress);
    }
    colornet_options_set_dither(result->options, percent);
    Learnt learnt;
    const liq_error status = learn(result->options, pixels, result->width, result->height, stride, learnt);
    colornet_options_set_progress_callback(result->options, nullptr, nullptr);
    if (status != LIQ_OK) return status;
    result->palette = std::move(learnt.palette);
    result->indices = std::move(learnt.indices);
    result->indices_total = learnt.total;
    result->indices_percent = percent;
    result->quantization_error =
        percent == 0 ? learnt.error : sampled_error(pixels, stride, result->width, result->height, result->palette);
    say(result->settings, &result->log_attr, "  %zu colours: error %.3f (quality %d)", result->palette.size(),
        result->quantization_error, quality_of(result->quantization_error));
    result->pending = false;
    result->pending_pixels.reset();   // later writes map the image they are given
    publish_palette(result);
    return LIQ_OK;
}

}  // namespace

extern "C" {

liq_attr *liq_attr_create(void) { return liq_attr_create_with_allocator(nullptr, nullptr); }

liq_attr *liq_attr_create_with_allocator(void *(*allocate)(std::size_t), void (*release)(void *)) {
    if ((allocate == nullptr) != (release == nullptr)) return nullptr;
    auto *attr = new (std::nothrow) liq_attr;
    if (attr != nullptr && allocate != nullptr) {
        attr->settings.allocate = allocate;
        attr->settings.release = release;
    }
    return attr;
}

liq_attr *liq_attr_copy(const liq_attr *attr) {
    if (!is_kind(attr, kAttrMark)) return nullptr;
    return new (std::nothrow) liq_attr(*attr);
}

void liq_attr_destroy(liq_attr *attr) {
    if (!is_kind(attr, kAttrMark)) return;
    attr->mark = 0;
    delete attr;
}

liq_error liq_set_max_colors(liq_attr *attr, int colors) {
    if (!is_kind(attr, kAttrMark)) return LIQ_INVALID_POINTER;
    if (colors < 2 || colors > 256) return LIQ_VALUE_OUT_OF_RANGE;
    attr->settings.max_colors = colors;
    return LIQ_OK;
}

int liq_get_max_colors(const liq_attr *attr) { return is_kind(attr, kAttrMark) ? attr->settings.max_colors : -1; }

liq_error liq_set_speed(liq_attr *attr, int speed) {
    if (!is_kind(attr, kAttrMark)) return LIQ_INVALID_POINTER;
    if (speed < 1 || speed > 10) return LIQ_VALUE_OUT_OF_RANGE;
    attr->settings.speed = speed;
    return LIQ_OK;
}

int liq_get_speed(const liq_attr *attr) { return is_kind(attr, kAttrMark) ? attr->settings.speed : -1; }

liq_error liq_set_min_opacity(liq_attr *attr, int min) {
    if (!is_kind(attr, kAttrMark)) return LIQ_INVALID_POINTER;
    attr->settings.min_opacity = min;  // kept for the getter only, any value
    return LIQ_OK;
}

int liq_get_min_opacity(const liq_attr *attr) { return is_kind(attr, kAttrMark) ? attr->settings.min_opacity : -1; }

liq_error liq_set_min_posterization(liq_attr *attr, int bits) {
    if (!is_kind(attr, kAttrMark)) return LIQ_INVALID_POINTER;
    if (bits < 0 || bits > 4) return LIQ_VALUE_OUT_OF_RANGE;
    attr->settings.posterize_bits = bits;
    return LIQ_OK;
}

int liq_get_min_posterization(const liq_attr *attr) {
    return is_kind(attr, kAttrMark) ? attr->settings.posterize_bits : -1;
}

liq_error liq_set_quality(liq_attr *attr, int minimum, int maximum) {
    if (!is_kind(attr, kAttrMark)) return LIQ_INVALID_POINTER;
    if (minimum < 0 || maximum > 100 || maximum < minimum) return LIQ_VALUE_OUT_OF_RANGE;
    attr->settings.min_quality = minimum;
    attr->settings.max_quality = maximum;
    return LIQ_OK;
}

int liq_get_min_quality(const liq_attr *attr) { return is_kind(attr, kAttrMark) ? attr->settings.min_quality : -1; }
int liq_get_max_quality(const liq_attr *attr) { return is_kind(attr, kAttrMark) ? attr->settings.max_quality : -1; }

void liq_set_last_index_transparent(liq_attr *attr, int is_last) {
    if (is_kind(attr, kAttrMark)) attr->settings.last_transparent = is_last != 0;
}

void liq_set_log_callback(liq_attr *attr, liq_log_callback_function *callback, void *user_info) {
    if (!is_kind(attr, kAttrMark)) return;
    attr->settings.log = callback;
    attr->settings.log_user = user_info;
}

void liq_set_log_flush_callback(liq_attr *attr, liq_log_flush_callback_function *callback, void *user_info) {
    if (!is_kind(attr, kAttrMark)) return;
    attr->settings.flush = callback;
    attr->settings.flush_user = user_info;
}

void liq_attr_set_progress_callback(liq_attr *attr, liq_progress_callback_function *callback, void *user_info) {
    if (!is_kind(attr, kAttrMark)) return;
    attr->settings.progress = callback;
    attr->settings.progress_user = user_info;
}

void liq_result_set_progress_callback(liq_result *result, liq_progress_callback_function *callback, void *user_info) {
    if (!is_kind(result, kResultMark)) return;
    result->progress = callback;
    result->progress_user = user_info;
}

liq_image *liq_image_create_rgba_rows(const liq_attr *attr, void *const rows[], int width, int height, double gamma) {
    if (!is_kind(attr, kAttrMark) || rows == nullptr) return nullptr;
    liq_image *image = new_image(attr, width, height, gamma);  // the size checked before any row is read
    if (image == nullptr) return nullptr;
    for (int y = 0; y < height; ++y) {
        if (rows[y] == nullptr) {
            say(attr->settings, attr, "  row %d has no pixels", y);
            destroy_image(image);
            return nullptr;
        }
    }
    image->rows = rows;
    return image;
}

liq_image *liq_image_create_rgba(const liq_attr *attr, const void *bitmap, int width, int height, double gamma) {
    if (!is_kind(attr, kAttrMark) || bitmap == nullptr) return nullptr;
    liq_image *image = new_image(attr, width, height, gamma);
    if (image != nullptr) {
        image->bitmap = static_cast<const std::uint8_t *>(bitmap);
        image->caller_bitmap = bitmap;
    }
    return image;
}

liq_image *liq_image_create_custom(const liq_attr *attr, liq_image_get_rgba_row_callback *row_callback,
                                   void *user_info, int width, int height, double gamma) {
    if (!is_kind(attr, kAttrMark) || row_callback == nullptr) return nullptr;
    liq_image *image = new_image(attr, width, height, gamma);
    if (image != nullptr) {
        image->row_callback = row_callback;
        image->row_user = user_info;
    }
    return image;
}

liq_error liq_image_set_memory_ownership(liq_image *image, int ownership_flags) {
    if (!is_kind(image, kImageMark)) return LIQ_INVALID_POINTER;
    // Copying is for importance maps only, as the interface has it.
    constexpr int known = LIQ_OWN_ROWS | LIQ_OWN_PIXELS;
    if ((image->rows == nullptr && image->bitmap == nullptr) || ownership_flags == 0 || (ownership_flags & ~known) != 0) {
        return LIQ_VALUE_OUT_OF_RANGE;
    }
    if ((ownership_flags & LIQ_OWN_ROWS) != 0) {
        if (image->rows == nullptr) return LIQ_VALUE_OUT_OF_RANGE;
        image->free_rows = true;
    }
    if ((ownership_flags & LIQ_OWN_PIXELS) != 0) image->free_pixels = true;
    return LIQ_OK;
}

liq_error liq_image_set_background(liq_image *image, liq_image *background_image) {
    if (!is_kind(image, kImageMark) || !is_kind(background_image, kImageMark) || image == background_image) {
        return LIQ_INVALID_POINTER;
    }
    if (background_image->width != image->width || background_image->height != image->height) {
        return LIQ_BUFFER_TOO_SMALL;
    }
    if (image->background != nullptr) destroy_image(image->background);
    image->background = background_image;
    return LIQ_OK;
}

liq_error liq_image_set_importance_map(liq_image *image, unsigned char buffer[], std::size_t buffer_size,
                                       enum liq_ownership memory_handling) {
    if (!is_kind(image, kImageMark) || buffer == nullptr) return LIQ_INVALID_POINTER;
    const std::size_t needed = static_cast<std::size_t>(image->width) * static_cast<std::size_t>(image->height);
    if (buffer_size < needed) return LIQ_BUFFER_TOO_SMALL;
    unsigned char *kept = buffer;
    if (memory_handling == LIQ_COPY_PIXELS) {
        kept = static_cast<unsigned char *>(std::malloc(needed));
        if (kept == nullptr) return LIQ_OUT_OF_MEMORY;
        std::memcpy(kept, buffer, needed);
    } else if (memory_handling != LIQ_OWN_PIXELS) {
        return LIQ_UNSUPPORTED;
    }
    if (image->importance != nullptr) {
        if (image->importance_copied) {
            std::free(image->importance);
        } else {
            image->release(image->importance);
        }
    }
    image->importance = kept;
    image->importance_copied = memory_handling == LIQ_COPY_PIXELS;
    return LIQ_OK;
}

liq_error liq_image_add_fixed_color(liq_image *image, liq_color color) {
    if (!is_kind(image, kImageMark)) return LIQ_INVALID_POINTER;
    if (image->fixed.size() >= kMaxFixed) return LIQ_UNSUPPORTED;
    image->fixed.push_back({color.r, color.g, color.b, color.a});
    return LIQ_OK;
}

int liq_image_get_width(const liq_image *image) { return is_kind(image, kImageMark) ? image->width : -1; }
int liq_image_get_height(const liq_image *image) { return is_kind(image, kImageMark) ? image->height : -1; }

void liq_image_destroy(liq_image *image) {
    if (is_kind(image, kImageMark)) destroy_image(image);
}

liq_histogram *liq_histogram_create(const liq_attr *attr) {
    if (!is_kind(attr, kAttrMark)) return nullptr;
    return new (std::nothrow) liq_histogram;
}

liq_error liq_histogram_add_image(liq_histogram *histogram, const liq_attr *attr, liq_image *image) {
    if (!is_kind(histogram, kHistogramMark) || !is_kind(attr, kAttrMark) || !is_kind(image, kImageMark)) {
        return LIQ_INVALID_POINTER;
    }
    std::size_t stride = 0;
    const std::uint8_t *pixels = image_pixels(image, stride);
    if (pixels == nullptr) return LIQ_OUT_OF_MEMORY;
    try {
        for (int y = 0; y < image->height; ++y) {
            for (int x = 0; x < image->width; ++x) {
                Rgba pixel = pixel_at(pixels, stride, x, y);
                if (pixel.a == 0) pixel = {0, 0, 0, 0};
                ++histogram->counts[key_of(pixel)];
            }
        }
        for (const Rgba &colour : image->fixed) {
            if (histogram->fixed.size() >= kMaxFixed) return LIQ_UNSUPPORTED;
            histogram->fixed.push_back(colour);
        }
    } catch (const std::bad_alloc &) {
        return LIQ_OUT_OF_MEMORY;
    }
    return LIQ_OK;
}

liq_error liq_histogram_add_colors(liq_histogram *histogram, const liq_attr *attr, const liq_histogram_entry entries[],
                                   int num_entries, double gamma) {
    if (!is_kind(histogram, kHistogramMark) || !is_kind(attr, kAttrMark)) return LIQ_INVALID_POINTER;
    if (num_entries < 0 || num_entries > (1 << 30) || !valid_gamma(gamma)) return LIQ_VALUE_OUT_OF_RANGE;
    if (num_entries > 0 && entries == nullptr) return LIQ_INVALID_POINTER;
    try {
        for (int i = 0; i < num_entries; ++i) {
            const liq_color &c = entries[i].color;
            const Rgba colour = c.a == 0 ? Rgba{0, 0, 0, 0} : Rgba{c.r, c.g, c.b, c.a};
            histogram->counts[key_of(colour)] += entries[i].count;
        }
    } catch (const std::bad_alloc &) {
        return LIQ_OUT_OF_MEMORY;
    }
    return LIQ_OK;
}

liq_error liq_histogram_add_fixed_color(liq_histogram *histogram, liq_color color, double gamma) {
    if (!is_kind(histogram, kHistogramMark)) return LIQ_INVALID_POINTER;
    (void)gamma;  // colours are taken as given, whatever their gamma
    if (histogram->fixed.size() >= kMaxFixed) return LIQ_UNSUPPORTED;
    histogram->fixed.push_back({color.r, color.g, color.b, color.a});
    return LIQ_OK;
}

void liq_histogram_destroy(liq_histogram *histogram) {
    if (!is_kind(histogram, kHistogramMark)) return;
    histogram->mark = 0;
    delete histogram;
}

liq_error liq_histogram_quantize(liq_histogram *histogram, liq_attr *attr, liq_result **result_output) {
    if (result_output == nullptr) return LIQ_INVALID_POINTER;
    *result_output = nullptr;
    if (!is_kind(attr, kAttrMark) || !is_kind(histogram, kHistogramMark)) return LIQ_INVALID_POINTER;
    if (histogram->counts.empty() && histogram->fixed.empty()) return LIQ_BITMAP_NOT_AVAILABLE;
    // The colours become one row of pixels, each as often as counted
    // (scaled down to at most about a million pixels, each at least once),
    // in an order that mixes them so that sampling meets all of them.
    std::vector<std::pair<std::uint32_t, std::uint64_t>> colours(histogram->counts.begin(), histogram->counts.end());
    std::sort(colours.begin(), colours.end());
    std::uint64_t total = 0;
    for (const auto &entry : colours) total += entry.second;
    constexpr double kMostPixels = 1 << 20;
    const double scale = total > kMostPixels ? kMostPixels / static_cast<double>(total) : 1.0;
    std::vector<std::uint8_t> row;
    try {
        for (const auto &[key, count] : colours) {
            const auto copies = std::max<std::uint64_t>(1, static_cast<std::uint64_t>(std::llround(static_cast<double>(count) * scale)));
            const Rgba colour = colour_of(key);
            for (std::uint64_t i = 0; i < copies; ++i) row.insert(row.end(), {colour.r, colour.g, colour.b, colour.a});
        }
        if (row.empty()) {
            for (const Rgba &colour : histogram->fixed) row.insert(row.end(), {colour.r, colour.g, colour.b, colour.a});
        }
    } catch (const std::bad_alloc &) {
        return LIQ_OUT_OF_MEMORY;
    }
    const std::size_t pixels = row.size() / 4;
    if (static_cast<double>(pixels) * 4 > static_cast<double>(kMaxBytes)) return LIQ_VALUE_OUT_OF_RANGE;
    // A fixed shuffle (a multiplicative step coprime with the length).
    std::vector<std::uint8_t> mixed(row.size());
    std::size_t step = 40503;
    while (pixels > 1 && std::gcd(step, pixels) != 1) ++step;
    for (std::size_t i = 0; i < pixels; ++i) std::memcpy(&mixed[i * 4], &row[((i * step) % pixels) * 4], 4);
    const liq_error status = make_result(attr, histogram->fixed, mixed.data(), static_cast<int>(pixels), 1,
                                         mixed.size(), kDefaultGamma, 0, result_output);
    if (status == LIQ_OK) (*result_output)->indices.clear();
    return status;
}

liq_error liq_image_quantize(liq_image *image, liq_attr *attr, liq_result **result_output) {
    if (result_output == nullptr) return LIQ_INVALID_POINTER;
    *result_output = nullptr;
    if (!is_kind(attr, kAttrMark)) return LIQ_INVALID_POINTER;
    if (!is_kind(image, kImageMark)) return LIQ_UNSUPPORTED;  // as the interface answers it
    if (attr->settings.progress != nullptr && attr->settings.progress(0.0F, attr->settings.progress_user) == 0) {
        return LIQ_ABORTED;
    }
    std::size_t stride = 0;
    const std::uint8_t *pixels = image_pixels(image, stride);
    if (pixels == nullptr) return LIQ_OUT_OF_MEMORY;
    return make_result(attr, image->fixed, pixels, image->width, image->height, stride, kDefaultGamma, image->serial,
                       result_output);
}

liq_result *liq_quantize_image(liq_attr *attr, liq_image *image) {
    liq_result *result = nullptr;
    return liq_image_quantize(image, attr, &result) == LIQ_OK ? result : nullptr;
}

liq_error liq_set_dithering_level(liq_result *result, float dither_level) {
    if (!is_kind(result, kResultMark)) return LIQ_INVALID_POINTER;
    if (!(dither_level >= 0 && dither_level <= 1)) return LIQ_VALUE_OUT_OF_RANGE;
    result->dither = dither_level;
    result->remapping_error = -1;
    return LIQ_OK;
}

liq_error liq_set_output_gamma(liq_result *result, double gamma) {
    if (!is_kind(result, kResultMark)) return LIQ_INVALID_POINTER;
    if (!(gamma > 0 && gamma < 1)) return LIQ_VALUE_OUT_OF_RANGE;
    result->output_gamma = gamma;
    publish_palette(result);
    return LIQ_OK;
}

double liq_get_output_gamma(const liq_result *result) { return is_kind(result, kResultMark) ? result->output_gamma : -1; }

const liq_palette *liq_get_palette(liq_result *result) {
    if (!is_kind(result, kResultMark)) return nullptr;
    if (settle(result, dither_percent(result->dither)) != LIQ_OK) return nullptr;
    return &result->out;
}

}  // extern "C"

namespace {

// Writes the indices of `image` mapped to the result's palette through
// `put_row(y, indices of row y)`.
template <typename PutRow>
liq_error remap(liq_result *result, liq_image *image, PutRow put_row) {
    std::size_t stride = 0;
    const std::uint8_t *pixels = image_pixels(image, stride);
    if (pixels == nullptr) return LIQ_OUT_OF_MEMORY;
    const int width = image->width;
    const int height = image->height;
    const std::size_t count = static_cast<std::size_t>(width) * static_cast<std::size_t>(height);
    Progress progress{result->progress, result->progress_user, 0.0F, 100.0F};
    const Progress *watch = result->progress != nullptr ? &progress : nullptr;
    const int percent = dither_percent(result->dither);
    const liq_error settled = settle(result, percent);
    if (settled != LIQ_OK) return settled;
    const bool same_picture = image->serial == result->source_serial && result->indices.size() == count;
    // The indices written: the result's own when they fit, else new ones.
    std::vector<std::uint8_t> indices;
    const std::uint8_t *written = nullptr;
    std::int64_t total = -1;
    if (same_picture && percent == result->indices_percent) {
        written = result->indices.data();
        total = result->indices_total;
    } else if (same_picture && !result->palette_changed) {
        // colornet dithers as it maps: learn once more with dithering on
        // and take its indices when it gives the same palette.
        colornet_options_set_dither(result->options, percent);
        if (watch != nullptr) colornet_options_set_progress_callback(result->options, colornet_progress, &progress);
        Learnt dithered;
        const liq_error status = learn(result->options, pixels, width, height, stride, dithered);
        colornet_options_set_progress_callback(result->options, nullptr, nullptr);
        if (status != LIQ_OK) return status;
        const bool same_palette = dithered.palette.size() == result->palette.size() &&
                                  std::equal(dithered.palette.begin(), dithered.palette.end(), result->palette.begin(),
                                             [](const Rgba &a, const Rgba &b) { return key_of(a) == key_of(b); });
        if (same_palette) {
            indices = std::move(dithered.indices);
            written = indices.data();
            total = dithered.total;
        }
    }
    if (written == nullptr) {
        try {
            indices.resize(count);
        } catch (const std::bad_alloc &) {
            return LIQ_OUT_OF_MEMORY;
        }
        total = map_to_palette(pixels, stride, width, height, result->palette,
                               static_cast<float>(percent) / 100.0F, indices.data(), watch);
        if (total < 0) return LIQ_ABORTED;
        written = indices.data();
    }
    result->remapping_error = mean_error(total, static_cast<std::int64_t>(count));
    if (result->quantization_error < 0) result->quantization_error = result->remapping_error;
    for (int y = 0; y < height; ++y) put_row(y, written + static_cast<std::size_t>(y) * static_cast<std::size_t>(width));
    say(result->settings, &result->log_attr, "  mapped %d x %d pixels: error %.3f (quality %d)", width, height,
        result->remapping_error, quality_of(result->remapping_error));
    return LIQ_OK;
}

}  // namespace

extern "C" {

liq_error liq_write_remapped_image(liq_result *result, liq_image *image, void *buffer, std::size_t buffer_size) {
    if (!is_kind(result, kResultMark) || !is_kind(image, kImageMark) || buffer == nullptr) return LIQ_INVALID_POINTER;
    const std::size_t width = static_cast<std::size_t>(image->width);
    if (buffer_size < width * static_cast<std::size_t>(image->height)) return LIQ_BUFFER_TOO_SMALL;
    auto *out = static_cast<std::uint8_t *>(buffer);
    return remap(result, image, [&](int y, const std::uint8_t *row) {
        std::memcpy(out + static_cast<std::size_t>(y) * width, row, width);
    });
}

liq_error liq_write_remapped_image_rows(liq_result *result, liq_image *image, unsigned char **row_pointers) {
    if (!is_kind(result, kResultMark) || !is_kind(image, kImageMark) || row_pointers == nullptr) {
        return LIQ_INVALID_POINTER;
    }
    for (int y = 0; y < image->height; ++y) {
        if (row_pointers[y] == nullptr) return LIQ_INVALID_POINTER;
    }
    const std::size_t width = static_cast<std::size_t>(image->width);
    return remap(result, image, [&](int y, const std::uint8_t *row) { std::memcpy(row_pointers[y], row, width); });
}

double liq_get_quantization_error(const liq_result *result) {
    if (!is_kind(result, kResultMark)) return -1;
    auto *settled = const_cast<liq_result *>(result);
    if (settle(settled, dither_percent(settled->dither)) != LIQ_OK) return -1;
    return result->quantization_error;
}

int liq_get_quantization_quality(const liq_result *result) {
    const double error = liq_get_quantization_error(result);
    return error < 0 ? -1 : quality_of(error);
}

double liq_get_remapping_error(const liq_result *result) {
    return is_kind(result, kResultMark) ? result->remapping_error : -1;
}

int liq_get_remapping_quality(const liq_result *result) {
    return is_kind(result, kResultMark) ? quality_of(result->remapping_error) : -1;
}

void liq_result_destroy(liq_result *result) {
    if (!is_kind(result, kResultMark)) return;
    colornet_options_free(result->options);
    result->mark = 0;
    delete result;
}

int liq_version(void) { return LIQ_VERSION; }

}  // extern "C"
