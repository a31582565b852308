// Heap counting through a replaced global operator new/delete, linked into both bench programs.
// Counting is off until asked for, so that the cases that only time calls pay one relaxed load
// per allocation and no shared cache line.
#pragma once

#include <cstdint>

namespace bench {

struct HeapCount {
  std::uint64_t allocations = 0;  // operator new calls since counting began
  std::int64_t liveBytes = 0;     // usable bytes allocated minus freed since counting began
};

// Starting resets both figures; stopping keeps them readable.
void StartHeapCount();
void StopHeapCount();
HeapCount ReadHeapCount();

}  // namespace bench
