// Reference counts arrive from the peer, so their 32-bit arithmetic wraps around (two's
// complement) instead of overflowing: a hostile count cannot reach undefined behaviour.
#pragma once

#include <cstdint>

namespace velt::iface::tincta::detail {

inline int AddCount(int count, int delta) {
  return static_cast<int>(static_cast<std::uint32_t>(count) + static_cast<std::uint32_t>(delta));
}

inline int SubtractCount(int count, int delta) {
  return static_cast<int>(static_cast<std::uint32_t>(count) - static_cast<std::uint32_t>(delta));
}

}  // namespace velt::iface::tincta::detail
