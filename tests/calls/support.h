// Shared by the call tests: captured fatal records, byte strings, a connection handler that
// records what a proxy or stub does with it, and hooks that count calls.
#pragma once

#include <algorithm>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <tovi/tovi.h>
#include <velt/hofkit/sendra/connection_handler.h>
#include <velt/iface/tincta/tincta.h>

#include "codecs.h"
#include "testing/fakes.h"

namespace calls_test {

namespace tincta = ::velt::iface::tincta;
namespace sendra = ::velt::hofkit::sendra;
namespace detail = ::velt::iface::tincta::detail;
namespace fakes = ::velt::iface::tincta::testing;

using Stream = std::shared_ptr<sendra::ByteStream>;
using Handler = std::shared_ptr<sendra::ConnectionHandler>;
using Bytes = std::vector<unsigned char>;

// The records of this library (component "TINCTA"), or of every component, while alive; the
// previous sink comes back afterwards. Records may come from the runtime's threads.
class CapturedRecords {
 public:
  explicit CapturedRecords(bool everyComponent = false)
      : previous_(tovi::SetRecordSink([this, everyComponent](const tovi::Record& r) {
          if (!everyComponent && r.component != "TINCTA") return;
          std::lock_guard<std::mutex> lock(mutex_);
          records_.push_back(r);
        })) {}
  ~CapturedRecords() { tovi::SetRecordSink(previous_); }
  CapturedRecords(const CapturedRecords&) = delete;
  CapturedRecords& operator=(const CapturedRecords&) = delete;

  std::vector<tovi::Record> Take() {
    std::lock_guard<std::mutex> lock(mutex_);
    return std::exchange(records_, {});
  }
  std::vector<std::string> TakeMessages() {
    std::vector<std::string> messages;
    for (const auto& r : Take()) messages.push_back(r.message);
    return messages;
  }

 private:
  std::mutex mutex_;
  std::vector<tovi::Record> records_;
  tovi::RecordSink previous_;
};

// Byte strings as the wire has them.
inline Bytes Le32(std::int32_t value) {
  const auto bits = static_cast<std::uint32_t>(value);
  return {static_cast<unsigned char>(bits), static_cast<unsigned char>(bits >> 8),
          static_cast<unsigned char>(bits >> 16), static_cast<unsigned char>(bits >> 24)};
}
inline Bytes Text(const std::string& text) {
  // Sized once and filled in place (growing a 4-byte vector trips a false array-bounds warning).
  Bytes bytes(4 + text.size());
  const Bytes length = Le32(static_cast<std::int32_t>(text.size()));
  std::copy(length.begin(), length.end(), bytes.begin());
  std::copy(text.begin(), text.end(), bytes.begin() + 4);
  return bytes;
}
inline Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes all;
  for (const auto& part : parts) all.insert(all.end(), part.begin(), part.end());
  return all;
}
inline Bytes Header(int objectId, unsigned char moduleId, int methodId) {
  return Cat({Le32(objectId), Bytes{moduleId}, Le32(methodId)});
}
inline Bytes Written(const sendra::ByteStream& stream) {
  return Bytes(stream.Data(), stream.Data() + stream.Size());
}
inline Stream StreamOf(const Bytes& bytes) {
  auto stream = std::make_shared<sendra::ByteStream>(static_cast<unsigned int>(bytes.size()));
  stream->Write(bytes.data(), static_cast<unsigned int>(bytes.size()));
  return stream;
}

// A stub that only carries an object id.
class IdStub : public sendra::IStub {
 public:
  explicit IdStub(int id) : id_(id) {}
  int GetObjectId() override { return id_; }
  void* GetObjectPointer() override { return nullptr; }
  Stream Receive(Stream, Handler) override { return nullptr; }
  void IncreaseReferenceCount() override {}
  int DecreaseReferenceCount(int) override { return 1; }
  bool IsValid() override { return true; }

 private:
  int id_;
};

// What a proxy or stub asked of its connection, in order.
struct Event {
  enum Kind { kAllocate, kSend, kFree, kRelease, kCall, kReceive, kReply } kind;
  int number = 0;  // Allocate's size, a released count, a call's method id, a reply's capacity
  const sendra::ByteStream* stream = nullptr;  // the stream allocated, sent, received or given back
  Bytes bytes;                                 // what was sent or replied
  std::string name;                            // the interface name of a release
};

// A connection without a peer: Send answers with what `reply` gives (a reply of no bytes
// unless told otherwise), stubs and proxies are kept as the runtime keeps them, and every
// Allocate, Send, Free and release is recorded. One thread at a time.
class FakeHandler : public sendra::ConnectionHandler {
 public:
  explicit FakeHandler(bool server = false) : server_(server) {}

