// Which version of the vector kernels runs: the best one the CPU has, or a
// lesser one a test asks for to compare them. Every version does the same
// integer arithmetic, so the choice changes the speed and never a result.
#pragma once

// The x86 versions are compiled in on x86 unless the build asks for the
// portable kernels alone (COLORNET_PORTABLE_ONLY), e.g. to time them.
#if (defined(__x86_64__) || defined(__i386__)) && !defined(COLORNET_PORTABLE_ONLY)
#define COLORNET_X86_KERNELS 1
#endif

// Whether the baseline instruction set has a vector unit for the portable
// kernels. Without one (32-bit x86 before SSE2, s390x before z13) the
// compilers lower the vectors to scalar code that is slower than plain
// scalar code (on i386, 3.4 times for learning and up to ten times for the
// search), so the portable kernel is the scalar one there. WebAssembly has
// one when built with -msimd128 (its 128-bit v128 type).
#if defined(__SSE2__) || defined(__ARM_NEON) || defined(__ALTIVEC__) || defined(__VX__) || \
    defined(__wasm_simd128__)
constexpr bool BASELINE_VECTORS = true;
#else
constexpr bool BASELINE_VECTORS = false;
#endif

// Scalar is the arithmetic one entry at a time, the reference the tests
// compare the vector kernels against; it is never chosen by itself.
enum class Kernel { Scalar, Portable, Avx2, Avx512 };

Kernel best_kernel();
// The kernel that runs when `wanted` is asked for: never more than
// best_kernel(), as a kernel beyond it would run instructions the CPU lacks.
Kernel usable_kernel(Kernel wanted);
