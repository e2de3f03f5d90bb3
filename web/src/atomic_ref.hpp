// std::atomic_ref for the C++ library emscripten 3.1.6 brings (libc++ 14,
// which has not got it yet): the loads and stores the engine uses, through
// the compiler's atomic built-ins. Forced into every C++ file of the
// WebAssembly build with -include; a library that has it keeps its own.
#pragma once

#include <atomic>

#ifndef __cpp_lib_atomic_ref
namespace std {

template <typename T>
class atomic_ref {
public:
    explicit atomic_ref(T& object) noexcept : object_(&object) {}
    T load(memory_order order = memory_order_seq_cst) const noexcept
    {
        return __atomic_load_n(object_, to_builtin(order));
    }
    void store(T value, memory_order order = memory_order_seq_cst) const noexcept
    {
        __atomic_store_n(object_, value, to_builtin(order));
    }

private:
    static constexpr int to_builtin(memory_order order) noexcept
    {
        switch (order) {
        case memory_order_relaxed: return __ATOMIC_RELAXED;
        case memory_order_consume: return __ATOMIC_CONSUME;
        case memory_order_acquire: return __ATOMIC_ACQUIRE;
        case memory_order_release: return __ATOMIC_RELEASE;
        case memory_order_acq_rel: return __ATOMIC_ACQ_REL;
        default: return __ATOMIC_SEQ_CST;
        }
    }
    T* object_;
};

}  // namespace std
#endif
