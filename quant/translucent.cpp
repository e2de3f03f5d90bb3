// Four-channel quantization of translucent pictures: the learning, the
// refinement, the mapping and the order described in translucent.hpp.
#include "translucent.hpp"

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <system_error>
#include <thread>
#include <vector>

#include "kernel_choice.hpp"
#include "quant_internal.hpp"

namespace {

using Pixel = TranslucentPixel;

constexpr int32_t CHANNELS = 4;                    // premultiplied blue, green, red, then alpha
constexpr int32_t ALPHA_CHANNEL = 3;
constexpr int32_t BYTE_MAX = 255;
constexpr int32_t VALUE_SHIFT = 4;                 // learnt values carry 4 fraction bits
constexpr int32_t FREQUENCY_ONE = 1 << 16;         // frequency 1.0
constexpr int32_t FREQUENCY_DECAY_SHIFT = 10;      // frequency shrinks by 1/1024 a visit
constexpr int32_t BETA = FREQUENCY_ONE >> 10;      // a winner's frequency gain: 1/1024
constexpr int32_t GAMMA_SHIFT = 10;                // bias is 1024 x (1/n - frequency)
constexpr int32_t BIAS_SHIFT = 11;                 // bias (16 + 10 bits) to city-block distance (4 bits, six terms)
constexpr int32_t RATE_ONE = 1 << 10;              // learning rate 1.0
constexpr int32_t RADIUS_SHIFT = 6;                // radius carries 6 fraction bits
constexpr int32_t RADIUS_DECAY = 30;               // radius shrinks by 1/30 a decay
constexpr int32_t WEIGHT_SCALE = 256;              // neighbour falloff, 8 fraction bits
constexpr int32_t MOVE_SHIFT = 18;                 // rate (10 bits) x falloff (8 bits)
constexpr int32_t DECAYS = 100;                    // decays over one learning run
constexpr int32_t MIN_RATE_DECREMENT = 30;
// A distance (city-block: 0 ... 6 x 4080; biased: above -2^16) and a
// position in one number: distance x 256 + position.
constexpr int32_t POSITION_BITS = 8;
constexpr int32_t POSITION_SCALE = 1 << POSITION_BITS;
constexpr int32_t OPAQUE_SNAP = 3;                 // alpha 252 ... 254 is written as 255
constexpr int32_t NO_DISTANCE = INT32_MAX;
// The fewest samples a learning run takes, from a small picture too: the
// entries need that many visits to settle.
constexpr int64_t MIN_SAMPLES = 1 << 14;
constexpr int64_t MAX_LAPS = 4;                    // ... but no pixel more often than this
constexpr int32_t REFINE_PASSES = 3;               // mean-of-nearest passes after the learning
// Pixel steps of the learning walk: a prime that does not divide the count.
constexpr std::array<int32_t, 4> WALK_PRIMES = {499, 491, 487, 503};
constexpr int32_t CACHE_SLOT_BITS = 14;
constexpr uint32_t CACHE_MIX = 0x9e3779b1;         // spreads nearby pixels over the slots
constexpr uint32_t TRANSPARENT_KEY = 0;            // every fully transparent pixel, as (0, 0, 0, 0)
constexpr int32_t EXACT_SLOTS = 1024;              // twice the most distinct pixels counted, and a power of 2

using Point = std::array<int32_t, CHANNELS>;

int32_t premultiply(int32_t colour, int32_t alpha)
{
    return (colour * alpha + BYTE_MAX / 2) / BYTE_MAX;
}

Point point_of(const uint8_t* pixel)
{
    const int32_t a = pixel[Pixel::ALPHA];
    return Point{premultiply(pixel[Pixel::BLUE], a), premultiply(pixel[Pixel::GREEN], a),
                 premultiply(pixel[Pixel::RED], a), a};
}

// Brightness over white, less 3 x 255: the sum of the three p - alpha.
// Dark translucent pixels (shadows) differ in it by their alpha, where
// their colour sums are all near 0.
int32_t colour_sum(const Point& p)
{
    return p[0] + p[1] + p[2] - 3 * p[ALPHA_CHANNEL];
}

// The summed squared error over black and over white (translucent.hpp).
int32_t composite_distance(const Point& p, const Point& q)
{
    const int32_t da = p[ALPHA_CHANNEL] - q[ALPHA_CHANNEL];
    int32_t d = 0;
    for (int32_t c = 0; c < ALPHA_CHANNEL; ++c) {
        const int32_t dp = p[c] - q[c];
        d += dp * dp + (dp - da) * (dp - da);
    }
    return d;
}

uint32_t canonical_key(const uint8_t* pixel)
{
    return pixel[Pixel::ALPHA] == 0 ? TRANSPARENT_KEY : Pixel::key(pixel);
}

// The palette as the learning and mapping see it: points, and the reserved
// transparent entry's position (-1 without one).
struct Entries {
    int32_t count = 0;
    int32_t transparent = -1;
    bool any_opaque = false;   // some entry has alpha 255
    std::array<Point, MAX_COLOURS> points{};

