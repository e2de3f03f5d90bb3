// Winner search and neighbour moves: portable, AVX2 and AVX-512 versions
// of the winner search and portable and AVX2 versions of the moves, with the
// same integer arithmetic lane for lane.
#include "learning_kernels.hpp"

#include <climits>
#include <cstdlib>

#include "kernel_choice.hpp"

#ifdef COLORNET_X86_KERNELS
// GCC 12 reports its own AVX-512 intrinsics (built on an "undefined" vector)
// as reading uninitialised values wherever they are inlined (GCC bug 105593).
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#include <immintrin.h>
#endif

namespace {

constexpr int32_t BIAS_SHIFT = 12;              // bias (16 bits) to distance scale (4 bits)
constexpr int32_t FREQUENCY_DECAY_SHIFT = 10;   // frequency shrinks by 1/1024 per visit
constexpr int32_t SHARE_TO_BIAS_SHIFT = 10;     // what frequency loses, bias gains x 1024
constexpr int32_t BETA = (1 << 16) >> 10;       // frequency gain of a winner: 1/1024
constexpr int32_t BETA_GAMMA = 1 << 16;         // bias cost of a winner
constexpr int32_t WEIGHT_SHIFT = 18;            // neighbour weight 1.0
constexpr int32_t WEIGHT_ONE = 1 << WEIGHT_SHIFT;

void reward(LearningState& s, int32_t position)
{
    s.frequency[position] += BETA;
    s.bias[position] -= BETA_GAMMA;
}

int32_t find_winner_portable(LearningState& s, int32_t b, int32_t g, int32_t r)
{
    int32_t best_distance = INT_MAX;
    int32_t best_biased_distance = INT_MAX;
    int32_t best_position = -1;
    int32_t best_biased_position = -1;
    for (int32_t i = 0; i < s.entries; ++i) {
        const int32_t distance = std::abs(s.blue[i] - b) + std::abs(s.green[i] - g) + std::abs(s.red[i] - r);
        if (distance < best_distance) {
            best_distance = distance;
            best_position = i;
        }
        const int32_t biased = distance - (s.bias[i] >> BIAS_SHIFT);
        if (biased < best_biased_distance) {
            best_biased_distance = biased;
            best_biased_position = i;
        }
        const int32_t share = s.frequency[i] >> FREQUENCY_DECAY_SHIFT;
        s.frequency[i] -= share;
        s.bias[i] += share << SHARE_TO_BIAS_SHIFT;
    }
    reward(s, best_position);
    return best_biased_position;
}

void move_neighbours_portable(LearningState& s, int32_t rad, int32_t j, int32_t b, int32_t g, int32_t r)
{
    const int32_t lo = j - rad < -1 ? -1 : j - rad;
    const int32_t hi = j + rad > s.entries ? s.entries : j + rad;
    int32_t up = j + 1;
    int32_t down = j - 1;
    int32_t d = 1;
    auto move = [&s, b, g, r](int32_t p, int32_t weight) {
        s.blue[p] += (weight * (b - s.blue[p])) / WEIGHT_ONE;
        s.green[p] += (weight * (g - s.green[p])) / WEIGHT_ONE;
        s.red[p] += (weight * (r - s.red[p])) / WEIGHT_ONE;
    };
    while (up < hi || down > lo) {
        const int32_t weight = s.neighbour_weight[d++];
        if (up < hi) move(up++, weight);
        if (down > lo) move(down--, weight);
    }
}

#ifdef COLORNET_X86_KERNELS

// The first position among the lanes holding the least value.
__attribute__((target("avx2"))) int32_t first_of_least(__m256i values, __m256i positions)
{
    __m256i least = _mm256_min_epi32(values, _mm256_shuffle_epi32(values, _MM_SHUFFLE(2, 3, 0, 1)));
    least = _mm256_min_epi32(least, _mm256_shuffle_epi32(least, _MM_SHUFFLE(1, 0, 3, 2)));
    least = _mm256_min_epi32(least, _mm256_permute2x128_si256(least, least, 1));
    const __m256i holders = _mm256_cmpeq_epi32(values, least);
    __m256i first = _mm256_blendv_epi8(_mm256_set1_epi32(INT_MAX), positions, holders);
    first = _mm256_min_epi32(first, _mm256_shuffle_epi32(first, _MM_SHUFFLE(2, 3, 0, 1)));
    first = _mm256_min_epi32(first, _mm256_shuffle_epi32(first, _MM_SHUFFLE(1, 0, 3, 2)));
    first = _mm256_min_epi32(first, _mm256_permute2x128_si256(first, first, 1));
    return _mm256_cvtsi256_si32(first);
}

__attribute__((target("avx2"))) int32_t find_winner_avx2(LearningState& s, int32_t b, int32_t g, int32_t r)
{
    const __m256i vb = _mm256_set1_epi32(b);
    const __m256i vg = _mm256_set1_epi32(g);
    const __m256i vr = _mm256_set1_epi32(r);
    const __m256i step = _mm256_set1_epi32(LANES);
    __m256i position = _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7);
    __m256i best = _mm256_set1_epi32(INT_MAX);
    __m256i best_position = _mm256_set1_epi32(-1);
    __m256i best_biased = _mm256_set1_epi32(INT_MAX);
    __m256i best_biased_position = _mm256_set1_epi32(-1);
    for (int32_t i = 0; i < s.padded_entries; i += LANES) {
        const __m256i nb = _mm256_load_si256(reinterpret_cast<const __m256i*>(&s.blue[i]));
        const __m256i ng = _mm256_load_si256(reinterpret_cast<const __m256i*>(&s.green[i]));
        const __m256i nr = _mm256_load_si256(reinterpret_cast<const __m256i*>(&s.red[i]));
        const __m256i distance = _mm256_add_epi32(
            _mm256_add_epi32(_mm256_abs_epi32(_mm256_sub_epi32(nb, vb)), _mm256_abs_epi32(_mm256_sub_epi32(ng, vg))),
            _mm256_abs_epi32(_mm256_sub_epi32(nr, vr)));
        const __m256i closer = _mm256_cmpgt_epi32(best, distance);
        best = _mm256_blendv_epi8(best, distance, closer);
        best_position = _mm256_blendv_epi8(best_position, position, closer);

        __m256i bias = _mm256_load_si256(reinterpret_cast<const __m256i*>(&s.bias[i]));
        const __m256i biased = _mm256_sub_epi32(distance, _mm256_srai_epi32(bias, BIAS_SHIFT));
        const __m256i closer_biased = _mm256_cmpgt_epi32(best_biased, biased);
        best_biased = _mm256_blendv_epi8(best_biased, biased, closer_biased);
        best_biased_position = _mm256_blendv_epi8(best_biased_position, position, closer_biased);

        __m256i frequency = _mm256_load_si256(reinterpret_cast<const __m256i*>(&s.frequency[i]));
        const __m256i share = _mm256_srai_epi32(frequency, FREQUENCY_DECAY_SHIFT);
        frequency = _mm256_sub_epi32(frequency, share);
        bias = _mm256_add_epi32(bias, _mm256_slli_epi32(share, SHARE_TO_BIAS_SHIFT));
        _mm256_store_si256(reinterpret_cast<__m256i*>(&s.frequency[i]), frequency);
        _mm256_store_si256(reinterpret_cast<__m256i*>(&s.bias[i]), bias);
        position = _mm256_add_epi32(position, step);
    }
    reward(s, first_of_least(best, best_position));
    return first_of_least(best_biased, best_biased_position);
}

