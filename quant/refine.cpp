// Palette refinement: a trained palette is moved, pass by pass, to the
// rounded mean of the pixels closest to each entry (a k-means step, in the
// pixel kind's own distance: quant/kinds.hpp), entries that serve no pixel
// or share a colour with an earlier one are placed again at the pixels
// served worst, and between passes the entries that matter least move to
// split the clusters that err most. Everything is integer arithmetic over a
// fixed sample in a fixed order, so the palette is the same on every CPU,
// in every build and at every thread count.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <system_error>
#include <thread>
#include <type_traits>
#include <vector>

#include "kinds.hpp"
#include "quant.hpp"
#include "quant_internal.hpp"
#include "common/big_memory.hpp"
#include "engine.hpp"
#include "quality.hpp"
#include "vector_lanes.hpp"

namespace {

// Pixels a pass looks at, at most (callers may ask for fewer). Larger
// pictures are sampled with one pixel in every `stride`, jittered inside its
// stride so that columns do not alias with the width; the last mapping
// still covers every pixel.
constexpr int64_t SAMPLE_JITTER = 7919;   // a prime: spreads the pick inside each stride
constexpr uint32_t HASH_MIX = 0x2c9277b5;   // odd: spreads nearby colours over the slots
constexpr int32_t SPLIT_SHARE = 8;   // at most one entry in 8 moves in a pass
constexpr int64_t SPLIT_GAIN = 4;    // a split wins about a quarter of a cluster's error
// The fewest distinct colours a helper thread takes on: below, starting it
// costs about what it saves.
constexpr int64_t MIN_SHARE = 1 << 13;

// The colour of the search table's slots past its entries: farther from
// every colour than any entry, and small enough that a slot's distance,
// shifted to make room for a palette position, still fits 31 bits.
constexpr int32_t FAR = 600;
static_assert(WEIGHT_SUM * (FAR - 255) * (FAR - 255) > WEIGHT_SUM * 255 * 255 &&
              WEIGHT_SUM * FAR * FAR < (INT32_MAX >> 8));
constexpr int32_t PORTABLE_WIDE_LANES = 4;   // 32-bit lanes of one 128-bit register

// The closest of the sorted entries from ... to - 1, N at a step: each
// distance shifted left by 8 with the palette position below it, so that
// the least key is the least distance and, of equally close entries, the
// lowest position. Steps read past `to` (every slot exists, those past
// the entries far away); entries outside the range only ever compete, so
// the answer stays that of the range.
template <int N>
[[gnu::always_inline]] inline int32_t closest_of(const NearestTable& t, int32_t r, int32_t g, int32_t b, int32_t from,
                                                 int32_t to)
{
    using Wide = typename Lanes<N>::Wide;
    static_assert(N <= NEAREST_PAD);
    const Wide target_r = Wide{} + r;
    const Wide target_g = Wide{} + g;
    const Wide target_b = Wide{} + b;
    const Wide red_weight = Wide{} + RED_WEIGHT;
    const Wide green_weight = Wide{} + GREEN_WEIGHT;
    const Wide blue_weight = Wide{} + BLUE_WEIGHT;
    Wide least = Wide{} + INT32_MAX;
    for (int32_t p = from; p < to; p += N) {
        const auto at = static_cast<std::size_t>(p);
        Wide red, green, blue, index;
        std::memcpy(&red, &t.red[at], sizeof red);
        std::memcpy(&green, &t.green[at], sizeof green);
        std::memcpy(&blue, &t.blue[at], sizeof blue);
        std::memcpy(&index, &t.index[at], sizeof index);
        const Wide dr = red - target_r;
        const Wide dg = green - target_g;
        const Wide db = blue - target_b;
        const Wide key = ((red_weight * dr * dr + green_weight * dg * dg + blue_weight * db * db) << 8) | index;
        least = key < least ? key : least;
    }
    return least_lane(least) & 0xff;
}

// The green reach of a distance: for the distances d of each run of
// 2^REACH_SHIFT, the least r with GREEN_WEIGHT (r + 1)^2 above the run's
// largest d (at most 255, which reaches every green). Every entry whose
// green is farther than that from a colour's is farther than d from it; a
// reach a little wide for the smaller d of the run only adds entries that
// lose, so the answer is the same. A table instead of a square root: the
// search's slowest step was working the reach out.
constexpr int32_t REACH_SHIFT = 7;
constexpr int32_t MAX_DISTANCE = WEIGHT_SUM * 255 * 255;
constexpr auto GREEN_REACH = [] {
    std::array<uint8_t, (MAX_DISTANCE >> REACH_SHIFT) + 1> reach{};
    int32_t r = 0;
    for (std::size_t run = 0; run < reach.size(); ++run) {
        const int32_t largest = static_cast<int32_t>(((run + 1) << REACH_SHIFT) - 1);
        while (r < 255 && GREEN_WEIGHT * (r + 1) * (r + 1) <= largest) ++r;
        reach[run] = static_cast<uint8_t>(r);
    }
    return reach;
}();

#ifdef COLORNET_X86_KERNELS
constexpr int32_t AVX2_WIDE_LANES = 8;

__attribute__((target("avx2"))) int32_t closest_avx2(const NearestTable& t, int32_t r, int32_t g, int32_t b,
                                                     int32_t from, int32_t to)
{
    return closest_of<AVX2_WIDE_LANES>(t, r, g, b, from, to);
}
#endif

// Each entry's pixels in one pass: their sums and the one it serves worst.
template <typename Kind>
struct EntryTally {
    typename Kind::Sums sums;
    int64_t count = 0;
    int64_t error = 0;   // summed distance
    int32_t worst_distance = -1;
    uint32_t worst_colour = 0;   // Kind::pack of that pixel
};

template <typename Kind>
using Tallies = std::array<EntryTally<Kind>, MAX_COLOURS>;

// The sampled pixels, as refinement visits them; a pixel nobody sees (alpha
// 0) is left out of every pass.
template <typename Kind>
class Sample {
public:
    Sample(const uint8_t* pixels, int64_t pixel_count, int64_t most)
        : pixels_(pixels), pixel_count_(pixel_count), stride_(std::max<int64_t>(1, (pixel_count + most - 1) / most))
    {
    }
    int64_t size() const { return (pixel_count_ + stride_ - 1) / stride_; }
    const uint8_t* operator[](int64_t block) const
    {
        const int64_t k = std::min(pixel_count_ - 1, block * stride_ + (block * SAMPLE_JITTER) % stride_);
        return pixels_ + Kind::PIXEL_BYTES * k;
    }
    // Calls visit(block, colour) for every visible sampled pixel, in order
    // (of blocks from ... to - 1 alone, when given).
    template <typename Visit>
    void each(Visit&& visit) const
    {
        each(0, size(), visit);
    }
    template <typename Visit>
    void each(int64_t from, int64_t to, Visit&& visit) const
    {
        for (int64_t block = from; block < to; ++block) {
            const uint8_t* p = (*this)[block];
            if (Kind::visible(p)) visit(block, Kind::colour_of(p));
        }
    }

private:
    const uint8_t* pixels_;
    int64_t pixel_count_;
    int64_t stride_;
};

// Slots of the table that finds a sample's distinct colours: the power of
// two at least twice the sampled pixels, so that probes stay short.
int64_t hash_slots(int64_t sampled)
{
    int64_t slots = 2;
    while (slots < 2 * sampled) slots *= 2;
    return slots;
}

template <typename Kind>
using Colours = SampleColours<Kind>;

// Adds one pass's assignment of the sample's colours from ... to - 1 to
// `tally`. `assigned` holds each colour's entry of the pass before
// (`first`: none yet), the search's first guess, and gets this pass's:
// entries move little from pass to pass, and a close guess cuts the search
// short (the answer is the same whatever the guess).
template <typename Kind>
void tally_share(const Colours<Kind>& colours, int64_t from, int64_t to, const typename Kind::Table& table,
                 const typename Kind::Colour* palette, uint8_t* assigned, bool first, Tallies<Kind>& tally)
{
    int32_t i = -1;   // the entry found last: the first pass's guess
    for (int64_t k = from; k < to; ++k) {
        const uint32_t key = colours.key(k);
        const typename Kind::Colour colour = Kind::unpack(key);
        i = table.nearest(colour, first ? i : assigned[k]);
        assigned[k] = static_cast<uint8_t>(i);
        EntryTally<Kind>& t = tally[static_cast<std::size_t>(i)];
        const int64_t weight = colours.weight(k);
        t.sums.add(colour, weight);
        t.count += weight;
        const int32_t d = Kind::distance(palette[i], colour);
        t.error += weight * d;
        if (d > t.worst_distance) {
            t.worst_distance = d;
            t.worst_colour = key;
        }
    }
}

// Adds the tally of a later share of the sample to that of the share
// before it: the same sums, counts and errors as one share would give, and
// the same worst pixel (of equally bad ones, the first sampled).
template <typename Kind>
void add_later_share(Tallies<Kind>& tally, const Tallies<Kind>& later, int32_t entries)
{
    for (int32_t i = 0; i < entries; ++i) {
        EntryTally<Kind>& t = tally[static_cast<std::size_t>(i)];
        const EntryTally<Kind>& l = later[static_cast<std::size_t>(i)];
        t.sums.add(l.sums);
        t.count += l.count;
        t.error += l.error;
        if (l.worst_distance > t.worst_distance) {
            t.worst_distance = l.worst_distance;
            t.worst_colour = l.worst_colour;
        }
    }
}

// What a helper thread of refinement owns: its tally.
template <typename Kind>
struct ShareWork {
    Tallies<Kind> tally;
};

// One pass's assignment of the whole sample, in `tally`: the first half of
// the sample on this thread and the second on a helper's when `helper` is
// given (the same tally either way), else all of it here.
template <typename Kind>
void tally_sample(const Colours<Kind>& colours, const typename Kind::Colour* palette, int32_t entries,
                  uint8_t* assigned, bool first, Tallies<Kind>& tally, ShareWork<Kind>* helper)
{
    auto table = std::make_unique<typename Kind::Table>();
    table->build(palette, entries);
    tally = Tallies<Kind>{};
    const int64_t size = colours.size();
    std::thread thread;
    int64_t split = size;
    if (helper != nullptr && size >= 2 * MIN_SHARE) {
        split = size / 2;
        helper->tally = Tallies<Kind>{};
        try {
            thread = std::thread([&, split] {
                tally_share(colours, split, size, *table, palette, assigned, first, helper->tally);
            });
        } catch (const std::system_error&) {
            split = size;   // no thread: all of it here
        }
    }
    tally_share(colours, 0, split, *table, palette, assigned, first, tally);
    if (!thread.joinable()) return;
    thread.join();
    add_later_share(tally, helper->tally, entries);
}

// Moves every entry that serves pixels to their mean; gives back which
// entries are free to be placed again (serving nobody, or a colour an
// earlier entry has).
template <typename Kind>
int32_t move_to_means(const Tallies<Kind>& tally, typename Kind::Colour* palette, int32_t entries,
                      std::array<int32_t, MAX_COLOURS>& free_entries)
{
    int32_t free_count = 0;
    // The colours of the entries moved so far, as Kind::pack gives them
    // (one number a colour: cheap to compare).
    std::array<uint32_t, MAX_COLOURS> moved{};
    int32_t moved_count = 0;
    for (int32_t i = 0; i < entries; ++i) {
        const EntryTally<Kind>& t = tally[static_cast<std::size_t>(i)];
        if (t.count == 0) {
            free_entries[free_count++] = i;
            continue;
        }
        palette[i] = t.sums.mean(t.count);
        const uint32_t key = Kind::pack(palette[i]);
        if (std::find(moved.begin(), moved.begin() + moved_count, key) != moved.begin() + moved_count)
            free_entries[free_count++] = i;
        moved[static_cast<std::size_t>(moved_count++)] = key;
    }
    return free_count;
}

template <typename Kind>
bool in_palette(const typename Kind::Colour* palette, int32_t entries, const std::array<bool, MAX_COLOURS>& is_free,
                const typename Kind::Colour& colour)
{
    const uint32_t key = Kind::pack(colour);
    for (int32_t j = 0; j < entries; ++j) {
        if (!is_free[static_cast<std::size_t>(j)] && Kind::pack(palette[j]) == key) return true;
    }
    return false;
}

// Places each free entry at the worst-served pixel of another entry, worst
// first, so that the worst clusters split; a colour already in the palette
// is skipped. Free entries left over (few entries serve more than one
// colour) go to the sampled colours farthest from the palette as it now
// is; any still free when the sample has too few colours keep theirs.
template <typename Kind>
void reseed(const Colours<Kind>& colours, const Tallies<Kind>& tally, typename Kind::Colour* palette,
            int32_t entries, const std::array<int32_t, MAX_COLOURS>& free_entries, int32_t free_count)
{
    using Colour = typename Kind::Colour;
    std::array<int32_t, MAX_COLOURS> candidates{};
    int32_t candidate_count = 0;
    for (int32_t i = 0; i < entries; ++i) {
        if (tally[static_cast<std::size_t>(i)].worst_distance > 0) candidates[candidate_count++] = i;
    }
    std::stable_sort(candidates.begin(), candidates.begin() + candidate_count, [&](int32_t a, int32_t b) {
        return tally[static_cast<std::size_t>(a)].worst_distance > tally[static_cast<std::size_t>(b)].worst_distance;
    });
    std::array<bool, MAX_COLOURS> is_free{};
    for (int32_t f = 0; f < free_count; ++f) is_free[static_cast<std::size_t>(free_entries[f])] = true;
    int32_t f = 0;
    for (int32_t next = 0; f < free_count && next < candidate_count; ++next) {
        const Colour colour = Kind::unpack(tally[static_cast<std::size_t>(candidates[next])].worst_colour);
        if (in_palette<Kind>(palette, entries, is_free, colour)) continue;
        const int32_t i = free_entries[f++];
        palette[i] = colour;
        is_free[static_cast<std::size_t>(i)] = false;
    }
    if (f == free_count) return;

    // The farthest sampled colours, each once, farthest first; of equally
    // far ones the first sampled.
    struct Far {
        int32_t distance;
        uint32_t key;
    };
    std::array<Far, MAX_COLOURS> farthest{};
    const int32_t wanted = free_count - f;
    int32_t held = 0;
    std::array<Colour, MAX_COLOURS> kept{};
    int32_t kept_count = 0;
    for (int32_t i = 0; i < entries; ++i) {
        if (!is_free[static_cast<std::size_t>(i)]) kept[static_cast<std::size_t>(kept_count++)] = palette[i];
    }
    auto table = std::make_unique<typename Kind::Table>();
    table->build(kept.data(), kept_count);
    int32_t guess = -1;   // the answer for the colour before
    for (int64_t k = 0; k < colours.size(); ++k) {
        const uint32_t key = colours.key(k);
        const Colour colour = Kind::unpack(key);
        guess = table->nearest(colour, guess);
        const int32_t d = Kind::distance(kept[static_cast<std::size_t>(guess)], colour);
        if (d == 0 || (held == wanted && d <= farthest[static_cast<std::size_t>(held - 1)].distance)) continue;
        int32_t at = held < wanted ? held++ : held - 1;
        for (; at > 0 && farthest[static_cast<std::size_t>(at - 1)].distance < d; --at)
            farthest[static_cast<std::size_t>(at)] = farthest[static_cast<std::size_t>(at - 1)];
        farthest[static_cast<std::size_t>(at)] = Far{d, key};
    }
    for (int32_t h = 0; h < held; ++h) palette[free_entries[f++]] = Kind::unpack(farthest[static_cast<std::size_t>(h)].key);
}

// Each entry's distance to the closest other entry (INT32_MAX for a lone
// one): every pair for opaque palettes; the search table's bounded walk for
// translucent ones, whose distance costs more and whose pictures are often
// small beside their 256 entries.
template <typename Kind>
void closest_others(const typename Kind::Colour* palette, int32_t entries, std::array<int32_t, MAX_COLOURS>& nearest)
{
    if constexpr (std::is_same_v<Kind, TranslucentKind>) {
        auto table = std::make_unique<TranslucentKind::Table>();
        table->build(palette, entries);
        for (int32_t i = 0; i < entries; ++i) nearest[static_cast<std::size_t>(i)] = table->closest_other(i);
    } else {
        for (int32_t i = 0; i < entries; ++i) {
            int32_t least = INT32_MAX;
            for (int32_t j = 0; j < entries; ++j) {
                if (j != i) least = std::min(least, Kind::distance(palette[j], palette[i]));
            }
            nearest[static_cast<std::size_t>(i)] = least;
        }
    }
}

// Moves entries that matter least to the clusters that err most: an entry
// whose pixels its nearest neighbour would take at a cost below a quarter
// of another cluster's error goes to that cluster's worst-served pixel, so
// that the next pass splits it. Means alone never move an entry across the
// palette, and the network leaves some crowded where few pixels are.
template <typename Kind>
void split_worst(const Tallies<Kind>& tally, typename Kind::Colour* palette, int32_t entries)
{
    std::array<int64_t, MAX_COLOURS> removal{};
    std::array<int32_t, MAX_COLOURS> nearest{};
    closest_others<Kind>(palette, entries, nearest);
    for (int32_t i = 0; i < entries; ++i)
        removal[static_cast<std::size_t>(i)] = tally[static_cast<std::size_t>(i)].count * int64_t{nearest[static_cast<std::size_t>(i)]};
    std::array<int32_t, MAX_COLOURS> cheapest{};
    std::array<int32_t, MAX_COLOURS> worst{};
    for (int32_t i = 0; i < entries; ++i) cheapest[i] = worst[i] = i;
    std::stable_sort(cheapest.begin(), cheapest.begin() + entries, [&](int32_t a, int32_t b) {
        return removal[static_cast<std::size_t>(a)] < removal[static_cast<std::size_t>(b)];
    });
    std::stable_sort(worst.begin(), worst.begin() + entries, [&](int32_t a, int32_t b) {
        return tally[static_cast<std::size_t>(a)].error > tally[static_cast<std::size_t>(b)].error;
    });
    std::array<bool, MAX_COLOURS> touched{};
    const std::array<bool, MAX_COLOURS> none_free{};
    int32_t c = 0;
    for (int32_t w = 0; w < entries / SPLIT_SHARE && c < entries; ++w) {
        const int32_t k = worst[w];
        const EntryTally<Kind>& cluster = tally[static_cast<std::size_t>(k)];
        if (touched[static_cast<std::size_t>(k)] || cluster.worst_distance <= 0) continue;
        while (c < entries && touched[static_cast<std::size_t>(cheapest[c])]) ++c;
        if (c == entries) break;
        const int32_t i = cheapest[c];
        if (SPLIT_GAIN * removal[static_cast<std::size_t>(i)] >= cluster.error) break;
        const typename Kind::Colour colour = Kind::unpack(cluster.worst_colour);
        if (in_palette<Kind>(palette, entries, none_free, colour)) continue;
        palette[i] = colour;
        touched[static_cast<std::size_t>(i)] = touched[static_cast<std::size_t>(k)] = true;
        ++c;
    }
}

}  // namespace