    // The positions in order of brightness over white (colour_sum), and
    // those sums: the search starts at the pixel's sum and stops where the
    // sum alone puts every further entry out of reach.
    std::array<int32_t, MAX_COLOURS> by_sum{};
    std::array<int32_t, MAX_COLOURS> sorted_sum{};

    // Snaps nearly opaque entries to opaque, notes whether any is, and
    // builds the brightness order.
    void settle()
    {
        any_opaque = false;
        for (int32_t i = 0; i < count; ++i) {
            Point& point = points[static_cast<std::size_t>(i)];
            if (point[ALPHA_CHANNEL] >= BYTE_MAX - OPAQUE_SNAP) point[ALPHA_CHANNEL] = BYTE_MAX;
            any_opaque = any_opaque || point[ALPHA_CHANNEL] == BYTE_MAX;
            by_sum[static_cast<std::size_t>(i)] = i;
        }
        std::stable_sort(by_sum.begin(), by_sum.begin() + count, [this](int32_t p, int32_t q) {
            return colour_sum(points[static_cast<std::size_t>(p)]) < colour_sum(points[static_cast<std::size_t>(q)]);
        });
        for (int32_t k = 0; k < count; ++k)
            sorted_sum[static_cast<std::size_t>(k)] = colour_sum(points[static_cast<std::size_t>(by_sum[static_cast<std::size_t>(k)])]);
    }
};

// The visible pixels of the walk, one in `sampling`, in walk order: the
// learning and the refinement visit the same ones.
class Walk {
public:
    Walk(const uint8_t* bgra, int64_t pixel_count, int64_t visible, int32_t sampling_factor)
        : bgra_(bgra), pixel_count_(pixel_count), visible_(visible)
    {
        const int32_t sampling = visible < sampling_factor ? 1 : sampling_factor;
        samples_ = std::max(visible / sampling, std::min(MIN_SAMPLES, MAX_LAPS * visible));
        // No picture the engine takes is a multiple of all four primes.
        step_ = 1;
        for (const int32_t prime : WALK_PRIMES) {
            if (pixel_count % prime != 0) {
                step_ = prime;
                break;
            }
        }
    }

    int64_t samples() const { return samples_; }
    // The samples of the first lap: no pixel twice.
    int64_t first_lap() const { return std::min(samples_, visible_); }

