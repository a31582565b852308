/*
 * Replaces the global allocation operators with ones built on malloc and posix_memalign that keep
 * a tally while a flag is up. All forms of new end in one of two allocating helpers, and all forms
 * of delete end in a single release helper, because free accepts memory from both sources. The
 * counters are process-wide atomics, so threads add to the same figures. Start zeroes them and
 * raises the flag, stop lowers it.
 */
#include "heap_count.h"

#include <malloc.h>

#include <atomic>
#include <cstdlib>
#include <new>

namespace bench {
namespace {

std::atomic<bool> counting{false};
std::atomic<std::uint64_t> allocations{0};
// Signed, because blocks allocated before the start may be freed while counting and take the
// figure below zero.
std::atomic<std::int64_t> liveBytes{0};

void Counted(void* pointer) {
  if (!counting.load(std::memory_order_relaxed)) return;
  allocations.fetch_add(1, std::memory_order_relaxed);
  // The usable size and not the requested one, so that Release, which knows only the pointer,
  // subtracts the same amount.
  liveBytes.fetch_add(static_cast<std::int64_t>(malloc_usable_size(pointer)),
                      std::memory_order_relaxed);
}

void* Allocate(std::size_t size) {
  // malloc(0) may return null, which would look like a failure, while operator new has to return a
  // real pointer.
  void* pointer = std::malloc(size != 0 ? size : 1);
  if (pointer == nullptr) throw std::bad_alloc();
  Counted(pointer);
  return pointer;
}

void* AllocateAligned(std::size_t size, std::align_val_t alignment) {
  void* pointer = nullptr;
  std::size_t align = static_cast<std::size_t>(alignment);
  // posix_memalign demands at least pointer alignment: with 8-byte pointers a request for 4
  // becomes 8.
  if (align < sizeof(void*)) align = sizeof(void*);
  if (posix_memalign(&pointer, align, size != 0 ? size : 1) != 0) throw std::bad_alloc();
  Counted(pointer);
  return pointer;
}

void Release(void* pointer) noexcept {
  if (pointer == nullptr) return;
  if (counting.load(std::memory_order_relaxed)) {
    // The size must be read before the block is freed.
    liveBytes.fetch_sub(static_cast<std::int64_t>(malloc_usable_size(pointer)),
                        std::memory_order_relaxed);
  }
  std::free(pointer);
}

}  // namespace

void StartHeapCount() {
  // Zeroed before the flag goes up, otherwise allocations counted in between would be lost.
  allocations.store(0, std::memory_order_relaxed);
  liveBytes.store(0, std::memory_order_relaxed);
  counting.store(true, std::memory_order_seq_cst);
}

void StopHeapCount() { counting.store(false, std::memory_order_seq_cst); }

// Two separate loads: while other threads allocate, the figures may belong to slightly different
// moments.
HeapCount ReadHeapCount() {
  HeapCount count;
  count.allocations = allocations.load(std::memory_order_relaxed);
  count.liveBytes = liveBytes.load(std::memory_order_relaxed);
  return count;
}

}  // namespace bench

void* operator new(std::size_t size) { return bench::Allocate(size); }
void* operator new[](std::size_t size) { return bench::Allocate(size); }
// The exception must be caught here, since leaving a noexcept function would end the program.
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  try {
    return bench::Allocate(size);
  } catch (...) {
    return nullptr;
  }
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
  try {
    return bench::Allocate(size);
  } catch (...) {
    return nullptr;
  }
}
void* operator new(std::size_t size, std::align_val_t alignment) {
  return bench::AllocateAligned(size, alignment);
}
void* operator new[](std::size_t size, std::align_val_t alignment) {
  return bench::AllocateAligned(size, alignment);
}
void* operator new(std::size_t size, std::align_val_t alignment, const std::nothrow_t&) noexcept {
  try {
    return bench::AllocateAligned(size, alignment);
  } catch (...) {
    return nullptr;
  }
}
void* operator new[](std::size_t size, std::align_val_t alignment, const std::nothrow_t&) noexcept {
  try {
    return bench::AllocateAligned(size, alignment);
  } catch (...) {
    return nullptr;
  }
}

// Size and alignment arguments are ignored in all forms below; free needs only the pointer.
void operator delete(void* pointer) noexcept { bench::Release(pointer); }
void operator delete[](void* pointer) noexcept { bench::Release(pointer); }
void operator delete(void* pointer, std::size_t) noexcept { bench::Release(pointer); }
void operator delete[](void* pointer, std::size_t) noexcept { bench::Release(pointer); }
void operator delete(void* pointer, const std::nothrow_t&) noexcept { bench::Release(pointer); }
void operator delete[](void* pointer, const std::nothrow_t&) noexcept { bench::Release(pointer); }
void operator delete(void* pointer, std::align_val_t) noexcept { bench::Release(pointer); }
void operator delete[](void* pointer, std::align_val_t) noexcept { bench::Release(pointer); }
void operator delete(void* pointer, std::size_t, std::align_val_t) noexcept {
  bench::Release(pointer);
}
void operator delete[](void* pointer, std::size_t, std::align_val_t) noexcept {
  bench::Release(pointer);
}
void operator delete(void* pointer, std::align_val_t, const std::nothrow_t&) noexcept {
  bench::Release(pointer);
}
void operator delete[](void* pointer, std::align_val_t, const std::nothrow_t&) noexcept {
  bench::Release(pointer);
}
