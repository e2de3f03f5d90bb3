// Winner search and moves. The vector kernels are one source on
// the compilers' generic vectors, built for the baseline instruction set
// (portable) and, on x86, for AVX2 and AVX-512; the scalar kernel is the
// same arithmetic one entry at a time.
#include "learning_kernels.hpp"

#include <climits>
#include <cstdlib>
#include <cstring>

#include "kernel_choice.hpp"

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

// N lanes of 16 and of 32 bits. The compilers lower each operation to the
// target's own vector instructions, in as many registers as it takes.
template <int N>
struct Lanes {
    typedef int16_t Narrow __attribute__((vector_size(2 * N)));
    typedef int32_t Wide __attribute__((vector_size(4 * N)));
};

// The least of N keys. Vectors travel by reference: the kernels are built
// for several instruction sets, whose vector-passing conventions differ.
template <int N>
[[gnu::always_inline]] inline int32_t least_key(const typename Lanes<N>::Wide& keys)
{
    if constexpr (N == 1) {
        return keys[0];
    } else {
        typename Lanes<N / 2>::Wide low;
        typename Lanes<N / 2>::Wide high;
        std::memcpy(&low, &keys, sizeof low);
        std::memcpy(&high, reinterpret_cast<const char*>(&keys) + sizeof low, sizeof high);
        const typename Lanes<N / 2>::Wide least = low < high ? low : high;
        return least_key<N / 2>(least);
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
    return least_key<N>(keys) & ((1 << POSITION_BITS) - 1);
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
    reward(s, first_of_least<N>(best, best_position));
    return first_of_least<N>(best_biased, best_biased_position);
}

// The pull of N entries from `first` on one colour: (w x (t - c)) / 2^18,
// the quotient truncated toward zero as in the scalar division (the
// arithmetic shift rounds down, so negative products are raised by 2^18 - 1
// first).
template <int N>
[[gnu::always_inline]] inline void pull_channel(int16_t* channel, const typename Lanes<N>::Wide& weight,
                                                const typename Lanes<N>::Wide& target)
{
    using Wide = typename Lanes<N>::Wide;
    typename Lanes<N>::Narrow stored;
    std::memcpy(&stored, channel, sizeof stored);
    const Wide colour = __builtin_convertvector(stored, Wide);
    const Wide product = weight * (target - colour);
    const Wide pull = (product + ((product >> 31) & (WEIGHT_ONE - 1))) >> WEIGHT_SHIFT;
    stored = __builtin_convertvector(colour + pull, typename Lanes<N>::Narrow);
    std::memcpy(channel, &stored, sizeof stored);
}

// The winner and every entry within rad of it move by the weight of their
// offset, in whole vectors of N entries aligned as the winner search reads
// them (so its loads find each store whole). Lanes outside the range have
// weight 0 or are padding slots, which nothing reads.
template <int N>
[[gnu::always_inline]] inline void move_entries_vector(LearningState& s, int32_t rad, int32_t j, int32_t b, int32_t g,
                                                       int32_t r)
{
    using Wide = typename Lanes<N>::Wide;
    const int32_t reach = rad > 1 ? rad : 1;   // rad 0 moves the winner alone
    const int32_t first = (j - reach + 1 < 0 ? 0 : j - reach + 1) / N * N;
    const int32_t end = j + reach > s.entries ? s.entries : j + reach;
    const Wide target_b = Wide{} + b;
    const Wide target_g = Wide{} + g;
    const Wide target_r = Wide{} + r;
    for (int32_t p = first; p < end; p += N) {
        Wide weight;
        std::memcpy(&weight, &s.weight_by_offset[static_cast<std::size_t>(WEIGHT_CENTRE + p - j)], sizeof weight);
        const auto at = static_cast<std::size_t>(p);
        pull_channel<N>(&s.blue[at], weight, target_b);
        pull_channel<N>(&s.green[at], weight, target_g);
        pull_channel<N>(&s.red[at], weight, target_r);
    }
}

// One register's worth of 16-bit lanes on 128-bit vector units (SSE2, NEON,
// ...): wider generic vectors make GCC split the selects into scalar code.
constexpr int32_t PORTABLE_LANES = 8;

int32_t find_winner_portable(LearningState& s, int32_t b, int32_t g, int32_t r)
{
    return find_winner_vector<PORTABLE_LANES>(s, b, g, r);
}

void move_entries_portable(LearningState& s, int32_t rad, int32_t j, int32_t b, int32_t g, int32_t r)
{
    move_entries_vector<PORTABLE_LANES>(s, rad, j, b, g, r);
}

#ifdef COLORNET_X86_KERNELS

constexpr int32_t AVX2_LANES = 16;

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

int32_t find_winner_in(LearningState& s, int32_t b, int32_t g, int32_t r)
{
    switch (current_kernel()) {
#ifdef COLORNET_X86_KERNELS
    case Kernel::Avx512: return find_winner_avx512(s, b, g, r);
    case Kernel::Avx2: return find_winner_avx2(s, b, g, r);
#endif
    case Kernel::Scalar: return find_winner_scalar(s, b, g, r);
    default: return find_winner_portable(s, b, g, r);
    }
}

void move_entries_in(LearningState& s, int32_t rad, int32_t j, int32_t b, int32_t g, int32_t r)
{
    switch (current_kernel()) {
#ifdef COLORNET_X86_KERNELS
    case Kernel::Avx512: return move_entries_avx512(s, rad, j, b, g, r);
    case Kernel::Avx2: return move_entries_avx2(s, rad, j, b, g, r);
#endif
    case Kernel::Scalar: return move_entries_scalar(s, rad, j, b, g, r);
    default: return move_entries_portable(s, rad, j, b, g, r);
    }
}