    // Calls visit(point) for each sample. The step is a prime that does not
    // divide the pixel count, so the walk meets every pixel once before it
    // repeats; a small picture is walked round more than once.
    template <typename Visit>
    void run(Visit&& visit, int64_t samples) const
    {
        int64_t position = 0;
        for (int64_t seen = 0; seen < samples;) {
            const uint8_t* pixel = bgra_ + Pixel::BYTES * position;
            position += step_;
            if (position >= pixel_count_) position %= pixel_count_;
            if (pixel[Pixel::ALPHA] == 0) continue;
            visit(point_of(pixel));
            ++seen;
        }
    }

private:
    const uint8_t* bgra_;
    int64_t pixel_count_;
    int64_t visible_;
    int64_t samples_ = 0;
    int32_t step_ = 1;
};

using Column = std::array<int32_t, MAX_COLOURS>;

// The least distance and the least biased distance of a learning visit,
// each as distance x POSITION_SCALE + position.
struct ScanKeys {
    int32_t best;
    int32_t best_biased;
};

// One learning visit's pass over the entries: the city-block form of the
// composite distance and the biased one, each with the position in its low
// bits (so the least is the first of the least), and every entry's
// frequency decay. Compiled for the baseline and, on x86, for AVX2; the
// same integer arithmetic either way.
[[gnu::always_inline]] inline ScanKeys scan_body(const std::array<Column, CHANNELS>& value, Column& frequency,
                                                 Column& bias, std::size_t n, const Point& target)
{
    int32_t best_key = INT32_MAX;
    int32_t best_biased_key = INT32_MAX;
    for (std::size_t k = 0; k < n; ++k) {
        const int32_t da = value[ALPHA_CHANNEL][k] - target[ALPHA_CHANNEL];
        const int32_t db = value[0][k] - target[0];
        const int32_t dg = value[1][k] - target[1];
        const int32_t dr = value[2][k] - target[2];
        const int32_t d =
            std::abs(db) + std::abs(db - da) + std::abs(dg) + std::abs(dg - da) + std::abs(dr) + std::abs(dr - da);
        const auto position = static_cast<int32_t>(k);
        best_key = std::min(best_key, d * POSITION_SCALE + position);
        best_biased_key = std::min(best_biased_key, (d - (bias[k] >> BIAS_SHIFT)) * POSITION_SCALE + position);
        const int32_t lost = frequency[k] >> FREQUENCY_DECAY_SHIFT;
        frequency[k] -= lost;
        bias[k] += lost << GAMMA_SHIFT;
    }
    return ScanKeys{best_key, best_biased_key};
}

ScanKeys scan_baseline(const std::array<Column, CHANNELS>& value, Column& frequency, Column& bias, std::size_t n,
                       const Point& target)
{
    return scan_body(value, frequency, bias, n, target);
}

#ifdef COLORNET_X86_KERNELS
[[gnu::target("avx2")]] ScanKeys scan_avx2(const std::array<Column, CHANNELS>& value, Column& frequency,
                                           Column& bias, std::size_t n, const Point& target)
{
    return scan_body(value, frequency, bias, n, target);
}
#endif

using ScanFunction = ScanKeys (*)(const std::array<Column, CHANNELS>&, Column&, Column&, std::size_t, const Point&);

ScanFunction best_scan()
{
#ifdef COLORNET_X86_KERNELS
    if (static_cast<int>(best_kernel()) >= static_cast<int>(Kernel::Avx2)) return scan_avx2;
#endif
    return scan_baseline;
}

// The self-organising chain of `count` entries, learnt on the walk's
// samples; writes the entries (byte units) from `first` on.
void learn_chain(const Walk& walk, int32_t count, int32_t sampling_factor, Entries& entries, int32_t first)
{
    // Channel by channel, so that the pass over every entry a sample makes
    // runs many entries at a time; integer arithmetic gives the same result
    // however many at a time.
    const ScanFunction scan = best_scan();
    auto columns = std::make_unique<std::array<Column, CHANNELS>>();
    auto frequency = std::make_unique<Column>();
    auto bias = std::make_unique<Column>();
    std::array<Column, CHANNELS>& value = *columns;
    // An opaque grey ramp: most of a picture's pixels are opaque, and the
    // translucent ones pull their entries down from it.
    for (int32_t i = 0; i < count; ++i) {
        const auto k = static_cast<std::size_t>(i);
        const int32_t grey = (i * ((BYTE_MAX + 1) << VALUE_SHIFT)) / count;
        value[0][k] = value[1][k] = value[2][k] = grey;
        value[ALPHA_CHANNEL][k] = BYTE_MAX << VALUE_SHIFT;
        (*frequency)[k] = FREQUENCY_ONE / count;
        (*bias)[k] = 0;
    }
    const int64_t samples = walk.samples();
    const int32_t rate_decrement = MIN_RATE_DECREMENT + (sampling_factor - 1) / 3;
    const int64_t decay_interval = std::max<int64_t>(1, samples / DECAYS);
    int32_t rate = RATE_ONE;
    int32_t radius = (count / 8) << RADIUS_SHIFT;
    std::array<int32_t, MAX_COLOURS> weight{};
    auto fill_weights = [&](int32_t rad) {
        const int32_t rad_squared = std::max(rad * rad, 1);
        for (int32_t d = 0; d < MAX_COLOURS; ++d)
            weight[static_cast<std::size_t>(d)] =
                d == 0 ? rate * WEIGHT_SCALE
                       : (d < rad ? rate * (((rad_squared - d * d) * WEIGHT_SCALE) / rad_squared) : 0);
    };
    auto rad_of = [](int32_t r) {
        const int32_t rad = r >> RADIUS_SHIFT;
        return rad <= 1 ? 0 : rad;
    };
    int32_t rad = rad_of(radius);
    fill_weights(rad);

    const auto n = static_cast<std::size_t>(count);
    int64_t until_decay = decay_interval;
    walk.run([&](const Point& point) {
        const Point target{point[0] << VALUE_SHIFT, point[1] << VALUE_SHIFT, point[2] << VALUE_SHIFT,
                           point[3] << VALUE_SHIFT};
        const ScanKeys keys = scan(value, *frequency, *bias, n, target);
        const int32_t best_key = keys.best;
        const int32_t best_biased_key = keys.best_biased;
        const auto best_position = static_cast<std::size_t>(best_key & (POSITION_SCALE - 1));
        // Floor division: a biased distance may be negative.
        const int32_t best_biased_position = best_biased_key - (best_biased_key >> POSITION_BITS) * POSITION_SCALE;
        (*frequency)[best_position] += BETA;
        (*bias)[best_position] -= BETA << GAMMA_SHIFT;

        const int32_t low = std::max(0, best_biased_position - std::max(rad - 1, 0));
        const int32_t high = std::min(count - 1, best_biased_position + std::max(rad - 1, 0));
        for (int32_t j = low; j <= high; ++j) {
            const int64_t w = weight[static_cast<std::size_t>(std::abs(j - best_biased_position))];
            const auto k = static_cast<std::size_t>(j);
            for (int32_t c = 0; c < CHANNELS; ++c)
                value[c][k] += static_cast<int32_t>((w * (target[c] - value[c][k])) / (int64_t{1} << MOVE_SHIFT));
        }

        if (--until_decay == 0) {
            until_decay = decay_interval;
            rate -= rate / rate_decrement;
            radius -= radius / RADIUS_DECAY;
            rad = rad_of(radius);
            fill_weights(rad);
        }
    }, samples);

    for (int32_t i = 0; i < count; ++i) {
        Point& to = entries.points[static_cast<std::size_t>(first + i)];
        for (int32_t c = 0; c < CHANNELS; ++c)
            to[c] = std::clamp((value[c][static_cast<std::size_t>(i)] + (1 << (VALUE_SHIFT - 1))) >> VALUE_SHIFT, 0,
                               BYTE_MAX);
        to[ALPHA_CHANNEL] = std::max({to[0], to[1], to[2], to[ALPHA_CHANNEL]});
    }
}

// The entry of least distance; for an opaque pixel, the opaque entry of
// least distance when there is one, so that no opaque area lets the
// background through.
//
// Outward from the pixel's colour_sum in that order: with s the sum of the
// three (dp - da), the sum of (dp - da)^2 is at least s^2 / 3 and the sum
// of dp^2 at least (s + 3 da)^2 / 3, so an entry s away is at least s^2 / 3
// away (the least over da), and 2 s^2 / 3 away when both are opaque
// (da = 0); each direction stops once that bound passes the best distance. Ties go to the lowest position, as a
// scan of every entry would give. `hint` (a neighbour's entry) only sets the
// first bound: every entry at or below it is still visited, so the answer
// is the same whatever the hint.
int32_t nearest(const Entries& entries, const Point& point, int32_t hint)
{
    const bool opaque_only = point[ALPHA_CHANNEL] == BYTE_MAX && entries.any_opaque;
    const int32_t bound_scale = opaque_only ? 2 : 1;   // the bound in units of s^2 / 3
    const int32_t sum = colour_sum(point);
    int32_t best = NO_DISTANCE;
    int32_t best_position = 0;
    auto consider_entry = [&](int32_t i) {
        const Point& entry = entries.points[static_cast<std::size_t>(i)];
        if (opaque_only && entry[ALPHA_CHANNEL] != BYTE_MAX) return;
        const int32_t d = composite_distance(entry, point);
        if (d < best || (d == best && i < best_position)) {
            best = d;
            best_position = i;
        }
    };
    auto consider = [&](int32_t sorted_at) { consider_entry(entries.by_sum[static_cast<std::size_t>(sorted_at)]); };
    if (hint >= 0 && hint < entries.count) consider_entry(hint);
    auto out_of_reach = [&](int32_t sorted_at) {
        const int32_t ds = entries.sorted_sum[static_cast<std::size_t>(sorted_at)] - sum;
        return int64_t{bound_scale} * ds * ds > 3 * int64_t{best};
    };
    const auto start = static_cast<int32_t>(
        std::lower_bound(entries.sorted_sum.begin(), entries.sorted_sum.begin() + entries.count, sum) -
        entries.sorted_sum.begin());
    int32_t up = start;
    int32_t down = start - 1;
    while (up < entries.count || down >= 0) {
        if (up < entries.count) {
            if (out_of_reach(up)) {
                up = entries.count;
            } else {
                consider(up++);
            }
        }
        if (down >= 0) {
            if (out_of_reach(down)) {
                down = -1;
            } else {
                consider(down--);
            }
        }
    }
    return best_position;
}

// Every learnt entry to the mean of the samples closest to it; an entry no
// sample is closest to stays.
void refine(const Walk& walk, Entries& entries)
{
    std::array<std::array<int64_t, CHANNELS>, MAX_COLOURS> sums{};
    std::array<int64_t, MAX_COLOURS> counts{};
    int32_t previous = -1;
    walk.run([&](const Point& point) {
        previous = nearest(entries, point, previous);
        const auto k = static_cast<std::size_t>(previous);
        for (int32_t c = 0; c < CHANNELS; ++c) sums[k][c] += point[c];
        ++counts[k];
    }, walk.first_lap());
    for (int32_t i = 0; i < entries.count; ++i) {
        const auto k = static_cast<std::size_t>(i);
        if (i == entries.transparent || counts[k] == 0) continue;
        for (int32_t c = 0; c < CHANNELS; ++c)
            entries.points[k][c] = static_cast<int32_t>((2 * sums[k][c] + counts[k]) / (2 * counts[k]));
    }
    entries.settle();
}

// A premultiplied point as the straight colour a PNG palette holds, red,
// green, blue, alpha.
std::array<uint8_t, 4> straight_of(const Point& point)
{
    const int32_t a = point[ALPHA_CHANNEL];
    auto unmultiply = [a](int32_t p) { return a == 0 ? 0 : std::min(BYTE_MAX, (p * BYTE_MAX + a / 2) / a); };
    return {static_cast<uint8_t>(unmultiply(point[2])), static_cast<uint8_t>(unmultiply(point[1])),
            static_cast<uint8_t>(unmultiply(point[0])), static_cast<uint8_t>(a)};
}

// The pixels already searched: a direct-mapped table of one band's own.
class PixelCache {
public:
    PixelCache() : slots_(std::size_t{1} << CACHE_SLOT_BITS, 0) {}

