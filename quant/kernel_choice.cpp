// The kernel choice: detected once from the CPU, lowered on request.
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

const Kernel best = detect();
Kernel chosen = best;

}  // namespace

Kernel best_kernel()
{
    return best;
}

void use_kernel(Kernel kernel)
{
    chosen = static_cast<int>(kernel) <= static_cast<int>(best) ? kernel : best;
}

Kernel current_kernel()
{
    return chosen;
}
