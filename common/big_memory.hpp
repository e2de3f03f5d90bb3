// Memory for large buffers: pictures, indices, rows, tables of megabytes.
// Every page of a fresh block costs a page fault when first touched, and on
// a virtual machine a fault costs microseconds. A block of a huge page or
// more is handed out rounded up to whole, aligned huge pages and marked for
// them, so that a system that grants huge pages on request maps it in a
// few faults (on the shared photos, up to a quarter of a conversion's
// time); the rounding is address space, resident only where huge pages are
// granted, and not counted by the memory limit. Elsewhere (WebAssembly has
// no pages to fault), and for smaller blocks, it is plain malloc. Either
// way the block is freed with std::free (FreeBlock, for unique_ptr).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include <sys/mman.h>

constexpr std::size_t HUGE_PAGE_BYTES = std::size_t{2} << 20;

inline void* big_malloc(std::size_t size)
{
#if defined(MADV_HUGEPAGE) && !defined(__EMSCRIPTEN__)
    if (size >= HUGE_PAGE_BYTES) {
        const std::size_t whole = (size + HUGE_PAGE_BYTES - 1) / HUGE_PAGE_BYTES * HUGE_PAGE_BYTES;
        void* memory = std::aligned_alloc(HUGE_PAGE_BYTES, whole);
        // Without room for whole huge pages (a 32-bit address space nearly
        // full), a plain block still does.
        if (memory == nullptr) return std::malloc(size);
        madvise(memory, whole, MADV_HUGEPAGE);   // a hint: refused, it only costs time
        return memory;
    }
#endif
    return std::malloc(size);
}

// big_malloc's block of `count` elements of `size` bytes, zeroed; null when
// the product overflows or there is no memory.
inline void* big_calloc(std::size_t count, std::size_t size)
{
    if (size != 0 && count > SIZE_MAX / size) return nullptr;
    if (count * size < HUGE_PAGE_BYTES) return std::calloc(count, size);
    void* memory = big_malloc(count * size);
    if (memory != nullptr) std::memset(memory, 0, count * size);
    return memory;
}

struct FreeBlock {
    void operator()(void* block) const { std::free(block); }
};
