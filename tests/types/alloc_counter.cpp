#include "alloc_counter.h"

#include <cstdlib>
#include <new>

namespace {
thread_local bool counting = false;
thread_local std::size_t count = 0;
}  // namespace

namespace types_test {
AllocationCounter::AllocationCounter() {
  count = 0;
  counting = true;
}
AllocationCounter::~AllocationCounter() { counting = false; }
std::size_t AllocationCounter::Count() const { return count; }
}  // namespace types_test

// The array and nothrow forms of the standard library forward to these.
void* operator new(std::size_t size) {
  if (counting) ++count;
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
