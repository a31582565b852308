// The one body of every stub case: decode the arguments, give the request back, call the
// implementation, then size, allocate once and encode the result and the out parameter.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>

#include <velt/hofkit/sendra/connection_handler.h>

#include "detail/codec.h"

namespace velt::iface::tincta::detail {

inline constexpr const char* kUnsupportedMethod = "Unsupported method";
inline constexpr const char* kMalformedRequest = "Malformed request";
inline constexpr const char* kNoImplementation = "No implementation";

// An out parameter is a non-const reference; everything else arrives in the request.
template <class P>
inline constexpr bool kIsOut = std::is_lvalue_reference_v<P> && !std::is_const_v<std::remove_reference_t<P>>;

template <class P>
std::decay_t<P> DecodeArgument(const Wire& wire) {
  if constexpr (kIsOut<P>) {
    return std::decay_t<P>{};
  } else {
    return DecodeValue<std::decay_t<P>>(wire);
  }
}

// Reads the module byte (not looked at) and the method id. A request too short for them leaves
// the stream failed, and its id must not be taken (it would read as the bootstrap id 0).
inline int ReadMethodId(sendra::ByteStream& request) {
  request.Read(1);
  return GetRaw32(request);
}

inline std::shared_ptr<sendra::ByteStream> Unsupported(int line, const char* function) {
  ReportFatal(kStubSource, line, function, kUnsupportedMethod);
  return nullptr;
}

// A request that cannot be read as what it claims to be is given back, reported, and answered
// with no reply.
inline std::shared_ptr<sendra::ByteStream> Malformed(int line, const char* function,
                                                     std::shared_ptr<sendra::ByteStream> request,
                                                     const std::shared_ptr<sendra::ConnectionHandler>& handler) {
  handler->Free(std::move(request));
  ReportFatal(kStubSource, line, function, kMalformedRequest);
  return nullptr;
}

template <class... P, class Tuple, std::size_t... N>
WireSize OutSize(const Tuple& values, std::index_sequence<N...>) {
  return (WireSize{0} + ... + (kIsOut<P> ? SizeOfPart(std::get<N>(values)) : WireSize{0}));
}

template <class... P, class Tuple, std::size_t... N>
void EncodeOuts(const Wire& wire, const Tuple& values, std::index_sequence<N...>) {
  ((kIsOut<P> ? EncodePart(wire, std::get<N>(values)) : void()), ...);
}

template <class S, class I, class R, class... P>
std::shared_ptr<sendra::ByteStream> Invoke(const S& stub, R (I::*method)(P...), int line, const char* function,
                                           std::shared_ptr<sendra::ByteStream> request,
                                           const std::shared_ptr<sendra::ConnectionHandler>& handler) {
  const auto& instance = Access::Instance(stub);
  const auto& brokers = Access::Brokers(stub);
  // Braced initialisation decodes the arguments in declaration order.
  std::tuple<std::decay_t<P>...> values{DecodeArgument<P>(Wire{*request, handler, brokers})...};
  // Made-up values from a short or damaged request never reach the implementation.
  const char* refusal = request->Failed() ? kMalformedRequest : (instance ? nullptr : kNoImplementation);
  handler->Free(std::move(request));
  if (refusal) {
    ReportFatal(kStubSource, line, function, refusal);
    return nullptr;
  }
  constexpr auto indices = std::index_sequence_for<P...>{};
  auto call = [&](auto&... v) -> R { return ((*instance).*method)(v...); };
  if constexpr (std::is_void_v<R>) {
    std::apply(call, values);
    if constexpr (((kIsOut<P>) || ...)) {
      auto reply = handler->Allocate(ToMessageSize(OutSize<P...>(values, indices)));
      EncodeOuts<P...>(Wire{*reply, handler, brokers}, values, indices);
      return reply;
    } else {
      return handler->Allocate(0);
    }
  } else {
    R result = std::apply(call, values);
    auto reply = handler->Allocate(ToMessageSize(SizeOfPart(result) + OutSize<P...>(values, indices)));
    const Wire wire{*reply, handler, brokers};
    EncodePart(wire, result);
    EncodeOuts<P...>(wire, values, indices);
    return reply;
  }
}

// The release request: the count goes to the runtime through the stub's ReleaseReference; the
// reply has no bytes, and the request is given back after the reply was allocated.
template <class S>
std::shared_ptr<sendra::ByteStream> Release(S& stub, int line, const char* function,
                                            std::shared_ptr<sendra::ByteStream> request,
                                            const std::shared_ptr<sendra::ConnectionHandler>& handler) {
  const int count = sendra::IntMarshaller::Decode(*request);
  if (request->Failed()) return Malformed(line, function, std::move(request), handler);
  stub.ReleaseReference(count);
  auto reply = handler->Allocate(0);
  handler->Free(std::move(request));
  return reply;
}

// The bootstrap request (object id 0, method id 0): the root object's reference, then the
// service's interface version.
template <class S>
std::shared_ptr<sendra::ByteStream> Bootstrap(const S& stub, const std::string& version,
                                              std::shared_ptr<sendra::ByteStream> request,
                                              const std::shared_ptr<sendra::ConnectionHandler>& handler) {
  const auto& instance = Access::Instance(stub);
  auto reply = handler->Allocate(ToMessageSize(SizeOfPart(instance) + SizeOfPart(version)));
  handler->Free(std::move(request));
  const Wire wire{*reply, handler, Access::Brokers(stub)};
  EncodePart(wire, instance);
  EncodePart(wire, version);
  return reply;
}

}  // namespace velt::iface::tincta::detail
