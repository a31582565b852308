// In-place access to the records of value classes and the fields of proxies and stubs, for the
// marshalling and call templates of this folder. Every generated value class, proxy and stub
// befriends Access, so these templates read a field where it lies instead of copying it through
// a getter only to size or encode it.
#pragma once

#include <memory>
#include <type_traits>

namespace velt::iface::tincta::detail {

struct Access {
  template <class V>
  using RecordOf = typename decltype(std::declval<V&>().impl)::element_type;

  // The record of a value, or a shared default record for a value that was moved from, so that
  // reading such a value never reaches through an empty pointer.
  template <class V>
  static const RecordOf<V>& Record(const V& value) {
    if (value.impl) return *value.impl;
    return DefaultRecord<RecordOf<V>>();
  }

  template <class V>
  static bool HasRecord(const V& value) {
    return static_cast<bool>(value.impl);
  }

  // The record of a value that holds one (a value made by its default constructor does).
  template <class V>
  static RecordOf<V>& MutableRecord(V& value) {
    return *value.impl;
  }

  template <class R>
  static const R& DefaultRecord() {
    static const R record{};
    return record;
  }

  // Proxy fields read by the call templates.
  template <class P>
  static int ObjectId(const P& proxy) {
    return proxy.objectId;
  }
  template <class P>
  static unsigned char ModuleId(const P& proxy) {
    return proxy.moduleId;
  }
  template <class P>
  static int ReferenceCount(const P& proxyOrStub) {
    return proxyOrStub.referenceCount;
  }
  template <class P>
  static const auto& Handler(const P& proxyOrStub) {
    return proxyOrStub.connectionHandler;
  }
  template <class P>
  static const auto& Brokers(const P& proxyOrStub) {
    return proxyOrStub.brokers;
  }
  template <class S>
  static const auto& Instance(const S& stub) {
    return stub.instance;
  }
};

}  // namespace velt::iface::tincta::detail
