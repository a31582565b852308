#include "alloc_probe.h"

#include <cstdlib>
#include <new>

namespace {
thread_local bool probing = false;
thread_local std::size_t largest = 0;
}  // namespace

namespace alloc_probe {
LargestAllocation::LargestAllocation() {
  largest = 0;
  probing = true;
}
LargestAllocation::~LargestAllocation() { probing = false; }
std::size_t LargestAllocation::Bytes() const { return largest; }
}  // namespace alloc_probe

// The array and nothrow forms of the standard library forward to these.
void* operator new(std::size_t size) {
  if (probing && size > largest) largest = size;
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
