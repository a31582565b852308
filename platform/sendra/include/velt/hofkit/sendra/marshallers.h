#ifndef VELT_HOFKIT_SENDRA_MARSHALLERS_H
#define VELT_HOFKIT_SENDRA_MARSHALLERS_H

#include "tovi/require_cxx17.h"

#include <climits>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

#include "velt/hofkit/sendra/byte_stream.h"

namespace velt {
namespace hofkit {
namespace sendra {

class ConnectionHandler;

// Wire forms of the primitives, independent of the host's byte order: int 4 bytes little-endian,
// byte 1, bool 1 (0 or 1 written, any non-zero read as true), double 8 bytes IEEE-754
// little-endian, string a 4-byte little-endian length and then the bytes. Each marshaller has the
// shared_ptr form that generated code calls and a ByteStream& form for hot paths. The handler is
// not needed by any primitive.
namespace detail {

// On a little-endian host the value's own bytes are its wire form: one 4-byte copy.
inline void EncodeU32(ByteStream& stream, std::uint32_t value) {
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
  stream.Write(&value, 4);
#else
  const unsigned char bytes[4] = {
      static_cast<unsigned char>(value), static_cast<unsigned char>(value >> 8),
      static_cast<unsigned char>(value >> 16), static_cast<unsigned char>(value >> 24)};
  stream.Write(bytes, 4);
#endif
}

inline std::uint32_t DecodeU32(ByteStream& stream) {
  const unsigned char* bytes = stream.Read(4);
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
  std::uint32_t value;
  std::memcpy(&value, bytes, 4);
  return value;
#else
  return static_cast<std::uint32_t>(bytes[0]) | static_cast<std::uint32_t>(bytes[1]) << 8 |
         static_cast<std::uint32_t>(bytes[2]) << 16 | static_cast<std::uint32_t>(bytes[3]) << 24;
#endif
}

}  // namespace detail

class IntMarshaller {
 public:
  static void Encode(ByteStream& stream, int value) {
    detail::EncodeU32(stream, static_cast<std::uint32_t>(value));
  }
  static int Decode(ByteStream& stream) {
    // Two's complement conversion without relying on implementation-defined narrowing.
    std::uint32_t bits = detail::DecodeU32(stream);
    int value;
    std::memcpy(&value, &bits, sizeof value);
    return value;
  }
  static int SizeOf(int) { return 4; }

  static void Encode(std::shared_ptr<ByteStream> stream, int value,
                     std::shared_ptr<ConnectionHandler>) {
    if (stream) Encode(*stream, value);
  }
  static int Decode(std::shared_ptr<ByteStream> stream, std::shared_ptr<ConnectionHandler>) {
    return stream ? Decode(*stream) : 0;
  }
};

class ByteMarshaller {
 public:
  static void Encode(ByteStream& stream, unsigned char value) { stream.Write(&value, 1); }
  static unsigned char Decode(ByteStream& stream) { return *stream.Read(1); }
  static int SizeOf(unsigned char) { return 1; }

  static void Encode(std::shared_ptr<ByteStream> stream, unsigned char value,
                     std::shared_ptr<ConnectionHandler>) {
    if (stream) Encode(*stream, value);
  }
};

class BoolMarshaller {
 public:
  static void Encode(ByteStream& stream, bool value) {
    const unsigned char byte = value ? 1 : 0;
    stream.Write(&byte, 1);
  }
  static bool Decode(ByteStream& stream) { return *stream.Read(1) != 0; }
  static int SizeOf(bool) { return 1; }

  static void Encode(std::shared_ptr<ByteStream> stream, bool value,
                     std::shared_ptr<ConnectionHandler>) {
    if (stream) Encode(*stream, value);
  }
  static bool Decode(std::shared_ptr<ByteStream> stream, std::shared_ptr<ConnectionHandler>) {
    return stream ? Decode(*stream) : false;
  }
};

class DoubleMarshaller {
 public:
  static_assert(sizeof(double) == 8, "double must be IEEE-754 binary64");

  static void Encode(ByteStream& stream, double value) {
    std::uint64_t bits;
    std::memcpy(&bits, &value, sizeof bits);
    unsigned char bytes[8];
    for (int i = 0; i < 8; ++i) bytes[i] = static_cast<unsigned char>(bits >> (8 * i));
    stream.Write(bytes, 8);
  }
  static double Decode(ByteStream& stream) {
    const unsigned char* bytes = stream.Read(8);
    std::uint64_t bits = 0;
    for (int i = 0; i < 8; ++i) bits |= static_cast<std::uint64_t>(bytes[i]) << (8 * i);
    double value;
    std::memcpy(&value, &bits, sizeof value);
    return value;
  }
  static int SizeOf(double) { return 8; }

  static void Encode(std::shared_ptr<ByteStream> stream, double value,
                     std::shared_ptr<ConnectionHandler>) {
    if (stream) Encode(*stream, value);
  }
  static double Decode(std::shared_ptr<ByteStream> stream, std::shared_ptr<ConnectionHandler>) {
    return stream ? Decode(*stream) : 0.0;
  }
};

class StringMarshaller {
 public:
  // Longest text whose encoded size still fits SizeOf's int.
  static constexpr std::size_t kMaxLength = static_cast<std::size_t>(INT_MAX) - 4;

  // A text too long for the length field fails the stream rather than being cut.
  static void Encode(ByteStream& stream, const std::string& value) {
    if (value.size() > kMaxLength) {
      stream.MarkFailed();
      return;
    }
    detail::EncodeU32(stream, static_cast<std::uint32_t>(value.size()));
    stream.Write(value.data(), static_cast<unsigned int>(value.size()));
  }

  // The length is checked against the bytes actually present before anything is allocated, so a
  // forged length costs nothing: the stream fails and the result is empty.
  static std::string Decode(ByteStream& stream) {
    std::uint32_t length = detail::DecodeU32(stream);
    if (stream.Failed()) return std::string();
    if (length > static_cast<std::uint32_t>(INT_MAX) || length > stream.Remaining()) {
      stream.MarkFailed();
      return std::string();
    }
    const unsigned char* bytes = stream.Read(length);
    return std::string(reinterpret_cast<const char*>(bytes), length);
  }

  // One overload only: a by-value twin would make calls with an lvalue ambiguous, and a const
  // reference accepts every argument the by-value form would.
  static int SizeOf(const std::string& value) {
    return value.size() > kMaxLength ? INT_MAX : static_cast<int>(value.size()) + 4;
  }

  static void Encode(std::shared_ptr<ByteStream> stream, std::string value,
                     std::shared_ptr<ConnectionHandler>) {
    if (stream) Encode(*stream, value);
  }
  static std::string Decode(std::shared_ptr<ByteStream> stream,
                            std::shared_ptr<ConnectionHandler>) {
    return stream ? Decode(*stream) : std::string();
  }
};

}  // namespace sendra
}  // namespace hofkit
}  // namespace velt

#endif
