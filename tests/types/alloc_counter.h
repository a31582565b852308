// Counts operator new calls made on this thread while a counter is alive; the library's own
// allocations count too, since the replacement operator new is the process's.
#pragma once

#include <cstddef>

namespace types_test {

class AllocationCounter {
 public:
  AllocationCounter();
  ~AllocationCounter();
  AllocationCounter(const AllocationCounter&) = delete;
  AllocationCounter& operator=(const AllocationCounter&) = delete;
  std::size_t Count() const;
};

}  // namespace types_test