    int32_t index_of(const uint8_t* pixel, const Entries& entries, int32_t hint)
    {
        const uint32_t key = Pixel::key(pixel);
        uint64_t& slot = slots_[(key * CACHE_MIX) >> (32 - CACHE_SLOT_BITS)];
        const uint64_t tagged = (uint64_t{key} << 9) | FILLED;
        if ((slot & ~INDEX_MASK) == tagged) return static_cast<int32_t>(slot & INDEX_MASK);
        const int32_t found = nearest(entries, point_of(pixel), hint);
        slot = tagged | static_cast<uint64_t>(found);
        return found;
    }

private:
    static constexpr uint64_t INDEX_MASK = 0xff;
    static constexpr uint64_t FILLED = 0x100;
    std::vector<uint64_t> slots_;
};

void map_band(const uint8_t* bgra, int64_t first, int64_t end, const Entries& entries, PixelCache& cache,
              uint8_t* indices)
{
    int32_t previous = -1;
    for (int64_t k = first; k < end; ++k) {
        const uint8_t* pixel = bgra + Pixel::BYTES * k;
        if (pixel[Pixel::ALPHA] == 0) {
            indices[k] = static_cast<uint8_t>(entries.transparent);
            continue;
        }
        previous = cache.index_of(pixel, entries, previous);
        indices[k] = static_cast<uint8_t>(previous);
    }
}

int32_t thread_count(int32_t threads, int64_t pixel_count)
{
    if (pixel_count < BACKGROUND_MIN_PIXELS) return 1;   // as the three-channel mapping
    if (threads == 0) threads = static_cast<int32_t>(usable_cores());
    return std::max(1, threads);
}

// Each pixel's position in `entries`; bands of rows on their own threads.
void map_pixels(const uint8_t* bgra, int32_t width, int32_t height, const Entries& entries, int32_t threads,
                uint8_t* indices)
{
    const int64_t pixel_count = int64_t{width} * height;
    const int32_t bands = std::min(thread_count(threads, pixel_count), height);
    std::vector<PixelCache> caches(static_cast<std::size_t>(bands));
    std::vector<std::thread> workers;
    auto band_range = [&](int32_t band) {
        return std::pair<int64_t, int64_t>{int64_t{height} * band / bands * width,
                                           int64_t{height} * (band + 1) / bands * width};
    };
    int32_t band = 1;
    try {
        for (; band < bands; ++band) {
            const auto [first, end] = band_range(band);
            workers.emplace_back(map_band, bgra, first, end, std::cref(entries),
                                 std::ref(caches[static_cast<std::size_t>(band)]), indices);
        }
    } catch (const std::system_error&) {
        // No more threads: the calling thread maps the bands left.
    }
    const auto [first, end] = band_range(0);
    map_band(bgra, first, end, entries, caches[0], indices);
    for (int32_t rest = band; rest < bands; ++rest) {
        const auto [rest_first, rest_end] = band_range(rest);
        map_band(bgra, rest_first, rest_end, entries, caches[static_cast<std::size_t>(rest)], indices);
    }
    for (std::thread& worker : workers) worker.join();
}

// Error diffusion in the four-channel space: Floyd-Steinberg on the
// premultiplied colour, rows alternating direction, `percent` of each
// pixel's error passed on, at most MAX_DITHER_ERROR a channel. Alpha is not
// diffused: a pixel keeps its own, so an opaque pixel stays opaque and a
// transparent one transparent, and an edge does not let the background
// through where the picture has none. One thread: each row depends on the
// one before it.
constexpr int32_t DITHER_SIXTEENTHS = 16;          // the kernel's weights are sixteenths
constexpr int32_t DITHER_AHEAD = 7;
constexpr int32_t DITHER_BELOW_BEHIND = 3;
constexpr int32_t DITHER_BELOW = 5;
constexpr int32_t DITHER_BELOW_AHEAD = 1;
constexpr int32_t DITHER_PERCENT_ONE = 100;
constexpr int32_t MAX_DITHER_ERROR = 64;           // byte units a channel
constexpr int32_t COLOUR_CHANNELS = 3;

void dither_pixels(const uint8_t* bgra, int32_t width, int32_t height, const Entries& entries, int32_t percent,
                   uint8_t* indices)
{
    // Two rows of carried error, in sixteenths, with a pixel of margin at
    // each end.
    const std::size_t row_length = COLOUR_CHANNELS * (static_cast<std::size_t>(width) + 2);
    std::vector<int32_t> here(row_length, 0);
    std::vector<int32_t> below(row_length, 0);
    int32_t previous = -1;
    for (int32_t y = 0; y < height; ++y) {
        const bool forward = y % 2 == 0;
        const int32_t step = forward ? 1 : -1;
        std::fill(below.begin(), below.end(), 0);
        for (int32_t n = 0; n < width; ++n) {
            const int32_t x = forward ? n : width - 1 - n;
            const int64_t k = int64_t{y} * width + x;
            const uint8_t* pixel = bgra + Pixel::BYTES * k;
            if (pixel[Pixel::ALPHA] == 0) {
                indices[k] = static_cast<uint8_t>(entries.transparent);
                continue;   // nothing to show, nothing passed on
            }
            Point wanted = point_of(pixel);
            const int32_t alpha = wanted[ALPHA_CHANNEL];
            int32_t* carried = here.data() + COLOUR_CHANNELS * (static_cast<std::size_t>(x) + 1);
            for (int32_t c = 0; c < COLOUR_CHANNELS; ++c) {
                // Rounded to the nearest, halves away from zero: the same on every CPU.
                const int32_t e = carried[c];
                const int32_t adjust = e >= 0 ? (e + DITHER_SIXTEENTHS / 2) / DITHER_SIXTEENTHS
                                              : -((-e + DITHER_SIXTEENTHS / 2) / DITHER_SIXTEENTHS);
                wanted[static_cast<std::size_t>(c)] = std::clamp(wanted[static_cast<std::size_t>(c)] + adjust, 0, alpha);
            }
            previous = nearest(entries, wanted, previous);
            indices[k] = static_cast<uint8_t>(previous);
            const Point& chosen = entries.points[static_cast<std::size_t>(previous)];
            int32_t* under = below.data() + COLOUR_CHANNELS * (static_cast<std::size_t>(x) + 1);
            for (int32_t c = 0; c < COLOUR_CHANNELS; ++c) {
                const int32_t error = std::clamp(
                    (wanted[static_cast<std::size_t>(c)] - chosen[static_cast<std::size_t>(c)]) * percent /
                        DITHER_PERCENT_ONE,
                    -MAX_DITHER_ERROR, MAX_DITHER_ERROR);
                carried[c + COLOUR_CHANNELS * step] += DITHER_AHEAD * error;
                under[c - COLOUR_CHANNELS * step] += DITHER_BELOW_BEHIND * error;
                under[c] += DITHER_BELOW * error;
                under[c + COLOUR_CHANNELS * step] += DITHER_BELOW_AHEAD * error;
            }
        }
        std::swap(here, below);
    }
}

// The picture's distinct pixels when there are at most `colours`, in order
// of first appearance, each pixel's index written; false when there are more.
bool exact_pixels(const uint8_t* bgra, int64_t pixel_count, int32_t colours, TranslucentPalette& palette,
                  uint8_t* indices)
{
    std::array<uint64_t, EXACT_SLOTS> keys{};   // key + 1 (opaque white is 2^32 - 1); 0 marks a free slot
    std::array<uint8_t, EXACT_SLOTS> positions{};
    int32_t found = 0;
    for (int64_t k = 0; k < pixel_count; ++k) {
        const uint8_t* pixel = bgra + Pixel::BYTES * k;
        const uint64_t key = uint64_t{canonical_key(pixel)} + 1;
        uint32_t slot = (canonical_key(pixel) * CACHE_MIX) >> 22;   // the top 10 bits
        while (keys[slot] != 0 && keys[slot] != key) slot = (slot + 1) & (EXACT_SLOTS - 1);
        if (keys[slot] != key) {
            if (found == colours) return false;
            keys[slot] = key;
            positions[slot] = static_cast<uint8_t>(found);
            uint8_t* entry = palette.rgba.data() + 4 * found;
            const bool visible = pixel[Pixel::ALPHA] != 0;
            entry[0] = visible ? pixel[Pixel::RED] : 0;
            entry[1] = visible ? pixel[Pixel::GREEN] : 0;
            entry[2] = visible ? pixel[Pixel::BLUE] : 0;
            entry[3] = pixel[Pixel::ALPHA];
            ++found;
        }
        indices[k] = positions[slot];
    }
    palette.entries = found;
    return true;
}

// Puts the palette in the documented order and rewrites every index.
void order_entries(TranslucentPalette& palette, uint8_t* indices, int64_t pixel_count)
{
    std::array<int32_t, MAX_COLOURS> order{};
    for (int32_t i = 0; i < palette.entries; ++i) order[static_cast<std::size_t>(i)] = i;
    const uint8_t* rgba = palette.rgba.data();
    auto sort_key = [rgba](int32_t i) {
        const uint8_t* e = rgba + 4 * i;
        return std::pair<int32_t, int32_t>{e[3], e[0] + e[1] + e[2]};
    };
    std::stable_sort(order.begin(), order.begin() + palette.entries,
                     [&](int32_t p, int32_t q) { return sort_key(p) < sort_key(q); });
    std::array<uint8_t, 4 * MAX_COLOURS> sorted{};
    std::array<uint8_t, MAX_COLOURS> remap{};
    palette.translucent = 0;
    for (int32_t j = 0; j < palette.entries; ++j) {
        const int32_t i = order[static_cast<std::size_t>(j)];
        std::copy_n(rgba + 4 * i, 4, sorted.data() + 4 * j);
        remap[static_cast<std::size_t>(i)] = static_cast<uint8_t>(j);
        if (sorted[static_cast<std::size_t>(4 * j + 3)] < BYTE_MAX) palette.translucent = j + 1;
    }
    palette.rgba = sorted;
    for (int64_t k = 0; k < pixel_count; ++k) indices[k] = remap[indices[k]];
}

}  // namespace

