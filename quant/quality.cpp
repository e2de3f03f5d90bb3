// The quality scale and the merge estimate (quality.hpp).
#include "quality.hpp"

#include <algorithm>
#include <functional>
#include <memory>

#include "engine.hpp"
#include "kinds.hpp"

namespace {

constexpr double PEAK_SQUARED = 255.0 * 255.0;
constexpr double LN_10 = 2.302585092994045684;
// Enough for the largest argument MSE_LIMITS passes, 44.75 dB or about 10.3: the last term added,
// x^59 / 59!, is then near 4e-21 against a sum near 30000, far below what a double resolves.
constexpr int32_t SERIES_TERMS = 60;

// Sums the Taylor series of e^x, each term made from the one before by multiplying with x / n, so
// neither powers nor factorials are formed. Being constexpr, it lets the compiler fill MSE_LIMITS
// without a library exponential. The arguments used are positive, so no terms cancel.
constexpr double exp_series(double x)
{
    double term = 1.0;
    double sum = 1.0;
    for (int32_t n = 1; n < SERIES_TERMS; ++n) {
        term *= x / n;
        sum += term;
    }
    return sum;
}

// The most mean squared error per channel each quality 0 ... 99 allows:
// 255^2 x 10^-(PSNR / 10) at PSNR = 20 + q / 4.
constexpr std::array<double, QUALITY_MAX> MSE_LIMITS = [] {
    std::array<double, QUALITY_MAX> limits{};
    for (int32_t q = 0; q < QUALITY_MAX; ++q) {
        // For q = 40 this is 20 + 40 / 4 = 30 dB, and the limit is 65025 / 10^3 = 65.025; q = 0
        // gives 650.25. The limits fall as q rises, which the search in quality_of relies on.
        const double decibels = QUALITY_FLOOR_DB + static_cast<double>(q) / QUALITY_STEPS_PER_DB;
        limits[static_cast<std::size_t>(q)] = PEAK_SQUARED / exp_series(decibels / 10.0 * LN_10);
    }
    return limits;
}();

// The closest entry of colours already searched: a picture repeats its
// colours, and the search is the measure's cost.
constexpr int32_t CACHE_BITS = 14;
constexpr uint32_t CACHE_MIX = 0x2c9277b5;   // odd: spreads nearby colours over the slots

// One slot a hash value, the newest colour replacing the older one. The full key is kept beside
// the index, so two colours that share a slot are never mistaken for each other.
struct MeasureCache {
    std::array<uint32_t, 1 << CACHE_BITS> colour;
    std::array<uint8_t, 1 << CACHE_BITS> index;
};

// Adds `weight` pixels of `colour`, served by entry `at`, to a fit.
template <typename Kind>
void add_to_fit(PaletteFit& fit, const typename Kind::Colour* points, int32_t at, const typename Kind::Colour& colour,
                int64_t weight)
{
    const auto entry = static_cast<std::size_t>(at);
    // Kept in integers, so the totals do not depend on the order in which the colours are added.
    fit.error += weight * Kind::distance(points[at], colour);
    fit.pixels += weight;
    fit.count[entry] += weight;
    // Channels past the colour's size stay 0 from the fit's reset, so estimate_errors can read
    // four for either kind.
    for (std::size_t c = 0; c < colour.size(); ++c) fit.sum[entry][c] += weight * colour[c];
}

// Finds each sampled pixel's closest entry, from the cache or by a search, and adds it to the fit
// with weight 1. A cached index stands in for a search begun from another guess, so nearest must
// give the same entry whatever the guess.
template <typename Kind>
void measure(const uint8_t* pixels, int64_t pixel_count, const typename Kind::Colour* points, int32_t entries,
             int32_t channels, PaletteFit& fit)
{
    // Clears counts and sums left from an earlier palette, as add_to_fit only adds.
    fit = PaletteFit{};
    fit.channels = channels;
    auto table = std::make_unique<typename Kind::Table>();
    table->build(points, entries);
    auto cache = std::make_unique<MeasureCache>();
    // Marks every slot empty: a zeroed slot would look like a stored colour whose key is 0.
    cache->colour.fill(Kind::NO_KEY);
    int32_t guess = -1;
    visit_refine_sample<Kind>(pixels, pixel_count, [&](const typename Kind::Colour& colour) {
        const uint32_t key = Kind::pack(colour);
        // The product wraps at 32 bits and the shift by 18 keeps its top 14, so the slot lies in 0
        // ... 16383.
        const uint32_t slot = (key * CACHE_MIX) >> (32 - CACHE_BITS);
        if (cache->colour[slot] == key) {
            guess = cache->index[slot];
        } else {
            // The previous pixel's entry is handed on as the starting guess, also when it came
            // from the cache; -1 means there is none yet.
            guess = table->nearest(colour, guess);
            cache->colour[slot] = key;
            cache->index[slot] = static_cast<uint8_t>(guess);
        }
        add_to_fit<Kind>(fit, points, guess, colour, 1);
    });
    fit.quality = quality_of(static_cast<double>(fit.error), fit.pixels, channels);
}

// The same on the sample's distinct colours: each searched once.
template <typename Kind>
void measure(const SampleColours<Kind>& colours, const typename Kind::Colour* points, int32_t entries,
             int32_t channels, PaletteFit& fit)
{
    fit = PaletteFit{};
    fit.channels = channels;
    auto table = std::make_unique<typename Kind::Table>();
    table->build(points, entries);
    int32_t guess = -1;
    for (int64_t k = 0; k < colours.size(); ++k) {
        const typename Kind::Colour colour = Kind::unpack(colours.key(k));
        guess = table->nearest(colour, guess);
        add_to_fit<Kind>(fit, points, guess, colour, colours.weight(k));
    }
    fit.quality = quality_of(static_cast<double>(fit.error), fit.pixels, channels);
}

// The kind's distance between two cluster means.
double mean_distance(const std::array<double, 4>& p, const std::array<double, 4>& q, bool translucent)
{
    // Takes the means in red, green, blue order to match the weights. A difference of 2 in red
    // alone gives 3 x 4 = 12.
    if (!translucent) {
        const std::array<double, 3> weights{RED_WEIGHT, GREEN_WEIGHT, BLUE_WEIGHT};
        double d = 0;
        for (std::size_t c = 0; c < 3; ++c) d += weights[c] * (p[c] - q[c]) * (p[c] - q[c]);
        return d;
    }
    const double da = p[TranslucentKind::ALPHA] - q[TranslucentKind::ALPHA];
    double d = 0;
    for (std::size_t c = 0; c < TranslucentKind::ALPHA; ++c) {
        const double dp = p[c] - q[c];
        // The first square is the difference over black, the second over white, where a channel
        // gains 255 - alpha. With dp = 10 and da = 4 they add 100 + 36 = 136.
        d += dp * dp + (dp - da) * (dp - da);
    }
    return d;
}

}  // namespace