template <typename Kind>
SampleColours<Kind>::SampleColours(const uint8_t* pixels, int64_t pixel_count, int64_t samples)
{
    const Sample<Kind> sample(pixels, pixel_count, std::clamp<int64_t>(samples, 1, REFINE_SAMPLES));
    const int64_t slot_count = hash_slots(sample.size());
    const auto mask = static_cast<uint32_t>(slot_count - 1);
    int32_t shift = 32;
    for (int64_t s = slot_count; s > 1; s /= 2) --shift;
    const std::unique_ptr<int32_t[], FreeBlock> slots(
        static_cast<int32_t*>(big_malloc(static_cast<std::size_t>(slot_count) * sizeof(int32_t))));
    if (slots == nullptr) throw std::bad_alloc();
    std::fill_n(slots.get(), slot_count, -1);
    keys_.reserve(static_cast<std::size_t>(sample.size()));
    weights_.reserve(static_cast<std::size_t>(sample.size()));
    sample.each([&](int64_t, const typename Kind::Colour& colour) {
        const uint32_t key = Kind::pack(colour);
        for (uint32_t slot = (key * HASH_MIX) >> shift;; slot = (slot + 1) & mask) {
            const int32_t at = slots[slot];
            if (at < 0) {
                slots[slot] = static_cast<int32_t>(keys_.size());
                keys_.push_back(key);
                weights_.push_back(1);
                return;
            }
            if (keys_[static_cast<std::size_t>(at)] == key) {
                ++weights_[static_cast<std::size_t>(at)];
                return;
            }
        }
    });
    // Held while a search learns its counts: no more than the colours found.
    keys_.shrink_to_fit();
    weights_.shrink_to_fit();
}

