// The kernel choice: detected once from the CPU; a request is never
// granted beyond it.
#include "kernel_choice.hpp"

namespace {

Kernel detect()
{
#ifdef COLORNET_X86_KERNELS
    __builtin_cpu_init();
    if (__builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw")) return Kernel::Avx512;
    if (__builtin_cpu_supports("avx2")) return Kernel::Avx2;
#endif
    return Kernel::Portable;
}

}  // namespace

Kernel best_kernel()
{
    static const Kernel best = detect();   // thread-safe, once
    return best;
}

Kernel usable_kernel(Kernel wanted)
{
    const Kernel best = best_kernel();
    return static_cast<int>(wanted) <= static_cast<int>(best) ? wanted : best;
}
