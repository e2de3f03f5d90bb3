// The palette of a translucent picture: the four-channel learning, then the
// refinement and the order shared with opaque pictures (translucent.hpp).
#include "translucent.hpp"

#include <algorithm>
#include <cstdlib>
#include <memory>

#include "kernel_choice.hpp"
#include "kinds.hpp"
#include "quant_internal.hpp"
#include "engine.hpp"

namespace {

using Pixel = TranslucentPixel;

constexpr int32_t CHANNELS = 4;                    // premultiplied blue, green, red, then alpha
constexpr int32_t ALPHA_CHANNEL = 3;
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
// The fewest samples a learning run takes, from a small picture too: the
// entries need that many visits to settle.
constexpr int64_t MIN_SAMPLES = 1 << 12;
constexpr int64_t MAX_LAPS = 4;                    // ... but no pixel more often than this
constexpr int32_t DEFAULT_PASSES = 3;              // refinement passes when none are asked for
constexpr int64_t DEFAULT_REFINE_SAMPLES = 1 << 14;   // ... on at least this many pixels, or all
// Pixel steps of the learning walk: a prime that does not divide the count.
constexpr std::array<int32_t, 4> WALK_PRIMES = {499, 491, 487, 503};

using Point = TranslucentKind::Colour;

// The visible pixels of the walk, one in `sample_factor` (every one when
// there are fewer visible pixels than that), in walk order.
class Walk {
public:
    Walk(const uint8_t* bgra, int64_t pixel_count, int64_t visible, int32_t sample_factor)
        : bgra_(bgra), pixel_count_(pixel_count)
    {
        const int32_t step = visible < sample_factor ? 1 : sample_factor;
        samples_ = std::max(visible / step, std::min(MIN_SAMPLES, MAX_LAPS * visible));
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
            visit(TranslucentKind::colour_of(pixel));
            ++seen;
        }
    }

private:
    const uint8_t* bgra_;
    int64_t pixel_count_;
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

// The falloff by signed offset from the winner: line[MAX_COLOURS - 1 + d]
// for d in -(MAX_COLOURS - 1) ... MAX_COLOURS - 1, so that a move runs
// over consecutive entries with consecutive weights.
using Line = std::array<int32_t, 2 * MAX_COLOURS - 1>;
constexpr int32_t LINE_CENTRE = MAX_COLOURS - 1;

// Moves entries low ... high towards the target, each by its falloff from
// the winner. A weight is at most 2^18 (rate x falloff) and a difference
// below 2^12 (values in 4-fraction-bit bytes), so the product fits 32 bits;
// the division rounds towards zero either way.
[[gnu::always_inline]] inline void move_body(std::array<Column, CHANNELS>& value, const Line& line, int32_t winner,
                                             int32_t low, int32_t high, const Point& target)
{
    const int32_t* weights = line.data() + (LINE_CENTRE - winner);
    for (int32_t c = 0; c < CHANNELS; ++c) {
        int32_t* v = value[static_cast<std::size_t>(c)].data();
        const int32_t t = target[static_cast<std::size_t>(c)];
        for (int32_t j = low; j <= high; ++j) v[j] += (weights[j] * (t - v[j])) / (1 << MOVE_SHIFT);
    }
}

void move_baseline(std::array<Column, CHANNELS>& value, const Line& line, int32_t winner, int32_t low, int32_t high,
                   const Point& target)
{
    move_body(value, line, winner, low, high, target);
}

#ifdef COLORNET_X86_KERNELS
[[gnu::target("avx2")]] void move_avx2(std::array<Column, CHANNELS>& value, const Line& line, int32_t winner,
                                       int32_t low, int32_t high, const Point& target)
{
    move_body(value, line, winner, low, high, target);
}
#endif

using MoveFunction = void (*)(std::array<Column, CHANNELS>&, const Line&, int32_t, int32_t, int32_t, const Point&);

struct Kernels {
    ScanFunction scan;
    MoveFunction move;
};

Kernels best_kernels()
{
#ifdef COLORNET_X86_KERNELS
    if (static_cast<int>(best_kernel()) >= static_cast<int>(Kernel::Avx2)) return {scan_avx2, move_avx2};
#endif
    return {scan_baseline, move_baseline};
}

// The self-organising chain of `count` entries, learnt on the walk's
// samples; writes the entries (byte units) to `points`.
void learn_chain(const Walk& walk, int32_t count, int32_t sample_factor, Point* points)
{
    // Channel by channel, so that the pass over every entry a sample makes
    // runs many entries at a time; integer arithmetic gives the same result
    // however many at a time.
    const Kernels kernels = best_kernels();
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
    const int32_t rate_decrement = MIN_RATE_DECREMENT + (sample_factor - 1) / 3;
    const int64_t decay_interval = std::max<int64_t>(1, samples / DECAYS);
    int32_t rate = RATE_ONE;
    int32_t radius = (count / 8) << RADIUS_SHIFT;
    Line line{};
    auto fill_weights = [&](int32_t rad) {
        const int32_t rad_squared = std::max(rad * rad, 1);
        for (int32_t d = 0; d < MAX_COLOURS; ++d) {
            const int32_t w = d == 0 ? rate * WEIGHT_SCALE
                                     : (d < rad ? rate * (((rad_squared - d * d) * WEIGHT_SCALE) / rad_squared) : 0);
            line[static_cast<std::size_t>(LINE_CENTRE + d)] = line[static_cast<std::size_t>(LINE_CENTRE - d)] = w;
        }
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
        const ScanKeys keys = kernels.scan(value, *frequency, *bias, n, target);
        const int32_t best_key = keys.best;
        const int32_t best_biased_key = keys.best_biased;
        const auto best_position = static_cast<std::size_t>(best_key & (POSITION_SCALE - 1));
        // Floor division: a biased distance may be negative.
        const int32_t best_biased_position = best_biased_key - (best_biased_key >> POSITION_BITS) * POSITION_SCALE;
        (*frequency)[best_position] += BETA;
        (*bias)[best_position] -= BETA << GAMMA_SHIFT;

        const int32_t low = std::max(0, best_biased_position - std::max(rad - 1, 0));
        const int32_t high = std::min(count - 1, best_biased_position + std::max(rad - 1, 0));
        kernels.move(value, line, best_biased_position, low, high, target);

        if (--until_decay == 0) {
            until_decay = decay_interval;
            rate -= rate / rate_decrement;
            radius -= radius / RADIUS_DECAY;
            rad = rad_of(radius);
            fill_weights(rad);
        }
    }, samples);

