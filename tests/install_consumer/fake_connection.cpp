// A connection fake as a user's own test writes one, against the installed headers only: it
// overrides just the operations the library calls, so a new operation of the runtime that callers
// do not need must not make it abstract. A proxy made on it is called as a client would call the
// service, and the fake answers as the service would.
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <utility>

#include "velt/hofkit/sendra/connection_handler.h"
#include "velt/hofkit/sendra/marshallers.h"
#include "velt/iface/tincta/tincta.h"

namespace sendra = velt::hofkit::sendra;
namespace tincta = velt::iface::tincta;

namespace {

class FakeConnection : public sendra::ConnectionHandler {
 public:
  bool IsServer() const override { return false; }
  std::shared_ptr<sendra::ByteStream> Allocate(int size) override {
    auto stream = std::make_shared<sendra::ByteStream>(size < 0 ? 0u : static_cast<unsigned>(size));
    if (size < 0) stream->MarkFailed();
    return stream;
  }
  // Every request is answered with `true`: the reply of a method whose result is a bool.
  std::shared_ptr<sendra::ByteStream> Send(std::shared_ptr<sendra::ByteStream> request,
                                           bool) override {
    ++requests;
    requestObject = sendra::IntMarshaller::Decode(*request);
    auto reply = std::make_shared<sendra::ByteStream>(1);
    sendra::BoolMarshaller::Encode(*reply, true);
    return reply;
  }
  void Free(std::shared_ptr<sendra::ByteStream>) override {}
  unsigned char GetModuleId(std::string) override { return 1; }
  std::shared_ptr<sendra::IProxy> GetOrCreateProxy(int objectId,
                                                   sendra::ProxyFactory factory) override {
    if (auto known = proxies[objectId].lock()) return known;
    auto made = factory(objectId, shared_from_this());
    proxies[objectId] = made;
    return made;
  }
  std::shared_ptr<sendra::IStub> GetOrCreateStub(void* object, std::string,
                                                 sendra::StubFactory factory) override {
    return factory(object, nextStubId++, shared_from_this());
  }
  std::shared_ptr<sendra::IStub> GetStub(int) override { return nullptr; }
  void RemoveProxy(int objectId) override { proxies.erase(objectId); }
  void DecreaseStubReferenceCount(std::shared_ptr<sendra::IStub>, int, std::string) override {}

  int requests = 0;
  int requestObject = -1;
  int nextStubId = 1;
  std::map<int, std::weak_ptr<sendra::IProxy>> proxies;
};

}  // namespace

int main() {
  auto connection = std::make_shared<FakeConnection>();
  // The reference of the service's object 5, as it would arrive in a reply.
  auto reference = std::make_shared<sendra::ByteStream>(4);
  sendra::IntMarshaller::Encode(*reference, 5);
  std::shared_ptr<tincta::IServer> server =
      tincta::ServerMarshaller::Decode(reference, connection, tincta::MakeInterfaceBrokers());

  bool ok = server != nullptr && server->createReport("/tmp/report", {}) &&
            connection->requests == 1 && connection->requestObject == 5;
  server.reset();  // the proxy gives its reference back through the fake
  ok = ok && connection->requests == 2;
  std::printf("fake connection: %s\n", ok ? "ok" : "FAILED");
  return ok ? 0 : 1;
}