int64_t measure_bytes()
{
    return int64_t{sizeof(MeasureCache)} + int64_t{sizeof(TranslucentKind::Table)};
}

double error_limit(int32_t quality, int64_t pixels, int32_t channels)
{
    // Quality 100 has no slot in MSE_LIMITS and allows no error; a negative quality is treated as
    // 0 below.
    if (quality >= QUALITY_MAX) return 0;
    const double samples = static_cast<double>(pixels) * channels;
    return MSE_LIMITS[static_cast<std::size_t>(std::max(quality, 0))] * samples;
}

// Walks down from 99 to the first limit that holds the error, and stops at 0 however large the
// error is. An error of 700000 over 1000 pixels of 10 channels is a mean of 70: above the limit of
// 39, about 68.9, but within that of 38, about 73.0, so the quality is 38.
int32_t quality_of(double error, int64_t pixels, int32_t channels)
{
    if (pixels == 0 || error <= 0) return QUALITY_MAX;
    const double samples = static_cast<double>(pixels) * channels;
    int32_t q = QUALITY_MAX - 1;
    while (q > 0 && error > MSE_LIMITS[static_cast<std::size_t>(q)] * samples) --q;
    return q;
}

namespace {

std::array<TranslucentKind::Colour, MAX_COLOURS> translucent_points(const uint8_t* rgba, int32_t entries)
{
    std::array<TranslucentKind::Colour, MAX_COLOURS> points{};
    for (int32_t i = 0; i < entries; ++i)
        points[static_cast<std::size_t>(i)] = TranslucentKind::point_of_straight(rgba + 4 * i);
    return points;
}

// The weights' sum: an error alike in every channel counts as the plain
// mean squared error does.
constexpr int32_t OPAQUE_CHANNELS = WEIGHT_SUM;
constexpr int32_t TRANSLUCENT_CHANNELS = 6;   // three over black, three over white

}  // namespace

void measure_opaque(const uint8_t* bgr, int64_t pixel_count, const uint8_t* rgb, int32_t entries, PaletteFit& fit)
{
    measure<OpaqueKind>(bgr, pixel_count, opaque_points(rgb, entries).data(), entries, OPAQUE_CHANNELS, fit);
}

void measure_translucent(const uint8_t* bgra, int64_t pixel_count, const uint8_t* rgba, int32_t entries,
                         PaletteFit& fit)
{
    // The temporary array of points lives until the end of this full expression, so the pointer
    // stays valid throughout the measure.
    measure<TranslucentKind>(bgra, pixel_count, translucent_points(rgba, entries).data(), entries,
                             TRANSLUCENT_CHANNELS, fit);
}

