// Interface references on the wire: 4 bytes, the object id. Which side a process is on for an
// interface depends only on IsServer() and on the side that implements the interface; the
// implementing side sends stubs of its own objects, the calling side the ids of its proxies.
#pragma once

#include <memory>

#include <velt/hofkit/sendra/connection_handler.h>

#include "detail/codec.h"

namespace velt::iface::tincta::detail {

// Generated for every interface I:
//   static constexpr const char* kName;            the name without its leading I
//   static constexpr bool kImplementedByService;
//   static constexpr const char* kDecodeFunction;  qualified name of <Name>Marshaller::Decode
//   static constexpr const char* kDecodeFailure;   "Failed to decode <Name>"
//   static std::shared_ptr<sendra::IProxy> MakeProxy(InterfaceBroker&, int objectId, handler, brokers);
//   static std::shared_ptr<sendra::IStub> MakeStub(InterfaceBroker&, void* object, int objectId, handler, brokers, impl);
//   static std::shared_ptr<I> Instance(InterfaceBroker&, std::shared_ptr<sendra::IStub>);
template <class I>
struct InterfaceTraits;

template <class I>
struct RefCodec {
  using Traits = InterfaceTraits<I>;

  static bool ImplementingSide(const sendra::ConnectionHandler& handler) {
    return handler.IsServer() == Traits::kImplementedByService;
  }

  // The factories forward to the broker in use, so a caller's own broker decides what is made.
  // Without a broker they make nothing, and the reference stays unresolved.
  static sendra::ProxyFactory MakeProxyFactory(std::shared_ptr<InterfaceBrokers> brokers) {
    return [brokers = std::move(brokers)](int objectId, std::shared_ptr<sendra::ConnectionHandler> handler)
               -> std::shared_ptr<sendra::IProxy> {
      if (!brokers || !brokers->broker) return nullptr;
      return Traits::MakeProxy(*brokers->broker, objectId, std::move(handler), brokers);
    };
  }

  static sendra::StubFactory MakeStubFactory(std::shared_ptr<I> implementation,
                                             std::shared_ptr<InterfaceBrokers> brokers) {
    return [implementation = std::move(implementation), brokers = std::move(brokers)](
               void* object, int objectId,
               std::shared_ptr<sendra::ConnectionHandler> handler) -> std::shared_ptr<sendra::IStub> {
      if (!brokers || !brokers->broker) return nullptr;
      return Traits::MakeStub(*brokers->broker, object, objectId, std::move(handler), brokers, implementation);
    };
  }

  // The id under which the peer knows the object. An empty reference, or on the calling side an
  // object that is no proxy, has none: it goes as 0, which names no stub, and the peer's decode
  // reports it unresolved.
  static int ObjectIdOf(const Wire& w, const std::shared_ptr<I>& value) {
    if (!value || !w.handler) return 0;
    if (ImplementingSide(*w.handler)) {
      auto stub = w.handler->GetOrCreateStub(static_cast<void*>(value.get()), Traits::kName,
                                             MakeStubFactory(value, w.brokers));
      return stub ? stub->GetObjectId() : 0;
    }
    auto* proxy = dynamic_cast<sendra::IProxy*>(value.get());
    return proxy ? proxy->GetObjectId() : 0;
  }

  // Id 0 is what an empty or foreign reference travels as; no object is ever sent under it (the
  // runtime numbers stubs from 1), so it resolves on neither side: not into a proxy whose calls
  // would reach the peer's root object, nor into the registered server behind stub 0.
  static std::shared_ptr<I> Resolve(const Wire& w, int objectId) {
    if (objectId == 0 || w.stream.Failed() || !w.handler) return nullptr;
    if (ImplementingSide(*w.handler)) {
      if (!w.brokers || !w.brokers->broker) return nullptr;
      return Traits::Instance(*w.brokers->broker, w.handler->GetStub(objectId));
    }
    return std::dynamic_pointer_cast<I>(w.handler->GetOrCreateProxy(objectId, MakeProxyFactory(w.brokers)));
  }

  static WireSize Size(const std::shared_ptr<I>&) { return 4; }

  static void Encode(const Wire& w, const std::shared_ptr<I>& value) {
    PutRaw32(w.stream, ObjectIdOf(w, value));
  }

  static void DecodeInto(const Wire& w, std::shared_ptr<I>& into) {
    const int objectId = GetRaw32(w.stream);
    into = Resolve(w, objectId);
    if (!into) ReportFatal(kMarshallerSource, __LINE__, Traits::kDecodeFunction, Traits::kDecodeFailure);
  }
};

}  // namespace velt::iface::tincta::detail