// The first position among the lanes holding the least value.
__attribute__((target("avx512f"))) int32_t first_of_least_wide(__m512i values, __m512i positions)
{
    const int32_t least = _mm512_reduce_min_epi32(values);
    const __mmask16 holders = _mm512_cmpeq_epi32_mask(values, _mm512_set1_epi32(least));
    return _mm512_reduce_min_epi32(_mm512_mask_blend_epi32(holders, _mm512_set1_epi32(INT_MAX), positions));
}

__attribute__((target("avx512f"))) int32_t find_winner_avx512(LearningState& s, int32_t b, int32_t g, int32_t r)
{
    const __m512i vb = _mm512_set1_epi32(b);
    const __m512i vg = _mm512_set1_epi32(g);
    const __m512i vr = _mm512_set1_epi32(r);
    const __m512i step = _mm512_set1_epi32(WIDE_LANES);
    __m512i position = _mm512_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
    __m512i best = _mm512_set1_epi32(INT_MAX);
    __m512i best_position = _mm512_set1_epi32(-1);
    __m512i best_biased = _mm512_set1_epi32(INT_MAX);
    __m512i best_biased_position = _mm512_set1_epi32(-1);
    for (int32_t i = 0; i < s.padded_entries; i += WIDE_LANES) {
        const __m512i nb = _mm512_load_si512(&s.blue[i]);
        const __m512i ng = _mm512_load_si512(&s.green[i]);
        const __m512i nr = _mm512_load_si512(&s.red[i]);
        const __m512i distance = _mm512_add_epi32(
            _mm512_add_epi32(_mm512_abs_epi32(_mm512_sub_epi32(nb, vb)), _mm512_abs_epi32(_mm512_sub_epi32(ng, vg))),
            _mm512_abs_epi32(_mm512_sub_epi32(nr, vr)));
        const __mmask16 closer = _mm512_cmpgt_epi32_mask(best, distance);
        best = _mm512_mask_blend_epi32(closer, best, distance);
        best_position = _mm512_mask_blend_epi32(closer, best_position, position);

        __m512i bias = _mm512_load_si512(&s.bias[i]);
        const __m512i biased = _mm512_sub_epi32(distance, _mm512_srai_epi32(bias, BIAS_SHIFT));
        const __mmask16 closer_biased = _mm512_cmpgt_epi32_mask(best_biased, biased);
        best_biased = _mm512_mask_blend_epi32(closer_biased, best_biased, biased);
        best_biased_position = _mm512_mask_blend_epi32(closer_biased, best_biased_position, position);

        __m512i frequency = _mm512_load_si512(&s.frequency[i]);
        const __m512i share = _mm512_srai_epi32(frequency, FREQUENCY_DECAY_SHIFT);
        frequency = _mm512_sub_epi32(frequency, share);
        bias = _mm512_add_epi32(bias, _mm512_slli_epi32(share, SHARE_TO_BIAS_SHIFT));
        _mm512_store_si512(&s.frequency[i], frequency);
        _mm512_store_si512(&s.bias[i], bias);
        position = _mm512_add_epi32(position, step);
    }
    reward(s, first_of_least_wide(best, best_position));
    return first_of_least_wide(best_biased, best_biased_position);
}

