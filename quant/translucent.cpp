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
#include "learning.hpp"

namespace {

using Pixel = TranslucentPixel;

constexpr int32_t CHANNELS = 4;                    // premultiplied blue, green, red, then alpha
constexpr int32_t ALPHA_CHANNEL = 3;
using learning::VALUE_SHIFT;
constexpr int32_t FREQUENCY_DECAY_SHIFT = 10;      // frequency shrinks by 1/1024 a visit
constexpr int32_t BETA = learning::FREQUENCY_ONE >> 10;   // a winner's frequency gain: 1/1024
constexpr int32_t GAMMA_SHIFT = 10;                // bias is 1024 x (1/n - frequency)
constexpr int32_t BIAS_SHIFT = 11;                 // bias (16 + 10 bits) to city-block distance (4 bits, six terms)
constexpr int32_t MOVE_SHIFT = 18;                 // rate (10 bits) x falloff (8 bits)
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

using Point = TranslucentKind::Colour;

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

// The translucent chain: a column of 32-bit values a channel, searched in
// the city-block form of the composite distance.
class TranslucentChain {
public:
    // An opaque grey ramp: most of a picture's pixels are opaque, and the
    // translucent ones pull their entries down from it.
    explicit TranslucentChain(int32_t count)
        : kernels_(best_kernels()), count_(count), value_(std::make_unique<std::array<Column, CHANNELS>>()),
          frequency_(std::make_unique<Column>()), bias_(std::make_unique<Column>())
    {
        std::array<Column, CHANNELS>& value = *value_;
        for (int32_t i = 0; i < count; ++i) {
            const auto k = static_cast<std::size_t>(i);
            value[0][k] = value[1][k] = value[2][k] = learning::ramp_value(i, count);
            value[ALPHA_CHANNEL][k] = BYTE_MAX << VALUE_SHIFT;
            (*frequency_)[k] = learning::FREQUENCY_ONE / count;
            (*bias_)[k] = 0;
        }
    }

    void set_falloff(const learning::Falloff& falloff)
    {
        line_.fill(0);
        for (std::size_t d = 0; d < falloff.size(); ++d) line_[LINE_CENTRE + d] = line_[LINE_CENTRE - d] = falloff[d];
    }

    void visit(const uint8_t* pixel, int32_t rad)
    {
        const Point point = TranslucentKind::colour_of(pixel);
        const Point target{point[0] << VALUE_SHIFT, point[1] << VALUE_SHIFT, point[2] << VALUE_SHIFT,
                           point[3] << VALUE_SHIFT};
        const ScanKeys keys = kernels_.scan(*value_, *frequency_, *bias_, static_cast<std::size_t>(count_), target);
        const auto best_position = static_cast<std::size_t>(keys.best & (POSITION_SCALE - 1));
        // Floor division: a biased distance may be negative.
        const int32_t winner = keys.best_biased - (keys.best_biased >> POSITION_BITS) * POSITION_SCALE;
        (*frequency_)[best_position] += BETA;
        (*bias_)[best_position] -= BETA << GAMMA_SHIFT;
        const int32_t low = std::max(0, winner - std::max(rad - 1, 0));
        const int32_t high = std::min(count_ - 1, winner + std::max(rad - 1, 0));
        kernels_.move(*value_, line_, winner, low, high, target);
    }

    // The entries in byte units; an entry never shows more colour than its
    // alpha lets through.
    void extract(Point* points) const
    {
        for (int32_t i = 0; i < count_; ++i) {
            Point& to = points[i];
            for (int32_t c = 0; c < CHANNELS; ++c)
                to[c] = std::clamp(((*value_)[c][static_cast<std::size_t>(i)] + (1 << (VALUE_SHIFT - 1))) >> VALUE_SHIFT,
                                   0, BYTE_MAX);
            to[ALPHA_CHANNEL] = std::max({to[0], to[1], to[2], to[ALPHA_CHANNEL]});
        }
    }

private:
    Kernels kernels_;
    int32_t count_;
    std::unique_ptr<std::array<Column, CHANNELS>> value_;
    std::unique_ptr<Column> frequency_;
    std::unique_ptr<Column> bias_;
    Line line_{};
};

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
                               int32_t sample_factor, int32_t refine, int32_t threads,
                               const std::function<bool()>& go_on, TranslucentPalette& palette, uint8_t* indices,
                               const SampleColours<TranslucentKind>* sample)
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
        learning::Walk<TranslucentKind> walk(bgra, pixel_count, visible, sample_factor, MIN_SAMPLES, MAX_LAPS);
        TranslucentChain learner(learnt);
        LearningTrace trace;
        learning::learn_chain(learner, walk, learnt, trace);
        Point* chain = points.data() + first_learnt;
        learner.extract(chain);
        // Asked for, the passes look at as many pixels as an opaque
        // picture's; by default, at the pixels the learning visits, as its
        // time goes with theirs.
        const int64_t samples =
            refine > 0 ? REFINE_SAMPLES : std::max(pixel_count / sample_factor, std::min(pixel_count, DEFAULT_REFINE_SAMPLES));
        if (refine > 0 && sample != nullptr) {
            refine_entries<TranslucentKind>(*sample, refine, chain, learnt, threads, go_on);
        } else {
            refine_entries<TranslucentKind>(bgra, pixel_count, refine > 0 ? refine : DEFAULT_PASSES, chain, learnt,
                                            samples, threads, go_on);
        }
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
