// Which version of the vector kernels runs: the best one the CPU has, or a
// lesser one a test asks for to compare them. Every version does the same
// integer arithmetic, so the choice changes the speed and never a result.
#pragma once

// The x86 versions are compiled in on x86 unless the build asks for the
// portable kernels alone (COLORNET_PORTABLE_ONLY), e.g. to time them.
#if (defined(__x86_64__) || defined(__i386__)) && !defined(COLORNET_PORTABLE_ONLY)
#define COLORNET_X86_KERNELS 1
#endif

// Scalar is the arithmetic one entry at a time, the reference the tests
// compare the vector kernels against; it is never chosen by itself.
enum class Kernel { Scalar, Portable, Avx2, Avx512 };

Kernel best_kernel();
// Never more than best_kernel(): a request beyond it gets the best one.
void use_kernel(Kernel kernel);
Kernel current_kernel();
