// Size, encode and decode of a part of any exchanged type. Codec<T> is chosen by the part's type:
// the primitives through the runtime's marshallers, enumerations as 4 raw bytes, the sibling
// library's enumerations through its marshallers, optionals behind a presence byte, lists as a
// count and their elements, value classes field by field (Fields<V>, generated per class) and
// interface references by RefCodec (refcodec.h).
#pragma once

#include <algorithm>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include <velt/iface/vendaro/vendaro.h>

#include "detail/access.h"
#include "detail/wire.h"

namespace velt::iface::tincta::detail {

// Generated for every value class: visits the record's fields in declaration order,
//   template <class R, class F> static void Each(R& record, F&& f) { f(record.a); f(record.b); }
template <class V>
struct Fields;

// Generated for every interface (refcodec.h).
template <class I>
struct RefCodec;

template <class T, class = void>
struct Codec;

// Writing into room taken from the stream beforehand: a part that needs no connection (no
// interface reference anywhere in it) and whose size is known is written through a pointer, with
// one check of the room for the whole part instead of one per field.
struct Cursor {
  unsigned char* at;
};

inline void Put32(Cursor& c, std::uint32_t value) {
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
  std::memcpy(c.at, &value, 4);
#else
  for (int i = 0; i < 4; ++i) c.at[i] = static_cast<unsigned char>(value >> (8 * i));
#endif
  c.at += 4;
}

inline void Put64(Cursor& c, std::uint64_t value) {
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
  std::memcpy(c.at, &value, 8);
#else
  for (int i = 0; i < 8; ++i) c.at[i] = static_cast<unsigned char>(value >> (8 * i));
#endif
  c.at += 8;
}

// Whether Codec<T> has the pointer form (Put, for parts whose kPlain is true).
template <class T, class = void>
struct IsPlain : std::false_type {};
template <class T>
struct IsPlain<T, std::enable_if_t<Codec<T>::kPlain>> : std::true_type {};

template <class T>
inline void PutPart(Cursor& c, const T& value) {
  Codec<T>::Put(c, value);
}

template <class T>
inline WireSize SizeOfPart(const T& value) {
  return Codec<T>::Size(value);
}
template <class T>
inline void EncodePart(const Wire& wire, const T& value) {
  Codec<T>::Encode(wire, value);
}
template <class T>
inline void DecodePart(const Wire& wire, T& into) {
  Codec<T>::DecodeInto(wire, into);
}
template <class T>
inline T DecodeValue(const Wire& wire) {
  T value{};
  Codec<T>::DecodeInto(wire, value);
  return value;
}

template <>
struct Codec<int> {
  static WireSize Size(int) { return 4; }
  static void Encode(const Wire& w, int v) { sendra::IntMarshaller::Encode(w.stream, v); }
  static constexpr bool kPlain = true;
  static void Put(Cursor& c, int v) { Put32(c, static_cast<std::uint32_t>(v)); }
  static void DecodeInto(const Wire& w, int& v) { v = sendra::IntMarshaller::Decode(w.stream); }
};

template <>
struct Codec<bool> {
  static WireSize Size(bool) { return 1; }
  static void Encode(const Wire& w, bool v) { sendra::BoolMarshaller::Encode(w.stream, v); }
  static constexpr bool kPlain = true;
  static void Put(Cursor& c, bool v) { *c.at++ = v ? 1 : 0; }
  static void DecodeInto(const Wire& w, bool& v) { v = sendra::BoolMarshaller::Decode(w.stream); }
};

template <>
struct Codec<double> {
  static WireSize Size(double) { return 8; }
  static void Encode(const Wire& w, double v) { sendra::DoubleMarshaller::Encode(w.stream, v); }
  static constexpr bool kPlain = true;
  static void Put(Cursor& c, double v) {
    std::uint64_t bits;
    std::memcpy(&bits, &v, sizeof bits);
    Put64(c, bits);
  }
  static void DecodeInto(const Wire& w, double& v) { v = sendra::DoubleMarshaller::Decode(w.stream); }
};

template <>
struct Codec<std::string> {
  static WireSize Size(const std::string& v) { return 4 + static_cast<WireSize>(v.size()); }
  static void Encode(const Wire& w, const std::string& v) { sendra::StringMarshaller::Encode(w.stream, v); }
  // Only within a part of at most INT_MAX bytes, so the length always fits its field.
  static constexpr bool kPlain = true;
  static void Put(Cursor& c, const std::string& v) {
    Put32(c, static_cast<std::uint32_t>(v.size()));
    if (!v.empty()) std::memcpy(c.at, v.data(), v.size());
    c.at += v.size();
  }
  static void DecodeInto(const Wire& w, std::string& v) { v = sendra::StringMarshaller::Decode(w.stream); }
};

// The library's own enumerations: 4 raw bytes, no range check either way. (The sibling library's
// enumerations are specialised explicitly below and so never reach this.)
template <class E>
struct Codec<E, std::enable_if_t<std::is_enum_v<E>>> {
  static WireSize Size(E) { return 4; }
  static void Encode(const Wire& w, E v) { PutRaw32(w.stream, static_cast<std::int32_t>(v)); }
  static constexpr bool kPlain = true;
  static void Put(Cursor& c, E v) { Put32(c, static_cast<std::uint32_t>(static_cast<std::int32_t>(v))); }
  static void DecodeInto(const Wire& w, E& v) { v = static_cast<E>(GetRaw32(w.stream)); }
};

// The sibling library's enumerations go through its own marshallers: their form is its own.
template <class E, class M>
struct SiblingEnumCodec {
  static WireSize Size(E v) { return M::SizeOf(v); }
  static void Encode(const Wire& w, E v) { M::Encode(w.stream, v); }
  static void DecodeInto(const Wire& w, E& v) { v = M::Decode(w.stream); }
};

template <>
struct Codec<vendaro::RenderingIntent>
    : SiblingEnumCodec<vendaro::RenderingIntent, vendaro::RenderingIntentMarshaller> {};
template <>
struct Codec<vendaro::BlackpointCompensation>
    : SiblingEnumCodec<vendaro::BlackpointCompensation, vendaro::BlackpointCompensationMarshaller> {};
template <>
struct Codec<vendaro::ForceBlackOverprint>
    : SiblingEnumCodec<vendaro::ForceBlackOverprint, vendaro::ForceBlackOverprintMarshaller> {};
template <>
struct Codec<vendaro::ImageMoireReduction>
    : SiblingEnumCodec<vendaro::ImageMoireReduction, vendaro::ImageMoireReductionMarshaller> {};
template <>
struct Codec<vendaro::OverruleEmbeddedProfileIntent>
    : SiblingEnumCodec<vendaro::OverruleEmbeddedProfileIntent,
                       vendaro::OverruleEmbeddedProfileIntentMarshaller> {};

template <class T>
struct Codec<std::optional<T>> {
  static WireSize Size(const std::optional<T>& v) { return 1 + (v ? SizeOfPart(*v) : 0); }
  static void Encode(const Wire& w, const std::optional<T>& v) {
    PutPresence(w.stream, v.has_value());
    if (v) EncodePart(w, *v);
  }
  static constexpr bool kPlain = IsPlain<T>::value;
  static void Put(Cursor& c, const std::optional<T>& v) {
    *c.at++ = v ? 1 : 0;
    if (v) PutPart(c, *v);
  }
  static void DecodeInto(const Wire& w, std::optional<T>& v) {
    if (!GetPresence(w.stream)) {
      v.reset();
      return;
    }
    DecodePart(w, v.emplace());
  }
};

// Lists: a raw 4-byte count, then the elements. A count of zero or below is an empty list. The
// count comes from outside, so decoding never trusts it for memory or work: every element takes at
// least one byte of the message, and decoding stops at the first element the message cannot
// supply (the stream is then failed, and the list keeps the elements decoded before it).
template <class L>
struct ListCodec {
  using Element = typename L::value_type;

