// Winner search and moves. The vector kernels are one source on
// the compilers' generic vectors, built for the baseline instruction set
// (portable) and, on x86, for AVX2 and AVX-512; the scalar kernel is the
// same arithmetic one entry at a time.
#include "learning_kernels.hpp"

#include <climits>
#include <cstdlib>
#include <cstring>

#include "kernel_choice.hpp"
#include "vector_lanes.hpp"

#if defined(__SSE2__) || defined(COLORNET_X86_KERNELS)
#include <immintrin.h>
#endif

namespace {

constexpr int32_t BIAS_SHIFT = 12;              // bias (16 bits) to distance scale (4 bits)
constexpr int32_t BETA = (1 << 16) >> 10;       // frequency gain of a winner: 1/1024
constexpr int32_t WEIGHT_SHIFT = 18;            // neighbour weight 1.0
constexpr int32_t WEIGHT_ONE = 1 << WEIGHT_SHIFT;
constexpr int32_t ALPHA_ONE = 1 << 10;           // learning rate 1.0
constexpr int16_t NEVER = INT16_MAX;            // above every distance and biased distance
constexpr int32_t POSITION_BITS = 16;           // a reduction key is value << 16 | position

// The plain winner's frequency gain (its bias cost, 65536, follows).
void reward(LearningState& s, int32_t position)
{
    set_frequency(s, position, frequency_at(s, position) + BETA);
}

// The same gain as the vector kernels make it: u = s0 - frequency loses
// BETA, a multiple of 4, so u & 3 stays and u >> 2 loses BETA / 4. One
// 16-bit store: the next search's vector loads wait for one entry's store,
// not two.
static_assert(BETA % 4 == 0);
void reward_in_term(LearningState& s, int32_t position)
{
    s.bias_term[static_cast<std::size_t>(position)] = static_cast<int16_t>(s.bias_term[static_cast<std::size_t>(position)] - BETA / 4);
}

int32_t find_winner_scalar(LearningState& s, int32_t b, int32_t g, int32_t r)
{
    int32_t best_distance = INT_MAX;
    int32_t best_biased_distance = INT_MAX;
    int32_t best_position = -1;
    int32_t best_biased_position = -1;
    for (int32_t i = 0; i < s.entries; ++i) {
        const int32_t frequency = frequency_at(s, i);
        const int32_t bias = bias_at(s, i);
        const int32_t distance = std::abs(s.blue[i] - b) + std::abs(s.green[i] - g) + std::abs(s.red[i] - r);
        if (distance < best_distance) {
            best_distance = distance;
            best_position = i;
        }
        const int32_t biased = distance - (bias >> BIAS_SHIFT);
        if (biased < best_biased_distance) {
            best_biased_distance = biased;
            best_biased_position = i;
        }
        // Frequency loses its share and bias gains it x 1024, which
        // bias_at gives from the new frequency.
        set_frequency(s, i, frequency - (frequency >> FREQUENCY_DECAY_SHIFT));
    }
    reward(s, best_position);
    return best_biased_position;
}

void move_entries_scalar(LearningState& s, int32_t rad, int32_t j, int32_t b, int32_t g, int32_t r)
{
    auto pull_winner = [&s](int16_t& c, int32_t target) {
        c = static_cast<int16_t>(c + (s.alpha * (target - c)) / ALPHA_ONE);
    };
    pull_winner(s.blue[j], b);
    pull_winner(s.green[j], g);
    pull_winner(s.red[j], r);
    const int32_t lo = j - rad < -1 ? -1 : j - rad;
    const int32_t hi = j + rad > s.entries ? s.entries : j + rad;
    int32_t up = j + 1;
    int32_t down = j - 1;
    int32_t d = 1;
    auto move = [&s, b, g, r](int32_t p, int32_t weight) {
        auto pull = [weight](int16_t& c, int32_t target) {
            c = static_cast<int16_t>(c + (weight * (target - c)) / WEIGHT_ONE);
        };
        pull(s.blue[p], b);
        pull(s.green[p], g);
        pull(s.red[p], r);
    };
    while (up < hi || down > lo) {
        const int32_t weight = s.neighbour_weight[d++];
        if (up < hi) move(up++, weight);
        if (down > lo) move(down--, weight);
    }
}

// The first position among the lanes holding the least value: as keys
// value << 16 | position (positions -1 ... 255, values -16384 ... 32767)
// the least key is the least value at its lowest position.
template <int N>
[[gnu::always_inline]] inline int32_t first_of_least(const typename Lanes<N>::Narrow& values,
                                                     const typename Lanes<N>::Narrow& positions)
{
    using Wide = typename Lanes<N>::Wide;
    const Wide keys = __builtin_convertvector(values, Wide) * (1 << POSITION_BITS) + __builtin_convertvector(positions, Wide);
    return least_lane(keys) & ((1 << POSITION_BITS) - 1);
}

// One step of the winner search over N entries from `first`: the plain and
// the biased distance of each, kept per lane where strictly less, so each
// lane holds the first position of its least value; then the decay of each
// entry's frequency. In the last step lanes past the entries count as NEVER.
//
// The decay in terms of u = s0 - f (s0 the start frequency, 4q + q' with
// q' = 0 ... 3) kept as t = u >> 2 and r = u & 3: the share f >> 10 is
// (f >> 2) >> 8, and f >> 2 = q - t - (r > q' ? 1 : 0) (0 ... 16639, so 16
// bits hold it); u gains the share, which carries from r into t.
template <int N, bool LAST>
[[gnu::always_inline]] inline void search_step(LearningState& s, int32_t first, const typename Lanes<N>::Narrow& target_b,
                                               const typename Lanes<N>::Narrow& target_g,
                                               const typename Lanes<N>::Narrow& target_r,
                                               const typename Lanes<N>::Narrow& start_quarter,
                                               const typename Lanes<N>::Narrow& start_rest,
                                               const typename Lanes<N>::Narrow& position, typename Lanes<N>::Narrow& best,
                                               typename Lanes<N>::Narrow& best_position, typename Lanes<N>::Narrow& best_biased,
                                               typename Lanes<N>::Narrow& best_biased_position)
{
    using Narrow = typename Lanes<N>::Narrow;
    const auto at = static_cast<std::size_t>(first);
    Narrow blue, green, red, bias_term, bias_rest;
    std::memcpy(&blue, &s.blue[at], sizeof blue);
    std::memcpy(&green, &s.green[at], sizeof green);
    std::memcpy(&red, &s.red[at], sizeof red);
    std::memcpy(&bias_term, &s.bias_term[at], sizeof bias_term);
    std::memcpy(&bias_rest, &s.bias_rest[at], sizeof bias_rest);
    Narrow db = blue - target_b;
    Narrow dg = green - target_g;
    Narrow dr = red - target_r;
    db = db < 0 ? -db : db;
    dg = dg < 0 ? -dg : dg;
    dr = dr < 0 ? -dr : dr;
    Narrow distance = db + dg + dr;
    Narrow biased = distance - bias_term;
    if constexpr (LAST) {
        const Narrow inside = position < static_cast<int16_t>(s.entries);
        distance = inside ? distance : NEVER;
        biased = inside ? biased : NEVER;
    }
    // Each least value on its own, so it can be a plain minimum.
    best_position = distance < best ? position : best_position;
    best = distance < best ? distance : best;
    best_biased_position = biased < best_biased ? position : best_biased_position;
    best_biased = biased < best_biased ? biased : best_biased;

    const Narrow borrow = bias_rest > start_rest;   // -1 where r > q'
    const Narrow share = (start_quarter - bias_term + borrow) >> 8;
    const Narrow carried = bias_rest + share;
    bias_term += carried >> 2;
    bias_rest = carried & static_cast<int16_t>(3);
    std::memcpy(&s.bias_term[at], &bias_term, sizeof bias_term);
    std::memcpy(&s.bias_rest[at], &bias_rest, sizeof bias_rest);
}

template <int N>
[[gnu::always_inline]] inline int32_t find_winner_vector(LearningState& s, int32_t b, int32_t g, int32_t r)
{
    using Narrow = typename Lanes<N>::Narrow;
    const Narrow target_b = Narrow{} + static_cast<int16_t>(b);
    const Narrow target_g = Narrow{} + static_cast<int16_t>(g);
    const Narrow target_r = Narrow{} + static_cast<int16_t>(r);
    const Narrow start_quarter = Narrow{} + static_cast<int16_t>(s.start_frequency >> 2);
    const Narrow start_rest = Narrow{} + static_cast<int16_t>(s.start_frequency & 3);
    Narrow position;
    for (int k = 0; k < N; ++k) position[k] = static_cast<int16_t>(k);
    Narrow best = Narrow{} + NEVER;
    Narrow best_position = Narrow{} - 1;
    Narrow best_biased = best;
    Narrow best_biased_position = best_position;
    const int32_t whole = s.entries / N * N;
    for (int32_t i = 0; i < whole; i += N) {
        search_step<N, false>(s, i, target_b, target_g, target_r, start_quarter, start_rest, position, best, best_position, best_biased,
                              best_biased_position);
        position += static_cast<int16_t>(N);
    }
    if (whole < s.entries) {
        search_step<N, true>(s, whole, target_b, target_g, target_r, start_quarter, start_rest, position, best, best_position, best_biased,
                             best_biased_position);
    }
    reward_in_term(s, first_of_least<N>(best, best_position));
    return first_of_least<N>(best_biased, best_biased_position);
}

// The high 16 bits of the unsigned 16 x 16-bit products, lane by lane. The
// compilers make the widening form into the target's own instructions where
// they see it (on arm64 umull, umull2, uzp2); x86 has one instruction for it
// at every width, which GCC does not find by itself. The x86 forms are
// plain inline functions of their instruction set: a kernel of that set
// inlines them, and the portable code never sees them.
template <typename Vector>
[[gnu::always_inline]] inline void mul_high(Vector& product, const Vector& a, const Vector& b)
{
    typedef uint32_t Wide __attribute__((vector_size(2 * sizeof(Vector))));
    product = __builtin_convertvector((__builtin_convertvector(a, Wide) * __builtin_convertvector(b, Wide)) >> 16, Vector);
}

#ifdef __SSE2__
[[gnu::always_inline]] inline void mul_high(Lanes<8>::Unsigned& product, const Lanes<8>::Unsigned& a,
                                            const Lanes<8>::Unsigned& b)
{
    product = reinterpret_cast<Lanes<8>::Unsigned>(_mm_mulhi_epu16(reinterpret_cast<__m128i>(a), reinterpret_cast<__m128i>(b)));
}
#endif

#ifdef COLORNET_X86_KERNELS
__attribute__((target("avx2"))) inline void mul_high(Lanes<16>::Unsigned& product, const Lanes<16>::Unsigned& a,
                                                     const Lanes<16>::Unsigned& b)
{
    product = reinterpret_cast<Lanes<16>::Unsigned>(
        _mm256_mulhi_epu16(reinterpret_cast<__m256i>(a), reinterpret_cast<__m256i>(b)));
}

__attribute__((target("avx512f,avx512bw"))) inline void mul_high(Lanes<32>::Unsigned& product,
                                                                 const Lanes<32>::Unsigned& a,
                                                                 const Lanes<32>::Unsigned& b)
{
    product = reinterpret_cast<Lanes<32>::Unsigned>(
        _mm512_mulhi_epu16(reinterpret_cast<__m512i>(a), reinterpret_cast<__m512i>(b)));
}
#endif

// The pull of N entries on one colour: c + (w x (t - c)) / 2^18, the
// quotient truncated toward zero as in the scalar division, on 16-bit lanes.
// With x = |t - c| (0 ... 4080) and w = 2^16 wh + wl (wh 0 ... 4):
// w x = 2^16 (wh x + H) + L, where H and L are the high and low halves of
// wl x. As L < 2^16, (w x) >> 18 is S >> 2 with S = wh x + H, which is at
// most 4 x 4080 + 4079 and fits; the sign of t - c is put back after.
template <int N>
[[gnu::always_inline]] inline void pull_channel(int16_t* channel, const typename Lanes<N>::Narrow& weight_high,
                                                const typename Lanes<N>::Unsigned& weight_low,
                                                const typename Lanes<N>::Narrow& target)
{
    using Narrow = typename Lanes<N>::Narrow;
    using Unsigned = typename Lanes<N>::Unsigned;
    Narrow colour;
    std::memcpy(&colour, channel, sizeof colour);
    const Narrow difference = target - colour;
    const Narrow sign = difference >> 15;   // -1 where t < c
    const Narrow magnitude = (difference ^ sign) - sign;
    const Unsigned unsigned_magnitude = reinterpret_cast<Unsigned>(magnitude);
    Unsigned high_part;
    mul_high(high_part, weight_low, unsigned_magnitude);
    const Unsigned sum = reinterpret_cast<Unsigned>(weight_high * magnitude) + high_part;   // S
    const Narrow pull = reinterpret_cast<Narrow>(sum >> 2);
    colour += (pull ^ sign) - sign;
    std::memcpy(channel, &colour, sizeof colour);
}

// The winner and every entry within rad of it move by the weight of their
// offset, in whole vectors of N entries aligned as the winner search reads
// them (so its loads find each store whole). Lanes outside the range have
// weight 0 or are padding slots, which nothing reads.
template <int N>
[[gnu::always_inline]] inline void move_entries_vector(LearningState& s, int32_t rad, int32_t j, int32_t b, int32_t g,
                                                       int32_t r)
{
    using Narrow = typename Lanes<N>::Narrow;
    using Unsigned = typename Lanes<N>::Unsigned;
    const int32_t reach = rad > 1 ? rad : 1;   // rad 0 moves the winner alone
    const int32_t first = (j - reach + 1 < 0 ? 0 : j - reach + 1) / N * N;
    const int32_t end = j + reach > s.entries ? s.entries : j + reach;
    const Narrow target_b = Narrow{} + static_cast<int16_t>(b);
    const Narrow target_g = Narrow{} + static_cast<int16_t>(g);
    const Narrow target_r = Narrow{} + static_cast<int16_t>(r);
    for (int32_t p = first; p < end; p += N) {
        const auto offset = static_cast<std::size_t>(WEIGHT_CENTRE + p - j);
        Narrow weight_high;
        Unsigned weight_low;
        std::memcpy(&weight_high, &s.weight_high[offset], sizeof weight_high);
        std::memcpy(&weight_low, &s.weight_low[offset], sizeof weight_low);
        const auto at = static_cast<std::size_t>(p);
        pull_channel<N>(&s.blue[at], weight_high, weight_low, target_b);
        pull_channel<N>(&s.green[at], weight_high, weight_low, target_g);
        pull_channel<N>(&s.red[at], weight_high, weight_low, target_r);
    }
}

int32_t find_winner_portable(LearningState& s, int32_t b, int32_t g, int32_t r)
{
    return find_winner_vector<PORTABLE_LANES>(s, b, g, r);
}

void move_entries_portable(LearningState& s, int32_t rad, int32_t j, int32_t b, int32_t g, int32_t r)
{
    move_entries_vector<PORTABLE_LANES>(s, rad, j, b, g, r);
}

#ifdef COLORNET_X86_KERNELS


__attribute__((target("avx2"))) int32_t find_winner_avx2(LearningState& s, int32_t b, int32_t g, int32_t r)
{
    return find_winner_vector<AVX2_LANES>(s, b, g, r);
}

__attribute__((target("avx2"))) void move_entries_avx2(LearningState& s, int32_t rad, int32_t j, int32_t b, int32_t g,
                                                       int32_t r)
{
    move_entries_vector<AVX2_LANES>(s, rad, j, b, g, r);
}

__attribute__((target("avx512f,avx512bw"))) int32_t find_winner_avx512(LearningState& s, int32_t b, int32_t g, int32_t r)
{
    return find_winner_vector<MAX_LANES>(s, b, g, r);
}

__attribute__((target("avx512f,avx512bw"))) void move_entries_avx512(LearningState& s, int32_t rad, int32_t j,
                                                                     int32_t b, int32_t g, int32_t r)
{
    move_entries_vector<MAX_LANES>(s, rad, j, b, g, r);
}

#endif

}  // namespace

