#ifndef TINCTA_TESTS_PLATFORM_ALLOC_PROBE_H
#define TINCTA_TESTS_PLATFORM_ALLOC_PROBE_H

#include <cstddef>

namespace alloc_probe {

// Largest single operator new request on this thread since the probe was made.
class LargestAllocation {
 public:
  LargestAllocation();
  ~LargestAllocation();
  std::size_t Bytes() const;
};

}  // namespace alloc_probe

#endif
