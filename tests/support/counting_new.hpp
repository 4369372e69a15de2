#pragma once

// Replaces every form of operator new and delete for the test program that
// includes this header (in one source file only), so that each allocation
// is counted and each pairs with the replaced delete; the nothrow forms too,
// which temporary buffers of the standard algorithms use.

#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <new>

namespace counting_new {

// Allocations and their bytes since the program started.
inline std::atomic<long> calls{0};
inline std::atomic<long> bytes{0};
// The largest single allocation while `watching` is set.
inline std::atomic<bool> watching{false};
inline std::atomic<std::size_t> largest{0};

inline void* allocate(std::size_t size, std::size_t alignment) {
  calls.fetch_add(1, std::memory_order_relaxed);
  bytes.fetch_add(static_cast<long>(size), std::memory_order_relaxed);
  if (watching.load(std::memory_order_relaxed)) {
    std::size_t seen = largest.load(std::memory_order_relaxed);
    while (size > seen && !largest.compare_exchange_weak(seen, size)) {
    }
  }
  if (size == 0) size = 1;
  void* p = alignment <= alignof(std::max_align_t)
                ? std::malloc(size)
                : std::aligned_alloc(alignment, (size + alignment - 1) / alignment * alignment);
  if (p == nullptr) throw std::bad_alloc();
  return p;
}

inline void* allocateOrNull(std::size_t size, std::size_t alignment) noexcept {
  try {
    return allocate(size, alignment);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

}  // namespace counting_new

// The replacements pair malloc with free; GCC's new/delete pairing check
// would warn once they are inlined into the standard containers.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

void* operator new(std::size_t size) {
  return counting_new::allocate(size, 0);
}
void* operator new(std::size_t size, std::align_val_t a) {
  return counting_new::allocate(size, static_cast<std::size_t>(a));
}
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  return counting_new::allocateOrNull(size, 0);
}
void* operator new(std::size_t size, std::align_val_t a, const std::nothrow_t&) noexcept {
  return counting_new::allocateOrNull(size, static_cast<std::size_t>(a));
}
void operator delete(void* p) noexcept {
  std::free(p);
}
void operator delete(void* p, const std::nothrow_t&) noexcept {
  std::free(p);
}
void operator delete(void* p, std::align_val_t, const std::nothrow_t&) noexcept {
  std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
  std::free(p);
}
void operator delete(void* p, std::align_val_t) noexcept {
  std::free(p);
}
void operator delete(void* p, std::size_t, std::align_val_t) noexcept {
  std::free(p);
}