  bool IsServer() const override { return server_; }
  Stream Allocate(int size) override {
    auto stream = std::make_shared<sendra::ByteStream>(size < 0 ? 0u : static_cast<unsigned int>(size));
    if (size < 0) stream->MarkFailed();
    events.push_back({Event::kAllocate, size, stream.get(), {}, {}});
    return stream;
  }
  Stream Send(Stream request, bool expectReply) override {
    allAskedForReply = allAskedForReply && expectReply;
    events.push_back({Event::kSend, 0, request.get(), Written(*request), {}});
    lastReply = reply ? reply(Written(*request)) : std::make_shared<sendra::ByteStream>(0);
    replies.push_back(lastReply);
    return lastReply;
  }
  void Free(Stream stream) override { events.push_back({Event::kFree, 0, stream.get(), {}, {}}); }
  unsigned char GetModuleId(std::string name) override { return name == "tincta" ? moduleId : 0; }
  std::shared_ptr<sendra::IProxy> GetOrCreateProxy(int objectId, sendra::ProxyFactory factory) override {
    if (!makeProxies) return nullptr;
    if (auto known = proxies[objectId].lock()) return known;
    auto made = factory ? factory(objectId, shared_from_this()) : nullptr;
    proxies[objectId] = made;
    return made;
  }
  std::shared_ptr<sendra::IStub> GetOrCreateStub(void* object, std::string name, sendra::StubFactory factory) override {
    auto& known = stubsByObject[{object, name}];
    if (!known) {
      known = factory(object, nextStubId++, shared_from_this());
      stubs[known->GetObjectId()] = known;
    }
    return known;
  }
  std::shared_ptr<sendra::IStub> GetStub(int objectId) override {
    auto found = stubs.find(objectId);
    return found == stubs.end() ? nullptr : found->second;
  }
  void RemoveProxy(int) override {}
  void DecreaseStubReferenceCount(std::shared_ptr<sendra::IStub> stub, int count, std::string name) override {
    events.push_back({Event::kRelease, count, nullptr, {}, name});
    releasedStub = stub.get();
  }
  std::string GetProtocolChecksum() const override { return {}; }

  // Stubs hold their connection: the tables go before the handler can.
  void Drop() {
    stubs.clear();
    stubsByObject.clear();
  }

  // How often the stream was given back.
  int FreesOf(const Stream& stream) const {
    int count = 0;
    for (const auto& e : events) count += e.kind == Event::kFree && stream && e.stream == stream.get();
    return count;
  }

  // Events of one kind.
  std::vector<Event> Of(Event::Kind kind) const {
    std::vector<Event> found;
    for (const auto& e : events)
      if (e.kind == kind) found.push_back(e);
    return found;
  }

  unsigned char moduleId = 7;
  bool makeProxies = true;
  bool allAskedForReply = true;
  int nextStubId = 40;
  std::function<Stream(const Bytes& request)> reply;
  Stream lastReply;
  std::vector<Stream> replies;  // every reply that Send gave, kept alive
  std::vector<Event> events;
  std::map<int, std::weak_ptr<sendra::IProxy>> proxies;
  std::map<std::pair<void*, std::string>, std::shared_ptr<sendra::IStub>> stubsByObject;
  std::map<int, std::shared_ptr<sendra::IStub>> stubs;
  const sendra::IStub* releasedStub = nullptr;

 private:
  bool server_;
};

// Hooks of the recording implementations that count calls and answer with defaults; an
// event log, when given, gets each call. Calls may come from the runtime's threads.
struct CountingHooks {
  template <class R, class I, class... A>
  R Call(I&, int methodId, const A&...) {
    {
      std::lock_guard<std::mutex> lock(mutex);
      calls.push_back(methodId);
      if (log) log->push_back({Event::kCall, methodId, nullptr, {}, {}});
    }
    return R();
  }
  template <class R, class I, class O, class... A>
  R CallOut(I& self, int methodId, O&, const A&... args) {
    return Call<R>(self, methodId, args...);
  }
  std::vector<int> Calls() {
    std::lock_guard<std::mutex> lock(mutex);
    return calls;
  }

  std::mutex mutex;
  std::vector<int> calls;
  std::vector<Event>* log = nullptr;
};

template <class I, class Hooks>
using Recording = typename fakes::RecordingOf<I, Hooks>::type;

// The broker of the library, as a connection's proxies and stubs get it.
inline std::shared_ptr<tincta::InterfaceBrokers> Brokers() {
  static const std::shared_ptr<tincta::InterfaceBrokers> brokers = tincta::MakeInterfaceBrokers();
  return brokers;
}

template <class I>
std::shared_ptr<I> MakeProxy(const Handler& handler, int objectId) {
  auto proxy = detail::InterfaceTraits<I>::MakeProxy(*Brokers()->broker, objectId, handler, Brokers());
  return std::dynamic_pointer_cast<I>(proxy);
}

template <class I>
std::shared_ptr<sendra::IStub> MakeStub(const Handler& handler, std::shared_ptr<I> implementation,
                                        int objectId = 5) {
  return detail::InterfaceTraits<I>::MakeStub(*Brokers()->broker, implementation.get(), objectId, handler,
                                              Brokers(), implementation);
}

// A reference as the wire hands it over: the object exported on `from`, and what `to` makes of
// its id (a proxy on the side that does not implement I). The id goes to *objectId if asked.
template <class I>
std::shared_ptr<I> Transfer(const Handler& from, const Handler& to, const std::shared_ptr<I>& object,
                            int* objectId = nullptr) {
  const auto brokers = Brokers();
  sendra::ByteStream out(4);
  detail::EncodePart(detail::Wire{out, from, brokers}, object);
  Stream in = StreamOf(Written(out));
  if (objectId) *objectId = detail::GetRaw32(*StreamOf(Written(out)));
  std::shared_ptr<I> received;
  detail::DecodePart(detail::Wire{*in, to, brokers}, received);
  return received;
}

}  // namespace calls_test
