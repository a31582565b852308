// One marshalling pass over one message: the stream with the connection and brokers of the call
// that carries it, the primitive forms, exact sizes and the fatal report.
#pragma once

#include <climits>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

#include <tovi/tovi.h>
#include <velt/hofkit/sendra/byte_stream.h>
#include <velt/hofkit/sendra/marshallers.h>

namespace velt::iface::tincta {
struct InterfaceBrokers;
}

namespace velt::iface::tincta::detail {

namespace sendra = ::velt::hofkit::sendra;

// Every nested part of a value is handed the same stream, connection and brokers as the value
// itself; holding them by reference spares a shared-pointer copy per part.
struct Wire {
  sendra::ByteStream& stream;
  const std::shared_ptr<sendra::ConnectionHandler>& handler;
  const std::shared_ptr<InterfaceBrokers>& brokers;
};

// Sizes are summed in 64 bits so that a value too large for a message cannot wrap around into a
// small allocation; such a value gets a size that Allocate refuses.
using WireSize = long long;

inline int ToMessageSize(WireSize size) {
  return size > INT_MAX ? -1 : static_cast<int>(size);
}

inline void PutRaw32(sendra::ByteStream& stream, std::int32_t value) {
  const std::uint32_t bits = static_cast<std::uint32_t>(value);
  const unsigned char bytes[4] = {static_cast<unsigned char>(bits), static_cast<unsigned char>(bits >> 8),
                                  static_cast<unsigned char>(bits >> 16),
                                  static_cast<unsigned char>(bits >> 24)};
  stream.Write(bytes, 4);
}

inline std::int32_t GetRaw32(sendra::ByteStream& stream) {
  const unsigned char* p = stream.Read(4);
  const std::uint32_t bits = static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
                             (static_cast<std::uint32_t>(p[2]) << 16) |
                             (static_cast<std::uint32_t>(p[3]) << 24);
  return static_cast<std::int32_t>(bits);
}

inline void PutPresence(sendra::ByteStream& stream, bool present) {
  const unsigned char byte = present ? 1 : 0;
  stream.Write(&byte, 1);
}

inline bool GetPresence(sendra::ByteStream& stream) {
  return *stream.Read(1) != 0;
}

// The request header: object id, module id, method id.
inline void PutHeader(sendra::ByteStream& stream, int objectId, unsigned char moduleId, int methodId) {
  sendra::IntMarshaller::Encode(stream, objectId);
  sendra::ByteMarshaller::Encode(stream, moduleId);
  sendra::IntMarshaller::Encode(stream, methodId);
}

// Source names of the layers, as the reports name them.
inline constexpr const char* kMarshallerSource = "src/tinctamarshaller.cpp";
inline constexpr const char* kProxySource = "src/tinctaproxy.cpp";
inline constexpr const char* kStubSource = "src/tinctastub.cpp";
inline constexpr const char* kComponent = "TINCTA";

// A fatal report whose format is a constant of the library, never outside data: the callers pass
// string literals of their own (the texts hold no conversion), handed on as the format itself.
inline void ReportFatal(const char* source, int line, const char* function, const char* format) {
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-security"
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
  tovi_rekka_log(source, line, function, kComponent, tovi_rekka_fatal(1, 11504, format));
#pragma GCC diagnostic pop
}

}  // namespace velt::iface::tincta::detail
