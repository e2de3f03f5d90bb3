// Pixel search over a snapshot of the sorted network: the outward green
// walk, and AVX2 and AVX-512 versions of the whole-network key pass that
// give the same index.
#include "search_kernels.hpp"

#include <climits>
#include <cstdlib>

#include "kernel_choice.hpp"

#ifdef COLORNET_X86_KERNELS
#if defined(__GNUC__) && !defined(__clang__)
// GCC 12 reports its own AVX-512 intrinsics (built on an "undefined" vector)
// as reading uninitialised values wherever they are inlined (GCC bug 105593).
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#include <immintrin.h>
#endif

namespace {

constexpr int32_t FAR_DISTANCE = 1000;   // beyond the largest city-block distance, 3 x 255

// Walks outward from the start of the pixel's green, up before down, and
// stops each direction once the green difference alone is no closer than
// the best so far.
int32_t walk(const SearchTable& t, int32_t b, int32_t g, int32_t r)
{
    int32_t best_distance = FAR_DISTANCE;
    int32_t best = -1;
    // Replaces the best only when strictly closer: of equally close
    // entries the first met stays.
    auto consider = [&](int32_t p, int32_t gap) {
        int32_t d = gap + std::abs(t.blue[p] - b);
        if (d < best_distance) {
            d += std::abs(t.red[p] - r);
            if (d < best_distance) {
                best_distance = d;
                best = t.index[p];
            }
        }
    };
    int32_t up = t.start[static_cast<std::size_t>(g)];
    int32_t down = up - 1;
    while (up < t.entries || down >= 0) {
        if (up < t.entries) {
            const int32_t gap = t.green[up] - g;
            if (gap >= best_distance) {
                up = t.entries;   // every entry further up is at least as far
            } else {
                consider(up++, std::abs(gap));
            }
        }
        if (down >= 0) {
            const int32_t gap = g - t.green[down];
            if (gap >= best_distance) {
                down = -1;
            } else {
                consider(down--, std::abs(gap));
            }
        }
    }
    return best;
}

#ifdef COLORNET_X86_KERNELS

constexpr int32_t RANK_BITS = 9;              // ranks of 256 positions fit in 9 bits
constexpr int32_t RANK_MASK = (1 << RANK_BITS) - 1;

// A rank back to the offset from the start: 0, 1, 2, 3, 4 ... become
// 0, -1, 1, -2, 2 ... (the vector code computes ranks as (offset << 1) ^
// (offset >> 31)).
int32_t offset_of(int32_t rank)
{
    return (rank >> 1) ^ -(rank & 1);
}

__attribute__((target("avx2"))) int32_t search_avx2(const SearchTable& t, int32_t b, int32_t g, int32_t r)
{
    const int32_t start = t.start[static_cast<std::size_t>(g)];
    const __m256i vb = _mm256_set1_epi32(b);
    const __m256i vg = _mm256_set1_epi32(g);
    const __m256i vr = _mm256_set1_epi32(r);
    const __m256i step = _mm256_set1_epi32(8);
    __m256i offset = _mm256_sub_epi32(_mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7), _mm256_set1_epi32(start));
    __m256i least = _mm256_set1_epi32(INT_MAX);
    for (int32_t p = 0; p < t.slots; p += 8) {
        const __m256i distance = _mm256_add_epi32(
            _mm256_add_epi32(_mm256_abs_epi32(_mm256_sub_epi32(_mm256_load_si256(reinterpret_cast<const __m256i*>(&t.blue[p])), vb)),
                             _mm256_abs_epi32(_mm256_sub_epi32(_mm256_load_si256(reinterpret_cast<const __m256i*>(&t.green[p])), vg))),
            _mm256_abs_epi32(_mm256_sub_epi32(_mm256_load_si256(reinterpret_cast<const __m256i*>(&t.red[p])), vr)));
        const __m256i rank = _mm256_xor_si256(_mm256_slli_epi32(offset, 1), _mm256_srai_epi32(offset, 31));
        least = _mm256_min_epi32(least, _mm256_or_si256(_mm256_slli_epi32(distance, RANK_BITS), rank));
        offset = _mm256_add_epi32(offset, step);
    }
    least = _mm256_min_epi32(least, _mm256_shuffle_epi32(least, _MM_SHUFFLE(2, 3, 0, 1)));
    least = _mm256_min_epi32(least, _mm256_shuffle_epi32(least, _MM_SHUFFLE(1, 0, 3, 2)));
    least = _mm256_min_epi32(least, _mm256_permute2x128_si256(least, least, 1));
    const int32_t key = _mm256_cvtsi256_si32(least);
    return t.index[static_cast<std::size_t>(start + offset_of(key & RANK_MASK))];
}

__attribute__((target("avx512f"))) int32_t search_avx512(const SearchTable& t, int32_t b, int32_t g, int32_t r)
{
    const int32_t start = t.start[static_cast<std::size_t>(g)];
    const __m512i vb = _mm512_set1_epi32(b);
    const __m512i vg = _mm512_set1_epi32(g);
    const __m512i vr = _mm512_set1_epi32(r);
    const __m512i step = _mm512_set1_epi32(SEARCH_LANES);
    __m512i offset = _mm512_sub_epi32(_mm512_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15),
                                      _mm512_set1_epi32(start));
    __m512i least = _mm512_set1_epi32(INT_MAX);
    for (int32_t p = 0; p < t.slots; p += SEARCH_LANES) {
        const __m512i distance = _mm512_add_epi32(
            _mm512_add_epi32(_mm512_abs_epi32(_mm512_sub_epi32(_mm512_load_si512(&t.blue[p]), vb)),
                             _mm512_abs_epi32(_mm512_sub_epi32(_mm512_load_si512(&t.green[p]), vg))),
            _mm512_abs_epi32(_mm512_sub_epi32(_mm512_load_si512(&t.red[p]), vr)));
        const __m512i rank = _mm512_xor_si512(_mm512_slli_epi32(offset, 1), _mm512_srai_epi32(offset, 31));
        least = _mm512_min_epi32(least, _mm512_or_si512(_mm512_slli_epi32(distance, RANK_BITS), rank));
        offset = _mm512_add_epi32(offset, step);
    }
    const int32_t key = _mm512_reduce_min_epi32(least);
    return t.index[static_cast<std::size_t>(start + offset_of(key & RANK_MASK))];
}

#endif

}  // namespace

int32_t search_table_index(const SearchTable& table, int32_t b, int32_t g, int32_t r)
{
#ifdef COLORNET_X86_KERNELS
    switch (current_kernel()) {
    case Kernel::Avx512: return search_avx512(table, b, g, r);
    case Kernel::Avx2: return search_avx2(table, b, g, r);
    case Kernel::Scalar:
    case Kernel::Portable: break;
    }
#endif
    return walk(table, b, g, r);
}