bool has_translucency(const uint8_t* bgra, int64_t pixel_count)
{
    uint8_t all = Pixel::OPAQUE;
    for (int64_t k = 0; k < pixel_count; ++k) all &= bgra[Pixel::BYTES * k + Pixel::ALPHA];
    return all != Pixel::OPAQUE;
}

void drop_alpha(uint8_t* bgra, int64_t pixel_count)
{
    for (int64_t k = 0; k < pixel_count; ++k) {
        const uint8_t* from = bgra + Pixel::BYTES * k;
        uint8_t* to = bgra + WORKING_PIXEL_BYTES * k;
        to[WorkingPixel::BLUE] = from[Pixel::BLUE];
        to[WorkingPixel::GREEN] = from[Pixel::GREEN];
        to[WorkingPixel::RED] = from[Pixel::RED];
    }
}

void quantize_translucent(const uint8_t* bgra, int32_t width, int32_t height, int32_t colours,
                          int32_t sampling_factor, int32_t threads, int32_t dither, TranslucentPalette& palette,
                          uint8_t* indices)
{
    const int64_t pixel_count = int64_t{width} * height;
    palette = TranslucentPalette{};
    if (!exact_pixels(bgra, pixel_count, colours, palette, indices)) {
        int64_t visible = 0;
        for (int64_t k = 0; k < pixel_count; ++k) visible += bgra[Pixel::BYTES * k + Pixel::ALPHA] != 0 ? 1 : 0;
        Entries entries;
        entries.count = colours;
        int32_t first_learnt = 0;
        if (visible < pixel_count) {
            entries.transparent = 0;
            entries.points[0] = Point{0, 0, 0, 0};
            first_learnt = 1;
        }
        const Walk walk(bgra, pixel_count, visible, sampling_factor);
        if (colours > first_learnt) {
            learn_chain(walk, colours - first_learnt, sampling_factor, entries, first_learnt);
            entries.settle();
            for (int32_t pass = 0; pass < REFINE_PASSES; ++pass) refine(walk, entries);
        }
        for (int32_t i = 0; i < entries.count; ++i) {
            entries.points[static_cast<std::size_t>(i)] = [&] {
                // Searched as the palette will show it.
                const auto shown = straight_of(entries.points[static_cast<std::size_t>(i)]);
                std::copy(shown.begin(), shown.end(), palette.rgba.data() + 4 * i);
                const std::array<uint8_t, 4> bgra_shown{shown[2], shown[1], shown[0], shown[3]};
                return point_of(bgra_shown.data());
            }();
        }
        palette.entries = entries.count;
        entries.settle();
        if (dither > 0) {
            dither_pixels(bgra, width, height, entries, dither, indices);
        } else {
            map_pixels(bgra, width, height, entries, threads, indices);
        }
    }
    order_entries(palette, indices, pixel_count);
}
