// The runtime's own memory for bytes on their way: the buffers of messages and the writer's
// batches. Small ones come from the heap, large ones are mappings of their own (see
// byte_stream.cpp), so that no multi-MiB block of the runtime's ever passes through the heap.
#ifndef VELT_HOFKIT_SENDRA_SRC_MAPPED_BUFFERS_H
#define VELT_HOFKIT_SENDRA_SRC_MAPPED_BUFFERS_H

#include <cstddef>
#include <cstring>
#include <utility>

namespace velt {
namespace hofkit {
namespace sendra {
namespace detail {

// A buffer of capacity bytes, zeroed when asked; null when the memory cannot be had. mapped is the
// length of its mapping, 0 for the heap.
unsigned char* AcquireBuffer(std::size_t capacity, bool zeroed, std::size_t& mapped);
// Gives back what AcquireBuffer or GrowBuffer gave; a null buffer is nothing.
void ReleaseBuffer(unsigned char* buffer, std::size_t mapped);
// Makes room for capacity bytes, keeping the first used; the new room is not zeroed. False, with
// the buffer unchanged, when the memory cannot be had.
bool GrowBuffer(unsigned char*& buffer, std::size_t& mapped, std::size_t used,
                std::size_t capacity);

// Bytes appended one frame after another, for the writer to send in one go.
class ByteBatch {
 public:
  ByteBatch() = default;
  ~ByteBatch() { ReleaseBuffer(data_, mapped_); }
  ByteBatch(const ByteBatch&) = delete;
  ByteBatch& operator=(const ByteBatch&) = delete;

  std::size_t size() const { return size_; }
  std::size_t capacity() const { return capacity_; }
  bool empty() const { return size_ == 0; }
  unsigned char* data() const { return data_; }

  // Room for capacity bytes in all; false, with the batch unchanged, when it cannot be had.
  bool Reserve(std::size_t capacity) {
    if (capacity <= capacity_) return true;
    if (!GrowBuffer(data_, mapped_, size_, capacity)) return false;
    capacity_ = capacity;
    return true;
  }
  // Within the room reserved.
  void Append(const unsigned char* bytes, std::size_t count) {
    if (count != 0) std::memcpy(data_ + size_, bytes, count);
    size_ += count;
  }
  void Clear() { size_ = 0; }
  // Empties the batch and gives its memory back.
  void Free() {
    ReleaseBuffer(data_, mapped_);
    data_ = nullptr;
    mapped_ = 0;
    capacity_ = 0;
    size_ = 0;
  }
  void Swap(ByteBatch& other) noexcept {
    std::swap(data_, other.data_);
    std::swap(mapped_, other.mapped_);
    std::swap(capacity_, other.capacity_);
    std::swap(size_, other.size_);
  }

 private:
  unsigned char* data_ = nullptr;
  std::size_t mapped_ = 0;
  std::size_t capacity_ = 0;
  std::size_t size_ = 0;
};

}  // namespace detail
}  // namespace sendra
}  // namespace hofkit
}  // namespace velt

#endif