template class SampleColours<OpaqueKind>;
template class SampleColours<TranslucentKind>;

template <typename Kind>
void refine_entries(const SampleColours<Kind>& colours, int32_t passes, typename Kind::Colour* palette,
                    int32_t entries, int32_t threads, const std::function<bool()>& go_on, PaletteFit* fit)
{
    std::array<int32_t, MAX_COLOURS> free_entries{};
    auto tally = std::make_unique<Tallies<Kind>>();
    auto assigned = std::make_unique<uint8_t[]>(static_cast<std::size_t>(colours.size()));
    const std::unique_ptr<ShareWork<Kind>> helper(threads > 1 && colours.size() >= 2 * MIN_SHARE ? new ShareWork<Kind>
                                                                                                  : nullptr);
    for (int32_t pass = 0; pass < passes; ++pass) {
        if (go_on && !go_on()) return;
        tally_sample(colours, palette, entries, assigned.get(), pass == 0, *tally, helper.get());
        const int32_t free_count = move_to_means(*tally, palette, entries, free_entries);
        if (free_count > 0) reseed(colours, *tally, palette, entries, free_entries, free_count);
        // The last pass leaves every entry at its mean.
        if (pass + 1 < passes) split_worst(*tally, palette, entries);
    }
    if (fit == nullptr) return;
    // One more assignment, to the palette as it now is, with each colour's
    // entry of the last pass as the guess: most keep theirs.
    tally_sample(colours, palette, entries, assigned.get(), passes == 0, *tally, helper.get());
    fit->pixels = 0;
    fit->error = 0;
    for (int32_t i = 0; i < entries; ++i) {
        const auto at = static_cast<std::size_t>(i);
        const EntryTally<Kind>& t = (*tally)[at];
        fit->pixels += t.count;
        fit->error += t.error;
        fit->count[at] = t.count;
        fit->sum[at] = {};
        std::copy(t.sums.sum.begin(), t.sums.sum.end(), fit->sum[at].begin());
    }
}

