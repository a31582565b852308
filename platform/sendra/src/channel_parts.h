// What the framing, the writer and the threads of a channel share.
#ifndef VELT_HOFKIT_SENDRA_SRC_CHANNEL_PARTS_H
#define VELT_HOFKIT_SENDRA_SRC_CHANNEL_PARTS_H

#include <chrono>
#include <cstddef>
#include <cstdint>

namespace velt {
namespace hofkit {
namespace sendra {
namespace detail {

constexpr std::size_t kReadBufferSize = 64 * 1024;
// Frames up to this size may be handed to the thread already writing rather than waited for.
constexpr std::uint32_t kHandOverLimit = 4096;
// What may wait for the writer, handed over; beyond it writers wait in turn, and once every pool
// thread waits to write nobody reads the peer's requests until it reads its replies. The writer's
// own batch is as large at most, so 4 MiB in all wait for one peer.
constexpr std::size_t kMaxHandedOver = 2 * 1024 * 1024;
// Room for handed-over frames that is kept for the next burst; more is given back.
constexpr std::size_t kKeptHandOverRoom = 64 * 1024;
// What a caller that the peer's room stops may hand to a pool thread to send for it.
constexpr std::size_t kCarryLimit = 64 * 1024;
// A body's memory: this much at first, then twice as much each time it fills, so that what a
// frame takes follows the bytes that really arrive, not the length its header announces.
constexpr std::uint32_t kFirstBodyStep = 1024 * 1024;
// A greeting carries the protocol's checksum; anything longer is not one.
constexpr std::uint32_t kMaxGreeting = 4096;

inline void PutU32(unsigned char* out, std::uint32_t value) {
  out[0] = static_cast<unsigned char>(value);
  out[1] = static_cast<unsigned char>(value >> 8);
  out[2] = static_cast<unsigned char>(value >> 16);
  out[3] = static_cast<unsigned char>(value >> 24);
}

inline std::uint32_t GetU32(const unsigned char* in) {
  return static_cast<std::uint32_t>(in[0]) | static_cast<std::uint32_t>(in[1]) << 8 |
         static_cast<std::uint32_t>(in[2]) << 16 | static_cast<std::uint32_t>(in[3]) << 24;
}

// Milliseconds left until the deadline, rounded up so that a wait never ends early.
inline int MillisecondsUntil(std::chrono::steady_clock::time_point deadline) {
  auto left = deadline - std::chrono::steady_clock::now();
  if (left <= std::chrono::steady_clock::duration::zero()) return 0;
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(left).count() + 1;
  return ms > INT32_MAX ? INT32_MAX : static_cast<int>(ms);
}

}  // namespace detail
}  // namespace sendra
}  // namespace hofkit
}  // namespace velt

#endif