void measure_opaque(const SampleColours<OpaqueKind>& colours, const uint8_t* rgb, int32_t entries, PaletteFit& fit)
{
    measure<OpaqueKind>(colours, opaque_points(rgb, entries).data(), entries, OPAQUE_CHANNELS, fit);
}

void measure_translucent(const SampleColours<TranslucentKind>& colours, const uint8_t* rgba, int32_t entries,
                         PaletteFit& fit)
{
    measure<TranslucentKind>(colours, translucent_points(rgba, entries).data(), entries, TRANSLUCENT_CHANNELS, fit);
}

void refine_measured(const SampleColours<OpaqueKind>& colours, int32_t passes, uint8_t* rgb, int32_t entries,
                     int32_t threads, PaletteFit& fit)
{
    fit = PaletteFit{};
    fit.channels = OPAQUE_CHANNELS;
    refine_palette(colours, passes, rgb, entries, threads, &fit);
    // Worked out last, from the error and pixel totals that refine_palette leaves in the fit.
    fit.quality = quality_of(static_cast<double>(fit.error), fit.pixels, fit.channels);
}

namespace {

// Merges a palette's clusters two by two, the pair whose merge adds least
// error first (Ward's rule), until `left` remain. `Cluster` has `alive`,
// `partner` (its cheapest other) and `cost` (that merge's price);
// cost(a, b) prices a merge, take(a, b) merges b into a, and
// merged(a's position, b's, clusters left, price) hears of each merge. Of equal prices the
// first cluster found wins, so the order of merges is fixed.
template <typename Cluster, typename Cost, typename Take, typename Merged>
void merge_cheapest(std::array<Cluster, MAX_COLOURS>& clusters, int32_t entries, int32_t left, Cost cost, Take take,
                    Merged merged)
{
    auto find_partner = [&](int32_t i) {
        Cluster& a = clusters[static_cast<std::size_t>(i)];
        a.partner = -1;
        for (int32_t j = 0; j < entries; ++j) {
            const Cluster& b = clusters[static_cast<std::size_t>(j)];
            if (j == i || !b.alive) continue;
            const auto price = cost(a, b);
            if (a.partner < 0 || price < a.cost) {
                a.partner = j;
                a.cost = price;
            }
        }
    };
    int32_t alive = 0;
    for (int32_t i = 0; i < entries; ++i) {
        if (!clusters[static_cast<std::size_t>(i)].alive) continue;
        find_partner(i);
        ++alive;
    }
    for (; alive > std::max(left, 1); --alive) {
        int32_t cheapest = -1;
        for (int32_t i = 0; i < entries; ++i) {
            const Cluster& k = clusters[static_cast<std::size_t>(i)];
            if (k.alive && (cheapest < 0 || k.cost < clusters[static_cast<std::size_t>(cheapest)].cost)) cheapest = i;
        }
        Cluster& a = clusters[static_cast<std::size_t>(cheapest)];
        const int32_t gone = a.partner;
        Cluster& b = clusters[static_cast<std::size_t>(gone)];
        const auto price = a.cost;
        take(a, b);
        b.alive = false;
        merged(cheapest, gone, alive - 1, price);
        for (int32_t i = 0; i < entries; ++i) {
            Cluster& k = clusters[static_cast<std::size_t>(i)];
            if (!k.alive) continue;
            if (i == cheapest || k.partner == cheapest || k.partner == gone) {
                find_partner(i);
            } else if (const auto c = cost(k, a); c < k.cost) {
                k.partner = cheapest;
                k.cost = c;
            }
        }
    }
}

}  // namespace

void estimate_errors(const PaletteFit& fit, int32_t entries, bool translucent,
                     std::array<double, MAX_COLOURS + 1>& errors)
{
    struct Cluster {
        double count = 0;
        std::array<double, 4> mean{};
        bool alive = false;
        int32_t partner = -1;   // the cheapest other cluster to merge with
        double cost = 0;        // and what that merge adds to the error
    };
    std::array<Cluster, MAX_COLOURS> clusters{};
    for (int32_t i = 0; i < entries; ++i) {
        Cluster& k = clusters[static_cast<std::size_t>(i)];
        k.alive = true;
        k.count = static_cast<double>(fit.count[static_cast<std::size_t>(i)]);
        for (std::size_t c = 0; c < 4; ++c)
            k.mean[c] = k.count > 0 ? static_cast<double>(fit.sum[static_cast<std::size_t>(i)][c]) / k.count : 0;
    }
    errors.fill(0);
    double error = static_cast<double>(fit.error);
    errors[static_cast<std::size_t>(entries)] = error;
    merge_cheapest(
        clusters, entries, 1,
        [&](const Cluster& a, const Cluster& b) {
            const double total = a.count + b.count;
            return total == 0 ? 0.0 : a.count * b.count / total * mean_distance(a.mean, b.mean, translucent);
        },
        [](Cluster& a, const Cluster& b) {
            const double total = a.count + b.count;
            if (total > 0) {
                for (std::size_t c = 0; c < 4; ++c) a.mean[c] = (a.mean[c] * a.count + b.mean[c] * b.count) / total;
            }
            a.count = total;
        },
        [&](int32_t, int32_t, int32_t left, double price) {
            error += price;
            errors[static_cast<std::size_t>(left)] = error;
        });
}