template <typename Kind>
void refine_entries(const uint8_t* pixels, int64_t pixel_count, int32_t passes, typename Kind::Colour* palette,
                    int32_t entries, int64_t samples, int32_t threads, const std::function<bool()>& go_on)
{
    refine_entries<Kind>(SampleColours<Kind>(pixels, pixel_count, samples), passes, palette, entries, threads, go_on);
}

template void refine_entries<OpaqueKind>(const uint8_t*, int64_t, int32_t, OpaqueKind::Colour*, int32_t, int64_t,
                                         int32_t, const std::function<bool()>&);
template void refine_entries<TranslucentKind>(const uint8_t*, int64_t, int32_t, TranslucentKind::Colour*, int32_t,
                                              int64_t, int32_t, const std::function<bool()>&);
template void refine_entries<OpaqueKind>(const SampleColours<OpaqueKind>&, int32_t, OpaqueKind::Colour*, int32_t,
                                         int32_t, const std::function<bool()>&, PaletteFit*);
template void refine_entries<TranslucentKind>(const SampleColours<TranslucentKind>&, int32_t, TranslucentKind::Colour*,
                                              int32_t, int32_t, const std::function<bool()>&, PaletteFit*);

template <typename Kind>
void visit_refine_sample(const uint8_t* pixels, int64_t pixel_count,
                         const std::function<void(const typename Kind::Colour&)>& visit)
{
    const Sample<Kind> sample(pixels, pixel_count, REFINE_SAMPLES);
    sample.each([&](int64_t, const typename Kind::Colour& colour) { visit(colour); });
}

