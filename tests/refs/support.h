// Shared by the reference tests: a connection that records what the library asks of it, the
// fatal records of the library, and messages as hex text.
#pragma once

#include <cstdio>
#include <map>
#include <ostream>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <tovi/tovi.h>
#include <velt/hofkit/sendra/connection_handler.h>
#include <velt/iface/tincta/tincta.h>

#include "detail/access.h"
#include "interface_table.h"
#include "proxies.h"
#include "stubs.h"

namespace refs_test {

namespace tincta = ::velt::iface::tincta;
namespace sendra = ::velt::hofkit::sendra;

using Bytes = std::vector<unsigned char>;

// Gives the reference tests a connection without a peer and ways to look at what passed through
// it. The library under test calls FakeHandler where it would call the runtime; the handler
// answers from settings and small tables and notes the calls in public lists that the tests read.
// FakeConnection owns such a handler and breaks its ownership cycles at the end, while Reports
// replaces the process's record sink for as long as it lives. The byte helpers build input streams
// and turn messages into text, and the traits and rows let one templated check run over the
// interface table.
inline std::string Hex(const unsigned char* data, std::size_t size) {
  std::string text;
  char byte[4];
  for (std::size_t i = 0; i < size; ++i) {
    // The longest piece is a space and two digits, which with the ending zero just fills the four
    // chars. The first byte gets no space, so 0 and 16 give "00 10".
    std::snprintf(byte, sizeof byte, i ? " %02X" : "%02X", data[i]);
    text += byte;
  }
  return text;
}
inline std::string Hex(const Bytes& bytes) { return Hex(bytes.data(), bytes.size()); }
inline std::string Hex(const sendra::ByteStream& stream) { return Hex(stream.Data(), stream.Size()); }

inline void Append32(Bytes& bytes, std::int32_t value) {
  // Converted to unsigned first, so that the shifts work on a plain bit pattern for negative
  // values too.
  const auto bits = static_cast<std::uint32_t>(value);
  // Lowest byte first: 7 becomes 07 00 00 00, and -2 becomes FE FF FF FF.
  for (int shift = 0; shift < 32; shift += 8) bytes.push_back(static_cast<unsigned char>(bits >> shift));
}

inline std::shared_ptr<sendra::ByteStream> StreamOf(const Bytes& bytes) {
  auto stream = std::make_shared<sendra::ByteStream>(static_cast<unsigned int>(bytes.size()));
  stream->Write(bytes.data(), static_cast<unsigned int>(bytes.size()));
  return stream;
}

inline std::shared_ptr<sendra::ByteStream> IdStream(int objectId) {
  Bytes bytes;
  Append32(bytes, objectId);
  return StreamOf(bytes);
}

// The fatal records of this library, from any thread, while alive.
class Reports {
 public:
  // Installing the sink returns the one before it, which the destructor puts back, so nested
  // instances must end in reverse order. The sink captures this, which is why copying is disabled.
  // Records that do not match are dropped, not passed on to the previous sink.
  Reports()
      : previous_(tovi::SetRecordSink([this](const tovi::Record& r) {
          if (r.kind != "fatal" || r.component != "TINCTA") return;
          std::lock_guard<std::mutex> lock(mutex_);
          records_.push_back(r);
        })) {}
  ~Reports() { tovi::SetRecordSink(previous_); }
  Reports(const Reports&) = delete;
  Reports& operator=(const Reports&) = delete;

  // Returns a copy made under the lock, so a caller can go through it while other threads still
  // add records.
  std::vector<tovi::Record> records() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return records_;
  }
  std::vector<std::string> messages() const {
    std::vector<std::string> texts;
    // records() takes the lock itself. Holding mutex_ here as well would lock a non-recursive
    // mutex twice.
    for (const auto& r : records()) texts.push_back(r.message);
    return texts;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<tovi::Record> records_;
  // Declared last on purpose: its initializer installs the sink, and a record may arrive from
  // another thread at once, when mutex_ and records_ must already exist.
  tovi::RecordSink previous_;
};

// A connection that keeps its tables as simply as the real one and records every call. Used
// from one thread at a time. Stubs it keeps hold it in turn: DropObjects() ends that cycle.
class FakeHandler : public sendra::ConnectionHandler {
 public:
  // kEmptyReply gives a stream of size zero, kLost gives a null pointer, and kThrow throws. A
  // request is listed in sent for the first two but not for kThrow, which leaves before recording.
  enum class SendResult { kEmptyReply, kLost, kThrow };