    for (int32_t i = 0; i < count; ++i) {
        Point& to = points[i];
        for (int32_t c = 0; c < CHANNELS; ++c)
            to[c] = std::clamp((value[c][static_cast<std::size_t>(i)] + (1 << (VALUE_SHIFT - 1))) >> VALUE_SHIFT, 0,
                               BYTE_MAX);
        to[ALPHA_CHANNEL] = std::max({to[0], to[1], to[2], to[ALPHA_CHANNEL]});
    }
}

// Puts the palette in its final order, notes how many entries are
// translucent and, when `indices` is given, rewrites every index.
void order_translucent(TranslucentPalette& palette, uint8_t* indices, int64_t pixel_count)
{
    std::array<uint8_t, MAX_COLOURS> remap{};
    order_entries(palette.rgba.data(), palette.entries, remap.data());
    palette.translucent = 0;
    for (int32_t j = 0; j < palette.entries; ++j) {
        if (palette.rgba[static_cast<std::size_t>(4 * j + 3)] < BYTE_MAX) palette.translucent = j + 1;
    }
    if (indices == nullptr) return;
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

bool learn_translucent_palette(const uint8_t* bgra, int32_t width, int32_t height, int32_t colours,
                               int32_t sample_factor, int32_t refine, const std::function<bool()>& go_on,
                               TranslucentPalette& palette, uint8_t* indices)
{
    const int64_t pixel_count = int64_t{width} * height;
    palette = TranslucentPalette{};
    // Counted first without touching `indices`: a caller may hold the
    // indices of an earlier call there (a quality search tries several
    // counts), and a picture with more colours than asked for leaves them.
    palette.entries = exact_entries<TranslucentKind>(bgra, pixel_count, colours, palette.rgba.data(), nullptr);
    if (palette.entries > 0) {
        exact_entries<TranslucentKind>(bgra, pixel_count, colours, palette.rgba.data(), indices);
        order_translucent(palette, indices, pixel_count);
        return true;
    }
    int64_t visible = 0;
    bool any_opaque = false;
    for (int64_t k = 0; k < pixel_count; ++k) {
        const uint8_t alpha = bgra[Pixel::BYTES * k + Pixel::ALPHA];
        visible += alpha != 0 ? 1 : 0;
        any_opaque = any_opaque || alpha == Pixel::OPAQUE;
    }
    // Every fully transparent pixel goes to one reserved entry, (0, 0, 0, 0),
    // that takes no part in the learning; the others are learnt.
    std::array<Point, MAX_COLOURS> points{};
    const int32_t first_learnt = visible < pixel_count ? 1 : 0;
    const int32_t learnt = colours - first_learnt;
    if (learnt > 0) {
        const Walk walk(bgra, pixel_count, visible, sample_factor);
        Point* chain = points.data() + first_learnt;
        learn_chain(walk, learnt, sample_factor, chain);
        // Asked for, the passes look at as many pixels as an opaque
        // picture's; by default, at the pixels the learning visits, as its
        // time goes with theirs.
        const int64_t samples =
            refine > 0 ? REFINE_SAMPLES : std::max(pixel_count / sample_factor, std::min(pixel_count, DEFAULT_REFINE_SAMPLES));
        refine_entries<TranslucentKind>(bgra, pixel_count, refine > 0 ? refine : DEFAULT_PASSES, chain, learnt,
                                        samples, go_on);
        // A picture with opaque pixels keeps an opaque entry for them, even
        // when the sample met none: the most opaque entry becomes opaque.
        if (any_opaque && std::none_of(chain, chain + learnt, [](const Point& p) { return p[ALPHA_CHANNEL] == BYTE_MAX; })) {
            Point& most = *std::max_element(chain, chain + learnt, [](const Point& p, const Point& q) {
                return p[ALPHA_CHANNEL] < q[ALPHA_CHANNEL];
            });
            for (int32_t c = 0; c < ALPHA_CHANNEL; ++c)
                most[c] = most[ALPHA_CHANNEL] == 0 ? 0 : std::min(BYTE_MAX, (most[c] * BYTE_MAX + most[ALPHA_CHANNEL] / 2) / most[ALPHA_CHANNEL]);
            most[ALPHA_CHANNEL] = BYTE_MAX;
        }
    }
    for (int32_t i = 0; i < colours; ++i) {
        const auto shown = TranslucentKind::straight_of(points[static_cast<std::size_t>(i)]);
        std::copy(shown.begin(), shown.end(), palette.rgba.data() + 4 * i);
    }
    palette.entries = colours;
    order_translucent(palette, nullptr, pixel_count);
    return false;
}