template void visit_refine_sample<OpaqueKind>(const uint8_t*, int64_t,
                                              const std::function<void(const OpaqueKind::Colour&)>&);
template void visit_refine_sample<TranslucentKind>(const uint8_t*, int64_t,
                                                   const std::function<void(const TranslucentKind::Colour&)>&);

void refine_palette(const SampleColours<OpaqueKind>& sample, int32_t passes, uint8_t* palette, int32_t entries,
                    int32_t threads, PaletteFit* fit)
{
    std::array<OpaqueKind::Colour, MAX_COLOURS> colours = opaque_points(palette, entries);
    refine_entries<OpaqueKind>(sample, passes, colours.data(), entries, threads, {}, fit);
    for (int32_t i = 0; i < entries; ++i) {
        for (int32_t c = 0; c < 3; ++c)
            palette[3 * i + c] = static_cast<uint8_t>(colours[static_cast<std::size_t>(i)][static_cast<std::size_t>(c)]);
    }
}

void refine_palette(const uint8_t* pixels, int64_t pixel_count, int32_t passes, uint8_t* palette, int32_t entries,
                    int32_t threads)
{
    refine_palette(SampleColours<OpaqueKind>(pixels, pixel_count, REFINE_SAMPLES), passes, palette, entries, threads,
                   nullptr);
}

