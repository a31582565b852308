#ifndef VELT_HOFKIT_SENDRA_BYTE_STREAM_H
#define VELT_HOFKIT_SENDRA_BYTE_STREAM_H

#include "tovi/require_cxx17.h"

#include <cstddef>
#include <cstring>
#include <memory>
#include <vector>

namespace velt {
namespace hofkit {
namespace sendra {

// The bytes of one message. The buffer is allocated once, at the capacity asked for, and nothing
// ever reaches outside it: a write beyond the capacity or a read beyond what was written marks the
// stream failed instead, and from then on every read yields zero bytes from a scratch area and
// every write is dropped. A failed stream is never sent.
//
// Large buffers are mappings of their own, which go back to the system when the stream is freed
// (a few recently freed ones are kept for the next large streams).
class ByteStream {
 public:
  explicit ByteStream(unsigned int capacity);
  // For a stream that its maker fills through Extend before anyone else sees it: the room is not
  // zeroed first.
  struct Unfilled {};
  ByteStream(unsigned int capacity, Unfilled);
  ~ByteStream();

  ByteStream(const ByteStream&) = delete;
  ByteStream& operator=(const ByteStream&) = delete;

  // Appends the bytes, or nothing at all if they do not fit.
  void Write(const void* bytes, unsigned int byteCount) {
    if (failed_ || byteCount > capacity_ - size_ || (bytes == nullptr && byteCount != 0)) {
      MarkFailed();
      return;
    }
    if (byteCount != 0) std::memcpy(buffer_ + size_, bytes, byteCount);
    size_ += byteCount;
  }

  // The next byteCount bytes; the pointer stays valid as long as the stream.
  const unsigned char* Read(unsigned int byteCount) {
    if (failed_ || byteCount > size_ - readPosition_) return ReadPastEnd(byteCount);
    const unsigned char* bytes = buffer_ + readPosition_;
    readPosition_ += byteCount;
    return bytes;
  }

  // Reserves byteCount bytes at the write position for the caller to fill, e.g. from a socket.
  unsigned char* Extend(unsigned int byteCount) {
    if (failed_ || byteCount > capacity_ - size_) {
      MarkFailed();
      return nullptr;
    }
    unsigned char* bytes = buffer_ + size_;
    size_ += byteCount;
    return bytes;
  }

  // Raises the capacity to at least capacity, keeping what was written; the new room is not
  // zeroed. Pointers handed out before are no longer valid. False, with the stream unchanged,
  // when the memory cannot be had.
  bool Reserve(unsigned int capacity);

  const unsigned char* Data() const { return buffer_; }
  unsigned int Size() const { return size_; }
  unsigned int Capacity() const { return capacity_; }
  unsigned int Remaining() const { return size_ - readPosition_; }
  bool Failed() const { return failed_; }
  void MarkFailed() { failed_ = true; }

 private:
  const unsigned char* ReadPastEnd(unsigned int byteCount);

  unsigned char* buffer_ = nullptr;
  std::size_t mapped_ = 0;  // the length of the mapping that holds the buffer; 0: from the heap
  unsigned int capacity_;
  unsigned int size_ = 0;
  unsigned int readPosition_ = 0;
  bool failed_ = false;
  // Failed reads larger than the shared zeros; kept so that every pointer handed out stays valid.
  std::vector<std::vector<unsigned char>> scratch_;
};

}  // namespace sendra
}  // namespace hofkit
}  // namespace velt

#endif