  static WireSize Size(const L& list) {
    WireSize total = 4;
    for (const auto& element : list) total += SizeOfPart(static_cast<const Element&>(element));
    return total;
  }
  static void Encode(const Wire& w, const L& list) {
    if (list.size() > static_cast<std::size_t>(INT_MAX)) {
      w.stream.MarkFailed();
      return;
    }
    PutRaw32(w.stream, static_cast<std::int32_t>(list.size()));
    for (const auto& element : list) EncodePart(w, static_cast<const Element&>(element));
  }
  static constexpr bool kPlain = IsPlain<Element>::value;
  static void Put(Cursor& c, const L& list) {
    Put32(c, static_cast<std::uint32_t>(list.size()));
    for (const auto& element : list) PutPart(c, static_cast<const Element&>(element));
  }
  static void DecodeInto(const Wire& w, L& list) {
    list.clear();
    const std::int32_t count = GetRaw32(w.stream);
    if (count <= 0) return;
    // Room for the announced elements, but never for more than the message can hold (each takes
    // at least one byte), so a forged count costs no more than the bytes that came with it.
    list.reserve(std::min<std::size_t>(static_cast<std::size_t>(count), w.stream.Remaining()));
    for (std::int32_t i = 0; i < count; ++i) {
      if (w.stream.Failed()) return;
      if (w.stream.Remaining() == 0) {
        w.stream.MarkFailed();
        return;
      }
      if constexpr (std::is_same_v<decltype(list.back()), Element&>) {
        // Decoded in its place: the element costs what its default constructor allocates.
        list.emplace_back();
        DecodePart(w, list.back());
        if (w.stream.Failed()) {
          list.pop_back();
          return;
        }
      } else {  // std::vector<bool> hands out proxies, not its elements
        Element element{};
        DecodePart(w, element);
        if (w.stream.Failed()) return;
        list.push_back(element);
      }
    }
  }
};

template <class T, class A>
struct Codec<std::vector<T, A>> : ListCodec<std::vector<T, A>> {};

// List classes derive from their vector and add nothing.
template <class L, class = void>
struct IsListClass : std::false_type {};
template <class L>
struct IsListClass<L, std::void_t<typename L::value_type>>
    : std::bool_constant<std::is_base_of_v<std::vector<typename L::value_type>, L> &&
                         !std::is_same_v<L, std::vector<typename L::value_type>>> {};

template <class L>
struct Codec<L, std::enable_if_t<IsListClass<L>::value>> : ListCodec<L> {};

template <class I>
struct Codec<std::shared_ptr<I>> : RefCodec<I> {};

// Value classes: their fields in declaration order, read in place.
template <class V>
struct ValueCodec {
  static WireSize Size(const V& value) {
    WireSize total = 0;
    Fields<V>::Each(Access::Record(value), [&](const auto& field) { total += SizeOfPart(field); });
    return total;
  }
  // A value without interface references goes whole into room taken once for it.
  static void Encode(const Wire& w, const V& value) {
    if constexpr (Fields<V>::kPlain) {
      const WireSize size = Size(value);
      unsigned char* room =
          size <= static_cast<WireSize>(INT_MAX) ? w.stream.Extend(static_cast<unsigned>(size)) : nullptr;
      if (room == nullptr) {
        w.stream.MarkFailed();
        return;
      }
      Cursor c{room};
      Put(c, value);
    } else {
      Fields<V>::Each(Access::Record(value), [&](const auto& field) { EncodePart(w, field); });
    }
  }
  static constexpr bool kPlain = Fields<V>::kPlain;
  static void Put(Cursor& c, const V& value) {
    Fields<V>::Each(Access::Record(value), [&](const auto& field) { PutPart(c, field); });
  }
  // Decodes into the value's own record (a freshly made value has one), so a value costs the one
  // record allocation of its default constructor and nothing more.
  static void DecodeInto(const Wire& w, V& value) {
    if (!Access::HasRecord(value)) value = V();
    Fields<V>::Each(Access::MutableRecord(value), [&](auto& field) { DecodePart(w, field); });
  }
};

// Every value class gets `template <> struct Codec<V> : ValueCodec<V> {};` next to its Fields<V>.

// Enumerations and primitives take no brokers; their marshallers hand on none.
inline const std::shared_ptr<InterfaceBrokers>& NoBrokers() {
  static const std::shared_ptr<InterfaceBrokers> none;
  return none;
}

// The public marshallers' three operations, for any type.
template <class T>
inline int SizeOfTop(const T& value) {
  return ToMessageSize(Codec<T>::Size(value));
}

template <class T>
inline void EncodeTop(const std::shared_ptr<sendra::ByteStream>& stream, const T& value,
                      const std::shared_ptr<sendra::ConnectionHandler>& handler,
                      const std::shared_ptr<InterfaceBrokers>& brokers) {
  if (!stream) return;
  Codec<T>::Encode(Wire{*stream, handler, brokers}, value);
}

template <class T>
inline T DecodeTop(const std::shared_ptr<sendra::ByteStream>& stream,
                   const std::shared_ptr<sendra::ConnectionHandler>& handler,
                   const std::shared_ptr<InterfaceBrokers>& brokers) {
  T value{};
  if (stream) Codec<T>::DecodeInto(Wire{*stream, handler, brokers}, value);
  return value;
}

}  // namespace velt::iface::tincta::detail