void build_nearest_table(const uint8_t* palette, int32_t entries, NearestTable& table)
{
    table.entries = entries;
    std::array<int32_t, MAX_COLOURS> order{};
    for (int32_t i = 0; i < entries; ++i) {
        order[static_cast<std::size_t>(i)] = i;
        table.by_index[static_cast<std::size_t>(i)] = {palette[3 * i], palette[3 * i + 1], palette[3 * i + 2]};
    }
    std::stable_sort(order.begin(), order.begin() + entries,
                     [palette](int32_t a, int32_t b) { return palette[3 * a + 1] < palette[3 * b + 1]; });
    for (std::size_t k = 0; k < table.red.size(); ++k) {
        const bool entry = k < static_cast<std::size_t>(entries);
        const std::array<int32_t, 3> colour =
            entry ? table.by_index[static_cast<std::size_t>(order[k])] : std::array<int32_t, 3>{FAR, FAR, FAR};
        table.red[k] = colour[0];
        table.green[k] = colour[1];
        table.blue[k] = colour[2];
        table.index[k] = entry ? order[k] : 0;
    }
    int32_t position = 0;
    for (int32_t g = 0; g <= GREEN_VALUES; ++g) {
        while (position < entries && table.green[static_cast<std::size_t>(position)] < g) ++position;
        table.start[static_cast<std::size_t>(g)] = position;
    }
    // Each entry's closest other, walking outward in green until the green
    // gap alone is farther.
    for (int32_t k = 0; k < entries; ++k) {
        const auto at = static_cast<std::size_t>(k);
        int32_t least = INT32_MAX;
        auto walk = [&](int32_t from, int32_t step) {
            for (int32_t j = from; j >= 0 && j < entries; j += step) {
                const auto there = static_cast<std::size_t>(j);
                const int32_t dg = table.green[there] - table.green[at];
                if (GREEN_WEIGHT * dg * dg > least) return;
                least = std::min(least, weighted_distance(table.red[there] - table.red[at], dg,
                                                          table.blue[there] - table.blue[at]));
            }
        };
        walk(k + 1, 1);
        walk(k - 1, -1);
        table.neighbour[static_cast<std::size_t>(table.index[at])] = least;
    }
}

