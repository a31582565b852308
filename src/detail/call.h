// The one body of every proxy method: size everything, allocate once at the exact size, write the
// header and the arguments, send and wait, then decode the result and the out parameter.
#pragma once

#include <memory>
#include <utility>

#include <velt/hofkit/sendra/connection_handler.h>

#include "detail/codec.h"

namespace velt::iface::tincta::detail {

// What a method reports when its reply is missing: the lost-connection text names the interface
// and the method, the function is the proxy method's qualified name.
struct CallSite {
  const char* lostText;
  const char* function;
  int line;
};

inline constexpr const char* kMalformedReply = "Malformed reply";

template <class P, class... A>
std::shared_ptr<sendra::ByteStream> SendRequest(const P& proxy, int methodId, const A&... args) {
  const auto& handler = Access::Handler(proxy);
  const WireSize size = 9 + (WireSize{0} + ... + SizeOfPart(args));
  std::shared_ptr<sendra::ByteStream> request = handler->Allocate(ToMessageSize(size));
  if (!request) return nullptr;
  const Wire wire{*request, handler, Access::Brokers(proxy)};
  PutHeader(*request, Access::ObjectId(proxy), Access::ModuleId(proxy), methodId);
  (EncodePart(wire, args), ...);
  (void)wire;  // a method without arguments writes the header alone
  return handler->Send(std::move(request), true);
}

// A method without result and out parameter: the reply is given back unread; a lost connection
// goes unnoticed.
template <class P, class... A>
void CallVoid(const P& proxy, int methodId, const A&... args) {
  std::shared_ptr<sendra::ByteStream> reply = SendRequest(proxy, methodId, args...);
  if (reply) Access::Handler(proxy)->Free(std::move(reply));
}

// A missing reply means the connection was lost: reported once, and nothing is decoded.
inline bool ReplyArrived(const CallSite& site, const std::shared_ptr<sendra::ByteStream>& reply) {
  if (reply) return true;
  ReportFatal(kProxySource, site.line, site.function, site.lostText);
  return false;
}

template <class R, class P, class... A>
R Call(const P& proxy, const CallSite& site, int methodId, const A&... args) {
  std::shared_ptr<sendra::ByteStream> reply = SendRequest(proxy, methodId, args...);
  if (!ReplyArrived(site, reply)) return R{};
  const auto& handler = Access::Handler(proxy);
  R result = DecodeValue<R>(Wire{*reply, handler, Access::Brokers(proxy)});
  const bool malformed = reply->Failed();
  handler->Free(std::move(reply));
  if (malformed) {
    ReportFatal(kProxySource, site.line, site.function, kMalformedReply);
    return R{};
  }
  return result;
}

// A method with an out parameter: the out value follows the result and replaces what the
// caller's variable held; after a failure the caller's variable is left as it was.
template <class R, class P, class O, class... A>
R CallOut(const P& proxy, const CallSite& site, int methodId, O& out, const A&... args) {
  std::shared_ptr<sendra::ByteStream> reply = SendRequest(proxy, methodId, args...);
  if (!ReplyArrived(site, reply)) return R{};
  const auto& handler = Access::Handler(proxy);
  const Wire wire{*reply, handler, Access::Brokers(proxy)};
  R result = DecodeValue<R>(wire);
  O value = DecodeValue<O>(wire);
  const bool malformed = reply->Failed();
  handler->Free(std::move(reply));
  if (malformed) {
    ReportFatal(kProxySource, site.line, site.function, kMalformedReply);
    return R{};
  }
  out = std::move(value);
  return result;
}

// The release request: header with the interface's release id, then the count of references the
// proxy gives back (read without the proxy's lock: only the destructor sends it).
template <class P>
void ReleaseProxy(const P& proxy, int releaseId) {
  const auto& handler = Access::Handler(proxy);
  std::shared_ptr<sendra::ByteStream> request = handler->Allocate(13);
  sendra::IntMarshaller::Encode(request, Access::ObjectId(proxy), handler);
  sendra::ByteMarshaller::Encode(request, Access::ModuleId(proxy), handler);
  sendra::IntMarshaller::Encode(request, releaseId, handler);
  sendra::IntMarshaller::Encode(request, Access::ReferenceCount(proxy), handler);
  std::shared_ptr<sendra::ByteStream> reply = handler->Send(std::move(request), true);
  if (reply) handler->Free(std::move(reply));
  handler->RemoveProxy(Access::ObjectId(proxy));
}

}  // namespace velt::iface::tincta::detail