namespace {

// A palette's clusters as merging sees them: their sampled pixels and the
// sums of their colours, alive while they serve pixels.
struct MergedCluster {
    int64_t pixels = 0;
    std::array<int64_t, 3> sum{};
    std::array<int32_t, 3> mean{};   // rounded
    bool alive = false;
    int32_t partner = -1;
    int64_t cost = 0;
    void settle()
    {
        for (std::size_t c = 0; c < 3; ++c) mean[c] = static_cast<int32_t>((sum[c] + pixels / 2) / pixels);
    }
    void take(const MergedCluster& other)
    {
        pixels += other.pixels;
        for (std::size_t c = 0; c < 3; ++c) sum[c] += other.sum[c];
        settle();
    }
};

// The fit's clusters; an entry that serves no sampled pixel takes no part.
int32_t fit_clusters(const PaletteFit& fit, int32_t entries, std::array<MergedCluster, MAX_COLOURS>& clusters)
{
    int32_t alive = 0;
    for (int32_t i = 0; i < entries; ++i) {
        MergedCluster& k = clusters[static_cast<std::size_t>(i)];
        k = MergedCluster{};
        k.pixels = fit.count[static_cast<std::size_t>(i)];
        k.alive = k.pixels > 0;
        if (!k.alive) continue;
        for (std::size_t c = 0; c < 3; ++c) k.sum[c] = fit.sum[static_cast<std::size_t>(i)][c];
        k.settle();
        ++alive;
    }
    return alive;
}

}  // namespace

void merge_order(const PaletteFit& fit, int32_t entries, MergeOrder& order)
{
    std::array<MergedCluster, MAX_COLOURS> clusters{};
    fit_clusters(fit, entries, clusters);
    order.merges = 0;
    // A price fits 64 bits: the two counts' product is at most a quarter of
    // the sample's size squared (2^34), the distance below 2^20.
    static_assert(REFINE_SAMPLES <= (int64_t{1} << 18) && WEIGHT_SUM * 255 * 255 < (1 << 20));
    merge_cheapest(
        clusters, entries, 1,
        [](const MergedCluster& a, const MergedCluster& b) {
            const int32_t d = weighted_distance(a.mean[0] - b.mean[0], a.mean[1] - b.mean[1], a.mean[2] - b.mean[2]);
            return a.pixels * b.pixels * d / (a.pixels + b.pixels);
        },
        [](MergedCluster& a, const MergedCluster& b) { a.take(b); },
        [&](int32_t into, int32_t gone, int32_t, int64_t) {
            order.steps[static_cast<std::size_t>(order.merges++)] = {static_cast<uint8_t>(into), static_cast<uint8_t>(gone)};
        });
}

int32_t merged_palette(const uint8_t* palette, const PaletteFit& fit, int32_t entries, const MergeOrder& order,
                       int32_t count, uint8_t* rgb)
{
    std::array<MergedCluster, MAX_COLOURS> clusters{};
    int32_t alive = fit_clusters(fit, entries, clusters);
    for (int32_t m = 0; m < order.merges && alive > count; ++m, --alive) {
        const std::array<uint8_t, 2>& step = order.steps[static_cast<std::size_t>(m)];
        clusters[step[0]].take(clusters[step[1]]);
        clusters[step[1]].alive = false;
    }
    int32_t kept = 0;
    for (int32_t i = 0; i < entries; ++i) {
        const MergedCluster& k = clusters[static_cast<std::size_t>(i)];
        if (!k.alive) continue;
        for (std::size_t c = 0; c < 3; ++c) rgb[3 * kept + static_cast<int32_t>(c)] = static_cast<uint8_t>(k.mean[c]);
        ++kept;
    }
    // Fewer clusters than asked for: the entries that served no sampled
    // pixel fill up the count as they are.
    for (int32_t i = 0; i < entries && kept < count; ++i) {
        if (fit.count[static_cast<std::size_t>(i)] > 0) continue;
        std::copy_n(palette + 3 * i, 3, rgb + 3 * kept);
        ++kept;
    }
    return kept;
}
