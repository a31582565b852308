// A small service over the test protocol, for in-process and forked tests.
#ifndef TINCTA_TESTS_RUNTIME_SERVICE_H
#define TINCTA_TESTS_RUNTIME_SERVICE_H

#include <atomic>
#include <cstring>
#include <stdexcept>
#include <string>

#include "support.h"

namespace rt {

enum Method {
  kEcho = 10,     // text -> text
  kNoReply = 11,  // no reply
  kThrow = 12,    // throws std::runtime_error
  kThrowBadWeak = 13,
  kBlock = 14,       // waits for ServiceState::release
  kMakeObject = 15,  // int which (0: a new object, 1: the service's own) -> text: the stub's id
  kCallBack = 16,    // ints listener id, depth; text -> what the listener answered
  kDie = 17,         // ends the process
  kBig = 18,         // int size -> a reply of that many bytes
  kIsServer = 19,    // -> "1" or "0"
  kWho = 21,         // -> the service's name
  kNotify = 20,      // listener: int depth; text
};

inline unsigned char Pattern(std::size_t i) { return static_cast<unsigned char>(i * 7 + 3); }

struct ServiceState {
  explicit ServiceState(std::string serviceName = "service") : name(std::move(serviceName)) {}
  std::string name;
  Counter alive;    // implementations made by kMakeObject that are still alive
  Event release;    // what kBlock waits for
  Counter blocked;  // calls inside kBlock
  std::shared_ptr<int> own = std::make_shared<int>(0);
};

// How many requests of the nested chains run on one thread at most, one inside the other.
class NestingProbe {
 public:
  NestingProbe() {
    const int now = ++Running();
    int seen = deepest.load();
    while (now > seen && !deepest.compare_exchange_weak(seen, now)) {
    }
  }
  ~NestingProbe() { --Running(); }
  static std::atomic<int> deepest;

 private:
  static int& Running() {
    thread_local int running = 0;
    return running;
  }
};
inline std::atomic<int> NestingProbe::deepest{0};

inline TestStub::Body ServiceBody(ServiceState& state) {
  return [&state](int method, ByteStream& request, const Handler& handler, TestStub&) -> Stream {
    switch (method) {
      case kEcho:
        return TextReply(*handler, StringMarshaller::Decode(request));
      case kNoReply:
        return nullptr;
      case kThrow:
        throw std::runtime_error("implementation failed");
      case kThrowBadWeak:
        throw std::bad_weak_ptr();
      case kBlock:
        state.blocked.Add();
        state.release.Wait();
        return TextReply(*handler, "released");
      case kMakeObject: {
        const bool own = IntMarshaller::Decode(request) == 1;
        std::shared_ptr<int> object = own ? state.own : Tracked(state.alive);
        auto stub = handler->GetOrCreateStub(object.get(), "Object",
                                             MakeStubFactory(object, ServiceBody(state)));
        if (!stub) return nullptr;
        return TextReply(*handler, std::to_string(stub->GetObjectId()));
      }
      case kCallBack: {
        NestingProbe probe;
        const int listener = IntMarshaller::Decode(request);
        const int depth = IntMarshaller::Decode(request);
        const std::string text = StringMarshaller::Decode(request);
        return TextReply(*handler,
                         ProxyFor(handler, listener)->Call(kNotify, {depth}, text + ">s"));
      }
      case kDie:
        ::_exit(0);
      case kBig: {
        const int size = IntMarshaller::Decode(request);
        Stream reply = handler->Allocate(size);
        unsigned char* bytes = reply->Extend(static_cast<unsigned int>(size));
        if (bytes == nullptr) return reply;  // beyond the limit: a failed stream
        for (int i = 0; i < size; ++i) bytes[i] = Pattern(static_cast<std::size_t>(i));
        return reply;
      }
      case kIsServer:
        return TextReply(*handler, handler->IsServer() ? "1" : "0");
      case kWho:
        return TextReply(*handler, state.name);
      default:
        return nullptr;
    }
  };
}

inline StubFactory ServiceFactory(ServiceState& state) {
  return MakeStubFactory(nullptr, ServiceBody(state), "Server");
}

// The client's listener: at depth 0 it answers, else it calls the service back one level down.
inline TestStub::Body ListenerBody() {
  return [](int method, ByteStream& request, const Handler& handler, TestStub& self) -> Stream {
    if (method != kNotify) return nullptr;
    const int depth = IntMarshaller::Decode(request);
    const std::string text = StringMarshaller::Decode(request);
    if (depth == 0) return TextReply(*handler, text + "|");
    NestingProbe probe;
    // Sent once more, so counted once more, as the library's marshallers do. Once the connection
    // has ended its tables are empty and nothing is made without a factory: no reply then.
    std::shared_ptr<IStub> again =
        handler->GetOrCreateStub(self.GetObjectPointer(), "Listener", nullptr);
    if (!again) return nullptr;
    return TextReply(*handler,
                     Call(handler, 0, kCallBack, {again->GetObjectId(), depth - 1}, text + ">c"));
  };
}

// The id under which a listener goes to the service; each time it goes its count is raised, as
// for every reference that the library sends.
inline int AddListener(const Handler& client, void* object,
                       std::shared_ptr<void> implementation = nullptr) {
  return client
      ->GetOrCreateStub(object, "Listener",
                        MakeStubFactory(std::move(implementation), ListenerBody()))
      ->GetObjectId();
}

// What a nested chain of the given depth answers for the text.
inline std::string NestedAnswer(const std::string& text, int depth) {
  std::string answer = text;
  for (int level = depth; level > 0; --level) answer += ">s>c";
  return answer + ">s|";
}

class TestConnector : public velt::hofkit::sendra::Connector {
 public:
  static std::shared_ptr<TestConnector> Make() {
    return std::shared_ptr<TestConnector>(new TestConnector);
  }
  ~TestConnector() override = default;

  Handler Connect(const std::string& component = "TEST") {
    return ConnectImpl(component, "", {"tincta", "vendaro"});
  }
  void Register(ServiceState& state, const std::string& component = "TEST") {
    RegisterServerImpl(component, false, "Server", &state, ServiceFactory(state),
                       {"tincta", "vendaro"});
  }
  using Connector::RefuseConnection;
  using Connector::RegisterServerImpl;
  using Connector::RequestConnection;
  using Connector::SetProtocolChecksum;
  using Connector::UnregisterServerImpl;

 private:
  TestConnector() = default;
};

}  // namespace rt

#endif