  explicit FakeHandler(bool isServer = false) : isServer(isServer) {}

  // Answers.
  bool isServer;
  unsigned char moduleId = 3;
  bool moduleIdThrows = false;
  SendResult sendResult = SendResult::kEmptyReply;
  // When false, a factory ends with the call that brought it. When true, it stays in the lists
  // below together with everything it captured, until it is cleared or DropObjects() runs.
  bool keepFactories = false;

  // What was asked.
  std::vector<std::string> moduleNames;
  std::vector<int> allocations;
  std::vector<Bytes> sent;
  int freed = 0;
  std::vector<int> removedProxies;
  std::vector<std::pair<void*, std::string>> stubRequests;
  std::vector<int> stubLookups;
  std::vector<int> proxyRequests;
  struct Decrease {
    // For comparing identity only: it does not keep the stub alive and must not be followed once
    // the stub may have ended.
    sendra::IStub* stub;
    int count;
    std::string interfaceName;
  };
  std::vector<Decrease> decreases;
  std::vector<sendra::StubFactory> stubFactories;
  std::vector<sendra::ProxyFactory> proxyFactories;

  // Tables.
  std::map<int, std::shared_ptr<sendra::IStub>> stubs;
  // Weak, unlike the stubs: a proxy lives only as long as someone outside uses it, and an expired
  // entry makes the next request build a new one.
  std::map<int, std::weak_ptr<sendra::IProxy>> proxies;
  int nextObjectId = 1;

  // The proxies table can stay as it is, since weak pointers keep no object alive.
  void DropObjects() {
    stubs.clear();
    stubFactories.clear();
    proxyFactories.clear();
  }

  bool IsServer() const override { return isServer; }

  std::shared_ptr<sendra::ByteStream> Allocate(int size) override {
    allocations.push_back(size);
    // A negative size would become a huge unsigned number, so it is replaced by 0 and the stream
    // is marked as failed instead. The list above still shows the size that was asked for.
    auto stream = std::make_shared<sendra::ByteStream>(static_cast<unsigned int>(size < 0 ? 0 : size));
    if (size < 0) stream->MarkFailed();
    return stream;
  }

  std::shared_ptr<sendra::ByteStream> Send(std::shared_ptr<sendra::ByteStream> request, bool) override {
    if (sendResult == SendResult::kThrow) throw std::runtime_error("send failed");
    sent.emplace_back(request->Data(), request->Data() + request->Size());
    if (sendResult == SendResult::kLost) return nullptr;
    return std::make_shared<sendra::ByteStream>(0);
  }

  void Free(std::shared_ptr<sendra::ByteStream>) override { ++freed; }

  unsigned char GetModuleId(std::string moduleName) override {
    // Noted before the possible throw, so a test can see the attempt even when it fails.
    moduleNames.push_back(moduleName);
    if (moduleIdThrows) throw std::runtime_error("no module id");
    return moduleId;
  }

  std::shared_ptr<sendra::IProxy> GetOrCreateProxy(int objectId, sendra::ProxyFactory factory) override {
    proxyRequests.push_back(objectId);
    // For an unknown id, operator[] adds an empty weak pointer, whose lock() is null like that of
    // an expired one; both cases go on to the factory. A live proxy is returned with its count
    // raised by one.
    if (auto known = proxies[objectId].lock()) {
      known->IncreaseReferenceCount();
      return known;
    }
    // The factory has to run before it is moved into the list below. shared_from_this() needs a
    // handler owned by a shared_ptr, which FakeConnection provides.
    std::shared_ptr<sendra::IProxy> made = factory ? factory(objectId, shared_from_this()) : nullptr;
    if (keepFactories) proxyFactories.push_back(std::move(factory));
    proxies[objectId] = made;
    return made;
  }