// x / 2^18 truncated toward zero, as the scalar division does.
__attribute__((target("avx2"))) __m256i divide_by_weight_one(__m256i x)
{
    const __m256i round_up = _mm256_and_si256(_mm256_srai_epi32(x, 31), _mm256_set1_epi32(WEIGHT_ONE - 1));
    return _mm256_srai_epi32(_mm256_add_epi32(x, round_up), WEIGHT_SHIFT);
}

__attribute__((target("avx2"))) void move_channel(int32_t* channel, __m256i weight, __m256i target)
{
    const __m256i c = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(channel));
    const __m256i moved = _mm256_add_epi32(c, divide_by_weight_one(_mm256_mullo_epi32(weight, _mm256_sub_epi32(target, c))));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(channel), moved);
}

// Every entry within rad of the winner moves by the weight of its distance;
// the winner's own weight is 0. Lanes past the range get weight 0 and keep
// their values.
__attribute__((target("avx2"))) void move_neighbours_avx2(LearningState& s, int32_t rad, int32_t j, int32_t b, int32_t g,
                                                          int32_t r)
{
    const int32_t first = j - rad + 1 < 0 ? 0 : j - rad + 1;
    const int32_t end = j + rad > s.entries ? s.entries : j + rad;
    const __m256i vb = _mm256_set1_epi32(b);
    const __m256i vg = _mm256_set1_epi32(g);
    const __m256i vr = _mm256_set1_epi32(r);
    const __m256i lane = _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7);
    for (int32_t p = first; p < end; p += LANES) {
        const __m256i inside = _mm256_cmpgt_epi32(_mm256_set1_epi32(end - p), lane);
        const __m256i weight = _mm256_and_si256(
            inside, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(&s.weight_by_offset[WEIGHT_CENTRE + p - j])));
        move_channel(&s.blue[p], weight, vb);
        move_channel(&s.green[p], weight, vg);
        move_channel(&s.red[p], weight, vr);
    }
}

#endif

}  // namespace

int32_t find_winner_in(LearningState& s, int32_t b, int32_t g, int32_t r)
{
#ifdef COLORNET_X86_KERNELS
    switch (current_kernel()) {
    case Kernel::Avx512: return find_winner_avx512(s, b, g, r);
    case Kernel::Avx2: return find_winner_avx2(s, b, g, r);
    case Kernel::Portable: break;
    }
#endif
    return find_winner_portable(s, b, g, r);
}

void move_neighbours_in(LearningState& s, int32_t rad, int32_t j, int32_t b, int32_t g, int32_t r)
{
#ifdef COLORNET_X86_KERNELS
    if (current_kernel() != Kernel::Portable) return move_neighbours_avx2(s, rad, j, b, g, r);
#endif
    move_neighbours_portable(s, rad, j, b, g, r);
}
