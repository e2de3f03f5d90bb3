// Whole-network pixel search: portable, AVX2 and AVX-512 versions of the
// same key arithmetic.
#include "search_kernels.hpp"

#include <climits>
#include <cstdlib>

#include "learning_kernels.hpp"
#include "quant.hpp"

#if defined(__x86_64__) || defined(__i386__)
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wuninitialized"   // GCC bug 105593, as in learning_kernels.cpp
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#include <immintrin.h>
#define COLORNET_X86 1
#endif

namespace {

constexpr int32_t RANK_BITS = 9;              // ranks of 256 positions fit in 9 bits
constexpr int32_t RANK_MASK = (1 << RANK_BITS) - 1;
constexpr int32_t FAR_COLOUR = 30000;         // unused slots: never the least key

// A rank back to the offset from the start: 0, 1, 2, 3, 4 ... become
// 0, -1, 1, -2, 2 ... (the vector code computes ranks as (offset << 1) ^
// (offset >> 31)).
int32_t offset_of(int32_t rank)
{
    return (rank >> 1) ^ -(rank & 1);
}

#ifdef COLORNET_X86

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

void build_search_table(SearchTable& table)
{
    table.slots = (entry_count + SEARCH_LANES - 1) / SEARCH_LANES * SEARCH_LANES;
    for (int32_t p = 0; p < SEARCH_SLOTS; ++p) {
        const bool used = p < entry_count;
        const NetworkEntry& e = net_table[static_cast<std::size_t>(used ? p : 0)];
        table.blue[p] = used ? e.blue : FAR_COLOUR;
        table.green[p] = used ? e.green : FAR_COLOUR;
        table.red[p] = used ? e.red : FAR_COLOUR;
        table.index[p] = static_cast<uint8_t>(used ? e.index : 0);
        table.start[p] = green_index[static_cast<std::size_t>(p)];
    }
}

int32_t search_table_index(const SearchTable& table, int32_t b, int32_t g, int32_t r)
{
#ifdef COLORNET_X86
    switch (current_kernel()) {
    case Kernel::Avx512: return search_avx512(table, b, g, r);
    case Kernel::Avx2: return search_avx2(table, b, g, r);
    case Kernel::Portable: break;
    }
#endif
    return search_palette_index(b, g, r);   // the walk itself, scalar code's fastest form
}