  std::shared_ptr<sendra::IStub> GetOrCreateStub(void* object, std::string interfaceName,
                                                 sendra::StubFactory factory) override {
    stubRequests.emplace_back(object, interfaceName);
    for (auto& [id, stub] : stubs) {
      // Object and interface name together form the key, so one object offered under two
      // interfaces gets two stubs with different ids.
      if (stub && stub->GetObjectPointer() == object && stubNames[id] == interfaceName) {
        stub->IncreaseReferenceCount();
        return stub;
      }
    }
    // The id is used up even if the factory makes nothing; the next stub then simply gets the
    // following number.
    const int objectId = nextObjectId++;
    std::shared_ptr<sendra::IStub> made = factory ? factory(object, objectId, shared_from_this()) : nullptr;
    if (keepFactories) stubFactories.push_back(std::move(factory));
    // An empty result is not stored, so a later request for the same object tries its factory
    // again.
    if (made) {
      stubs[objectId] = made;
      stubNames[objectId] = interfaceName;
    }
    return made;
  }

  std::shared_ptr<sendra::IStub> GetStub(int objectId) override {
    stubLookups.push_back(objectId);
    // Uses find() because operator[] would add an empty entry for each unknown id.
    auto found = stubs.find(objectId);
    return found != stubs.end() ? found->second : nullptr;
  }

  // Only recorded; the entry in proxies stays and expires by itself when the proxy ends.
  void RemoveProxy(int objectId) override { removedProxies.push_back(objectId); }

  void DecreaseStubReferenceCount(std::shared_ptr<sendra::IStub> stub, int count,
                                  std::string interfaceName) override {
    // The stub's count is left alone, so a test can tell the request apart from its effect.
    decreases.push_back(Decrease{stub.get(), count, interfaceName});
  }

  std::string GetProtocolChecksum() const override { return {}; }

 private:
  std::map<int, std::string> stubNames;
};

// A handler that the test drops its stubs from at the end, whatever happened in between.
class FakeConnection {
 public:
  explicit FakeConnection(bool isServer = false) : handler(std::make_shared<FakeHandler>(isServer)) {}
  // Runs even when a failed ASSERT leaves the test early. Without it, stubs and the handler would
  // keep each other alive.
  ~FakeConnection() { handler->DropObjects(); }
  FakeConnection(const FakeConnection&) = delete;
  FakeConnection& operator=(const FakeConnection&) = delete;

  FakeHandler* operator->() const { return handler.get(); }

  std::shared_ptr<FakeHandler> handler;
};

// The object id that a proxy of this library carries.
template <class I>
int ProxyIdOf(const std::shared_ptr<I>& reference) {
  // Casts across from the interface to IProxy. A null reference or a local implementation that is
  // no proxy gives null, and so -1.
  auto* proxy = dynamic_cast<sendra::IProxy*>(reference.get());
  return proxy ? proxy->GetObjectId() : -1;
}

// Everything a table-driven test needs to know of one interface, by type.
#define REFS_TRAITS(N, byService, releaseId)                                 \
  struct N##Traits {                                                         \
    using I = tincta::I##N;                                                  \
    using Marshaller = tincta::N##Marshaller;                                \
    using Proxy = tincta::N##Proxy;                                          \
    using Stub = tincta::N##Stub;                                            \
    using Null = tincta::nulls::Null##N;                                     \
    static constexpr auto kMakeProxy = &tincta::InterfaceBroker::make##N##Proxy; \
    static constexpr auto kMakeStub = &tincta::InterfaceBroker::make##N##Stub;   \
    static constexpr auto kGetInstance = &tincta::InterfaceBroker::get##N##Instance; \
  };
// Produces one traits struct for each table entry. A check calls through the member pointers, as
// in (broker.*T::kMakeStub)(...), and a virtual function reached this way still runs its override.
REFS_INTERFACES(REFS_TRAITS)
#undef REFS_TRAITS

// One row of an interface table: the interface's name text, its implementing side, its release
// id, and the check that the row runs.
struct InterfaceCase {
  // Not owned: it must point to text that outlives the row, such as the literal a macro makes with
  // #N.
  const char* name;
  bool implementedByService;
  int releaseId;
  // Receives the row itself, so a check made for one type can still read the name and the other
  // values.
  void (*check)(const InterfaceCase&);
};
// GoogleTest finds this by argument-dependent lookup and prints the name in failure messages
// instead of the raw bytes of the row.
inline void PrintTo(const InterfaceCase& c, std::ostream* os) { *os << c.name; }
// Becomes the last part of the test's name, so names must be unique within a table and limited to
// characters GoogleTest accepts there.
inline std::string InterfaceCaseName(const ::testing::TestParamInfo<InterfaceCase>& info) {
  return info.param.name;
}

}  // namespace refs_test
