#include "velt/hofkit/sendra/byte_stream.h"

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

ByteStream::~ByteStream() = default;

const unsigned char* ByteStream::ReadPastEnd(unsigned int byteCount) {
  MarkFailed();
  if (byteCount <= sizeof(kZeros)) return kZeros;
  if (scratch_.empty() || scratch_.back().size() < byteCount) scratch_.emplace_back(byteCount);
  return scratch_.back().data();
}

}  // namespace sendra
}  // namespace hofkit
}  // namespace velt
