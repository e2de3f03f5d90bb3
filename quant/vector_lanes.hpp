// The compilers' generic vectors as the kernels use them: N lanes of 16 and
// of 32 bits, which each compiler lowers to the target's own vector
// instructions in as many registers as it takes, and the least lane of one.
// Vectors travel by reference: the kernels are built for several
// instruction sets, whose vector-passing conventions differ.
#pragma once

#include <cstdint>
#include <cstring>
#include <type_traits>

// 16-bit lanes a step: one register's worth on 128-bit vector units (SSE2,
// NEON, WebAssembly SIMD, ...), where wider generic vectors make GCC split
// the selects into scalar code; and AVX2's 256-bit registers.
constexpr int32_t PORTABLE_LANES = 8;
constexpr int32_t AVX2_LANES = 16;

template <int N>
struct Lanes {
    typedef int16_t Narrow __attribute__((vector_size(2 * N)));
    typedef uint16_t Unsigned __attribute__((vector_size(2 * N)));
    typedef int32_t Wide __attribute__((vector_size(4 * N)));
};

// The least of a vector's lanes, by halves.
template <typename Vector>
[[gnu::always_inline]] inline auto least_lane(const Vector& lanes)
{
    constexpr std::size_t LANES = sizeof(Vector) / sizeof(lanes[0]);
    if constexpr (LANES == 1) {
        return lanes[0];
    } else {
        typedef std::remove_cvref_t<decltype(lanes[0])> Element;
        typedef Element Half __attribute__((vector_size(sizeof(Vector) / 2)));
        Half low;
        Half high;
        std::memcpy(&low, &lanes, sizeof low);
        std::memcpy(&high, reinterpret_cast<const char*>(&lanes) + sizeof low, sizeof high);
        const Half least = low < high ? low : high;
        return least_lane(least);
    }
}
