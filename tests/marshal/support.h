// Shared by the marshalling tests: messages as bytes and hex text, one marshalling call through
// the public marshallers, and values whose every field holds something other than its default.
#pragma once

#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include <gtest/gtest.h>
#include <tovi/tovi.h>
#include <velt/hofkit/sendra/byte_stream.h>
#include <velt/iface/tincta/tincta.h>

#include "codecs.h"

namespace marshal_test {

namespace tincta = ::velt::iface::tincta;
namespace sendra = ::velt::hofkit::sendra;
namespace detail = ::velt::iface::tincta::detail;

using Bytes = std::vector<unsigned char>;

// "02 00 00 00": failures then show the message as the examples write it.
inline std::string Hex(const unsigned char* data, std::size_t size) {
  std::string text;
  char byte[4];
  for (std::size_t i = 0; i < size; ++i) {
    std::snprintf(byte, sizeof byte, i ? " %02X" : "%02X", data[i]);
    text += byte;
  }
  return text;
}
inline std::string Hex(const Bytes& bytes) { return Hex(bytes.data(), bytes.size()); }

// Little-endian int and the runtime's string form, for writing expected messages.
inline void Append32(Bytes& bytes, std::int32_t value) {
  const auto bits = static_cast<std::uint32_t>(value);
  for (int shift = 0; shift < 32; shift += 8) bytes.push_back(static_cast<unsigned char>(bits >> shift));
}
inline void AppendText(Bytes& bytes, const std::string& text) {
  Append32(bytes, static_cast<std::int32_t>(text.size()));
  bytes.insert(bytes.end(), text.begin(), text.end());
}

// A message holding exactly these bytes, read from its start.
inline std::shared_ptr<sendra::ByteStream> StreamOf(const Bytes& bytes) {
  auto stream = std::make_shared<sendra::ByteStream>(static_cast<unsigned int>(bytes.size()));
  stream->Write(bytes.data(), static_cast<unsigned int>(bytes.size()));
  return stream;
}

// The enumeration marshallers take no brokers; every other one takes them and is given none.
template <class M, class T>
void EncodeWith(const std::shared_ptr<sendra::ByteStream>& stream, const T& value) {
  if constexpr (std::is_enum_v<T>) {
    M::Encode(stream, value, nullptr);
  } else {
    M::Encode(stream, value, nullptr, nullptr);
  }
}
template <class M>
auto DecodeWith(const std::shared_ptr<sendra::ByteStream>& stream) {
  if constexpr (std::is_invocable_v<decltype(&M::Decode), std::shared_ptr<sendra::ByteStream>,
                                    std::shared_ptr<sendra::ConnectionHandler>>) {
    return M::Decode(stream, nullptr);
  } else {
    return M::Decode(stream, nullptr, nullptr);
  }
}

// Encodes into a message allocated at SizeOf, as every caller does: writing more than SizeOf
// fails the stream, writing less leaves it short.
template <class M, class T>
Bytes Encoded(const T& value) {
  const int size = M::SizeOf(value);
  EXPECT_GE(size, 0);
  auto stream = std::make_shared<sendra::ByteStream>(static_cast<unsigned int>(size < 0 ? 0 : size));
  EncodeWith<M>(stream, value);
  EXPECT_FALSE(stream->Failed()) << "Encode wrote more than SizeOf " << size;
  EXPECT_EQ(stream->Size(), static_cast<unsigned int>(size)) << "Encode wrote less than SizeOf";
  return Bytes(stream->Data(), stream->Data() + stream->Size());
}

// Decodes one value that must take the whole message.
template <class M>
auto DecodedWhole(const Bytes& bytes) {
  auto stream = StreamOf(bytes);
  auto value = DecodeWith<M>(stream);
  EXPECT_FALSE(stream->Failed());
  EXPECT_EQ(stream->Remaining(), 0u) << "Decode left bytes unread";
  return value;
}

// Collects the records logged while alive; the previous sink comes back afterwards.
class CapturedRecords {
 public:
  CapturedRecords()
      : previous_(tovi::SetRecordSink([this](const tovi::Record& r) { records_.push_back(r); })) {}
  ~CapturedRecords() { tovi::SetRecordSink(previous_); }
  CapturedRecords(const CapturedRecords&) = delete;
  CapturedRecords& operator=(const CapturedRecords&) = delete;

  const std::vector<tovi::Record>& records() const { return records_; }

 private:
  std::vector<tovi::Record> records_;
  tovi::RecordSink previous_;
};

enum class Optionals { kPresent, kAbsent };

// Fills every field, in place, with a value other than its default: each int, double and text a
// different one, enumerations 1, booleans true, lists two elements, optional fields present or
// absent as asked, nested values the same way. Interface references are left empty.
class Filler {
 public:
  explicit Filler(Optionals optionals) : optionals_(optionals) {}

  template <class T>
  void operator()(T& part) {
    if constexpr (std::is_same_v<T, int>) {
      part = -1000 - next_++;
    } else if constexpr (std::is_same_v<T, double>) {
      part = 0.5 + next_++;
    } else if constexpr (std::is_same_v<T, bool>) {
      part = true;
    } else if constexpr (std::is_same_v<T, std::string>) {
      part = "text " + std::to_string(next_++);
    } else if constexpr (std::is_enum_v<T>) {
      part = static_cast<T>(1);
    } else if constexpr (IsOptional<T>::value) {
      if (optionals_ == Optionals::kAbsent) {
        part.reset();
      } else {
        (*this)(part.emplace());
      }
    } else if constexpr (IsList<T>::value) {
      part.clear();
      for (int i = 0; i < 2; ++i) {
        typename T::value_type element{};
        (*this)(element);
        part.push_back(element);
      }
    } else if constexpr (IsReference<T>::value) {
      part.reset();
    } else {
      detail::Fields<T>::Each(detail::Access::MutableRecord(part), *this);
    }
  }

 private:
  template <class T>
  struct IsOptional : std::false_type {};
  template <class T>
  struct IsOptional<std::optional<T>> : std::true_type {};
  template <class T, class = void>
  struct IsList : std::false_type {};
  template <class T>
  struct IsList<T, std::void_t<typename T::value_type>>
      : std::is_base_of<std::vector<typename T::value_type>, T> {};
  template <class T>
  struct IsReference : std::false_type {};
  template <class T>
  struct IsReference<std::shared_ptr<T>> : std::true_type {};

  Optionals optionals_;
  int next_ = 1;
};

template <class T>
T Filled(Optionals optionals) {
  T value{};
  Filler filler(optionals);
  filler(value);
  return value;
}

}  // namespace marshal_test