int32_t nearest_index(const NearestTable& table, int32_t r, int32_t g, int32_t b, int32_t guess)
{
    int32_t from = 0;
    int32_t to = table.entries;
    if (guess >= 0) {
        const std::array<int32_t, 3>& c = table.by_index[static_cast<std::size_t>(guess)];
        const int32_t d = weighted_distance(c[0] - r, c[1] - g, c[2] - b);
        if (4 * int64_t{d} < table.neighbour[static_cast<std::size_t>(guess)]) return guess;
        // A green more than `reach` away is farther than the guess.
        const int32_t reach = GREEN_REACH[std::min(static_cast<std::size_t>(d >> REACH_SHIFT), GREEN_REACH.size() - 1)];
        from = table.start[static_cast<std::size_t>(std::max(0, g - reach))];
        to = table.start[static_cast<std::size_t>(std::min(GREEN_VALUES, g + reach + 1))];
    }
    switch (table.kernel) {
#ifdef COLORNET_X86_KERNELS
    case Kernel::Avx512:
    case Kernel::Avx2: return closest_avx2(table, r, g, b, from, to);
#endif
    case Kernel::Scalar: return closest_of<1>(table, r, g, b, from, to);
    default: return closest_of<BASELINE_VECTORS ? PORTABLE_WIDE_LANES : 1>(table, r, g, b, from, to);
    }
}

int64_t refine_bytes(int64_t pixel_count)
{
    const int64_t sampled = std::clamp<int64_t>(pixel_count, 1, REFINE_SAMPLES);
    return int64_t{sizeof(Tallies<TranslucentKind>)} +
           int64_t{std::max(sizeof(TranslucentKind::Table), sizeof(OpaqueKind::Table))} +
           sampled * (2 * int64_t{sizeof(uint32_t)} + 1) +   // each distinct colour, its weight and entry
           hash_slots(sampled) * int64_t{sizeof(int32_t)};    // the table that finds them
}

int64_t refine_helper_bytes()
{
    return int64_t{sizeof(ShareWork<TranslucentKind>)};
}
