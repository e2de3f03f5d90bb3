// Preloaded into the tool (LD_PRELOAD) by the mapping shortage tests: one of
// the mapping's own allocations fails, as when memory runs out there, and
// every other allocation passes. COLORNET_SHORT_OF says which:
// - "colour_cache": the colour cache's table, a calloc of CACHE_MIN_SLOTS
//   or more 4-byte slots (the cache's smallest size; nothing else in the
//   tool asks calloc for that much);
// - "mapping_job": the mapping job's record, the second over-aligned
//   nothrow new of the run (the network's record is the first).
// Without COLORNET_SHORT_OF nothing fails.
#include <dlfcn.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <type_traits>

namespace {

constexpr std::size_t CACHE_MIN_SLOTS = std::size_t{1} << 14;
constexpr int MAPPING_JOB_CALL = 2;

using CallocFunction = void* (*)(std::size_t, std::size_t);
using AlignedNewFunction = void* (*)(std::size_t, std::align_val_t, const std::nothrow_t&);

bool resolving = false;   // while dlsym looks up the next calloc
int aligned_news = 0;

bool short_of(const char* what)
{
    const char* wanted = std::getenv("COLORNET_SHORT_OF");
    return wanted != nullptr && std::strcmp(wanted, what) == 0;
}

}  // namespace

extern "C" void* calloc(std::size_t count, std::size_t size)
{
    static CallocFunction next = nullptr;
    if (next == nullptr) {
        // dlsym may itself ask calloc for a little memory; it copes with none.
        if (resolving) return nullptr;
        resolving = true;
        next = reinterpret_cast<CallocFunction>(dlsym(RTLD_NEXT, "calloc"));
        resolving = false;
        if (next == nullptr) std::abort();
    }
    if (size == sizeof(uint32_t) && count >= CACHE_MIN_SLOTS && short_of("colour_cache")) {
        errno = ENOMEM;
        return nullptr;
    }
    return next(count, size);
}

void* operator new(std::size_t size, std::align_val_t alignment, const std::nothrow_t& tag) noexcept
{
    static AlignedNewFunction next = nullptr;
    if (next == nullptr) {
        // operator new(std::size_t, std::align_val_t, const std::nothrow_t&), as the size type mangles.
        const char* symbol = std::is_same_v<std::size_t, unsigned long> ? "_ZnwmSt11align_val_tRKSt9nothrow_t"
                                                                          : "_ZnwjSt11align_val_tRKSt9nothrow_t";
        next = reinterpret_cast<AlignedNewFunction>(dlsym(RTLD_NEXT, symbol));
        if (next == nullptr) std::abort();
    }
    if (++aligned_news == MAPPING_JOB_CALL && short_of("mapping_job")) return nullptr;
    return next(size, alignment, tag);
}