void spread_weights(LearningState& s)
{
    for (int32_t d = 0; d < MAX_RAD; ++d) {
        // Mirrored around the winner, whose own weight is its learning rate.
        const int32_t weight = d == 0 ? s.alpha * (WEIGHT_ONE / ALPHA_ONE) : s.neighbour_weight[d];
        for (const int32_t at : {WEIGHT_CENTRE + d, WEIGHT_CENTRE - d}) {
            s.weight_high[static_cast<std::size_t>(at)] = static_cast<int16_t>(weight >> 16);
            s.weight_low[static_cast<std::size_t>(at)] = static_cast<uint16_t>(weight & 0xffff);
        }
    }
}

int32_t find_winner_in(LearningState& s, int32_t b, int32_t g, int32_t r)
{
    switch (s.kernel) {
#ifdef COLORNET_X86_KERNELS
    case Kernel::Avx512: return find_winner_avx512(s, b, g, r);
    case Kernel::Avx2: return find_winner_avx2(s, b, g, r);
#endif
    case Kernel::Scalar: return find_winner_scalar(s, b, g, r);
    default: return BASELINE_VECTORS ? find_winner_portable(s, b, g, r) : find_winner_scalar(s, b, g, r);
    }
}

void move_entries_in(LearningState& s, int32_t rad, int32_t j, int32_t b, int32_t g, int32_t r)
{
    switch (s.kernel) {
#ifdef COLORNET_X86_KERNELS
    case Kernel::Avx512: return move_entries_avx512(s, rad, j, b, g, r);
    case Kernel::Avx2: return move_entries_avx2(s, rad, j, b, g, r);
#endif
    case Kernel::Scalar: return move_entries_scalar(s, rad, j, b, g, r);
    default:
        if (BASELINE_VECTORS) return move_entries_portable(s, rad, j, b, g, r);
        return move_entries_scalar(s, rad, j, b, g, r);
    }
}
