// Pixel search over a snapshot of the sorted network: the outward green
// walk, and one source of the whole-network key pass on the compilers'
// generic vectors, built for the baseline instruction set (portable) and,
// on x86, for AVX2 and AVX-512; every version gives the walk's index.
#include "search_kernels.hpp"

#include <cstdlib>
#include <cstring>

#include "kernel_choice.hpp"
#include "vector_lanes.hpp"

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

// The search in two passes over N entries a step, every value in 16 bits.
// The first pass finds the least distance and keeps each entry's distance;
// the second takes, of the entries at that distance, the least rank: its
// place in the order the walk meets entries, (offset << 1) ^ (offset >> 15)
// for the offset from start[g] (0, -1, 1, -2 ... give 0, 1, 2, 3 ...).
//
// Ranges: a colour is 0 ... 255 and a slot past the entries holds
// FAR_COLOUR, so a distance is at most 3 x FAR_COLOUR = 30000, below
// INT16_MAX, and an entry's is at most 765, below any such slot's. Offsets
// are -256 ... 255 (positions 0 ... 255, start 0 ... 256), so ranks are
// 0 ... 511, below INT16_MAX, which stands for "not at the least distance".
// The steps cover the entries rounded up to N, all inside the table's slots.
static_assert(3 * FAR_COLOUR <= INT16_MAX && FAR_COLOUR - 255 > 3 * 255);
template <int N>
[[gnu::always_inline]] inline int32_t search_vector(const SearchTable& t, int32_t b, int32_t g, int32_t r)
{
    using Narrow = typename Lanes<N>::Narrow;
    alignas(64) std::array<int16_t, MAX_COLOURS> distances;
    const Narrow target_b = Narrow{} + static_cast<int16_t>(b);
    const Narrow target_g = Narrow{} + static_cast<int16_t>(g);
    const Narrow target_r = Narrow{} + static_cast<int16_t>(r);
    Narrow least = Narrow{} + INT16_MAX;
    for (int32_t p = 0; p < t.entries; p += N) {
        const auto at = static_cast<std::size_t>(p);
        Narrow blue, green, red;
        std::memcpy(&blue, &t.blue[at], sizeof blue);
        std::memcpy(&green, &t.green[at], sizeof green);
        std::memcpy(&red, &t.red[at], sizeof red);
        Narrow db = blue - target_b;
        Narrow dg = green - target_g;
        Narrow dr = red - target_r;
        db = db < 0 ? -db : db;
        dg = dg < 0 ? -dg : dg;
        dr = dr < 0 ? -dr : dr;
        const Narrow distance = db + dg + dr;
        std::memcpy(&distances[at], &distance, sizeof distance);
        least = distance < least ? distance : least;
    }
    const Narrow closest = Narrow{} + least_lane(least);

    const int32_t start = t.start[static_cast<std::size_t>(g)];
    Narrow offset;
    for (int k = 0; k < N; ++k) offset[k] = static_cast<int16_t>(k - start);
    Narrow first = Narrow{} + INT16_MAX;
    for (int32_t p = 0; p < t.entries; p += N) {
        Narrow distance;
        std::memcpy(&distance, &distances[static_cast<std::size_t>(p)], sizeof distance);
        const Narrow rank = (offset + offset) ^ (offset >> 15);
        const Narrow key = distance == closest ? rank : INT16_MAX;
        first = key < first ? key : first;
        offset += static_cast<int16_t>(N);
    }
    // The rank back to its offset: 0, 1, 2, 3 ... become 0, -1, 1, -2 ...
    const int32_t rank = least_lane(first);
    return t.index[static_cast<std::size_t>(start + ((rank >> 1) ^ -(rank & 1)))];
}

int32_t search_portable(const SearchTable& t, int32_t b, int32_t g, int32_t r)
{
    return search_vector<PORTABLE_LANES>(t, b, g, r);
}

#ifdef COLORNET_X86_KERNELS

static_assert(SEARCH_LANES % AVX2_LANES == 0 && SEARCH_LANES % PORTABLE_LANES == 0);

__attribute__((target("avx2"))) int32_t search_avx2(const SearchTable& t, int32_t b, int32_t g, int32_t r)
{
    return search_vector<AVX2_LANES>(t, b, g, r);
}

__attribute__((target("avx512f,avx512bw"))) int32_t search_avx512(const SearchTable& t, int32_t b, int32_t g, int32_t r)
{
    return search_vector<SEARCH_LANES>(t, b, g, r);
}

#endif

}  // namespace

int32_t search_table_index(const SearchTable& table, int32_t b, int32_t g, int32_t r)
{
    switch (table.kernel) {
#ifdef COLORNET_X86_KERNELS
    case Kernel::Avx512: return search_avx512(table, b, g, r);
    case Kernel::Avx2: return search_avx2(table, b, g, r);
#endif
    case Kernel::Scalar: return walk(table, b, g, r);
    default: return BASELINE_VECTORS ? search_portable(table, b, g, r) : walk(table, b, g, r);
    }
}
