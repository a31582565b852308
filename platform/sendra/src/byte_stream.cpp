#include "velt/hofkit/sendra/byte_stream.h"

#include <new>

namespace velt {
namespace hofkit {
namespace sendra {

namespace {
// Covers every primitive read; const, so no caller can make it non-zero.
alignas(16) const unsigned char kZeros[256] = {};
}  // namespace

// Value-initialised: a stream sent before it is filled carries zeros, not old heap contents.
ByteStream::ByteStream(unsigned int capacity)
    : buffer_(new unsigned char[capacity]()), capacity_(capacity) {}

ByteStream::ByteStream(unsigned int capacity, Unfilled)
    : buffer_(new unsigned char[capacity]), capacity_(capacity) {}

ByteStream::~ByteStream() = default;

bool ByteStream::Reserve(unsigned int capacity) {
  if (capacity <= capacity_) return true;
  std::unique_ptr<unsigned char[]> larger(new (std::nothrow) unsigned char[capacity]);
  if (!larger) return false;
  if (size_ != 0) std::memcpy(larger.get(), buffer_.get(), size_);
  buffer_ = std::move(larger);
  capacity_ = capacity;
  return true;
}

const unsigned char* ByteStream::ReadPastEnd(unsigned int byteCount) {
  MarkFailed();
  if (byteCount <= sizeof(kZeros)) return kZeros;
  if (scratch_.empty() || scratch_.back().size() < byteCount) scratch_.emplace_back(byteCount);
  return scratch_.back().data();
}

}  // namespace sendra
}  // namespace hofkit
}  // namespace velt
