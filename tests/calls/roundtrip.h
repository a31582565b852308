// Shared by the round-trip tests (roundtrip_test.cpp and the groups of roundtrip_group.cpp):
// every method of every interface over an in-process pair, from the side that calls it to the
// side that implements it and back: the implementation gets exactly the arguments that the
// caller passed, the caller gets exactly the result and out value that the implementation gave,
// and request and reply are, byte for byte, the header and the parts in their order, each
// allocated once at its exact size. Callbacks go the same way from the service to the client.
//
// Checking a method instantiates a good deal of templates (its recording implementation, the
// samples and the codecs of its types, the check itself): one translation unit with all 284 took
// minutes and gigabytes to compile. So the work is spread over groups, roundtrip_group.cpp compiled
// once for each, which check a share of the methods and make a share of the interfaces' objects.
#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <tuple>
#include <type_traits>
#include <typeindex>
#include <utility>
#include <vector>

#include <velt/hofkit/sendra/runtime.h>

#include "detail/dispatch.h"
#include "support.h"

namespace calls_test::roundtrip {

// Seeds of the samples: the arguments of a method get consecutive seeds (so that neighbouring
// booleans differ), and the second pass flips every parity.
inline int ArgSeed(int id, std::size_t k, int pass) { return id * 64 + pass * 17 + static_cast<int>(k); }
inline int ResultSeed(int id, int pass) { return id * 64 + pass * 17 + 30; }
inline int OutSeed(int id, int pass) { return id * 64 + pass * 17 + 31; }
inline int OutBeforeSeed(int id, int pass) { return id * 64 + pass * 17 + 32; }

// The references of one side: Ref<I>(seed) picks one of two objects of I.
class Refs {
 public:
  template <class I>
  std::shared_ptr<I> Ref(int seed) const {
    const auto& objects = objects_.at(typeid(I));
    return std::static_pointer_cast<I>(objects[static_cast<std::size_t>(seed) % objects.size()]);
  }
  template <class I>
  void Add(std::shared_ptr<I> object) {
    objects_[typeid(I)].push_back(std::move(object));
  }
  void Clear() { objects_.clear(); }

 private:
  std::map<std::type_index, std::vector<std::shared_ptr<void>>> objects_;
};

// Forwards to the real connection and records Allocate, Send (with the reply), Free and, for
// the stubs it is given to, each request received and each reply returned.
class RecordingHandler : public sendra::ConnectionHandler {
 public:
  explicit RecordingHandler(Handler real) : real_(std::move(real)) {}

  bool IsServer() const override { return real_->IsServer(); }
  Stream Allocate(int size) override {
    Stream stream = real_->Allocate(size);
    Log({Event::kAllocate, size, stream.get(), {}, {}});
    return stream;
  }
  Stream Send(Stream request, bool expectReply) override {
    Log({Event::kSend, expectReply ? 1 : 0, request.get(), Written(*request), {}});
    Stream reply = real_->Send(std::move(request), expectReply);
    Log({Event::kReply, reply ? 1 : 0, reply.get(), reply ? Written(*reply) : Bytes{}, {}});
    return reply;
  }
  void Free(Stream stream) override {
    Log({Event::kFree, 0, stream.get(), {}, {}});
    real_->Free(std::move(stream));
  }
  unsigned char GetModuleId(std::string name) override { return real_->GetModuleId(std::move(name)); }
  std::shared_ptr<sendra::IProxy> GetOrCreateProxy(int objectId, sendra::ProxyFactory factory) override {
    return real_->GetOrCreateProxy(objectId, std::move(factory));
  }
  std::shared_ptr<sendra::IStub> GetOrCreateStub(void* object, std::string name, sendra::StubFactory factory) override {
    return real_->GetOrCreateStub(object, std::move(name), std::move(factory));
  }
  std::shared_ptr<sendra::IStub> GetStub(int objectId) override { return real_->GetStub(objectId); }
  void RemoveProxy(int objectId) override { real_->RemoveProxy(objectId); }
  void DecreaseStubReferenceCount(std::shared_ptr<sendra::IStub> stub, int count, std::string name) override {
    real_->DecreaseStubReferenceCount(std::move(stub), count, std::move(name));
  }
  std::string GetProtocolChecksum() const override { return real_->GetProtocolChecksum(); }

  void Log(Event event) {
    std::lock_guard<std::mutex> lock(mutex_);
    events_.push_back(std::move(event));
  }
  std::vector<Event> Take() {
    std::lock_guard<std::mutex> lock(mutex_);
    return std::exchange(events_, {});
  }

 private:
  Handler real_;
  std::mutex mutex_;
  std::vector<Event> events_;
};

// A stub of the library that is handed the recording handler instead of the real one.
class ObservedStub : public sendra::IStub {
 public:
  ObservedStub(std::shared_ptr<sendra::IStub> inner, std::shared_ptr<RecordingHandler> recorder)
      : inner_(std::move(inner)), recorder_(std::move(recorder)) {}
  int GetObjectId() override { return inner_->GetObjectId(); }
  void* GetObjectPointer() override { return inner_->GetObjectPointer(); }
  Stream Receive(Stream request, Handler) override {
    recorder_->Log({Event::kReceive, 0, request.get(), {}, {}});
    Stream reply = inner_->Receive(std::move(request), recorder_);
    recorder_->Log({Event::kReply, reply ? static_cast<int>(reply->Capacity()) : -1, reply.get(),
                    reply ? Written(*reply) : Bytes{}, {}});
    return reply;
  }
  void IncreaseReferenceCount() override { inner_->IncreaseReferenceCount(); }
  int DecreaseReferenceCount(int count) override { return inner_->DecreaseReferenceCount(count); }
  bool IsValid() override { return inner_->IsValid(); }

 private:
  std::shared_ptr<sendra::IStub> inner_;
  std::shared_ptr<RecordingHandler> recorder_;
};

// Encodes as a side would, for the expected bytes: its own objects under the ids their stubs
// got, the peer's objects as their proxies' ids.
class MirrorHandler : public sendra::ConnectionHandler {
 public:
  explicit MirrorHandler(bool server) : server_(server) {}
  bool IsServer() const override { return server_; }
  Stream Allocate(int) override { return nullptr; }
  Stream Send(Stream, bool) override { return nullptr; }
  void Free(Stream) override {}
  unsigned char GetModuleId(std::string) override { return 0; }
  std::shared_ptr<sendra::IProxy> GetOrCreateProxy(int, sendra::ProxyFactory) override { return nullptr; }
  std::shared_ptr<sendra::IStub> GetOrCreateStub(void* object, std::string, sendra::StubFactory) override {
    auto found = ids.find(object);
    EXPECT_NE(found, ids.end()) << "an object this side never exported";
    return std::make_shared<IdStub>(found == ids.end() ? 0 : found->second);
  }
  std::shared_ptr<sendra::IStub> GetStub(int) override { return nullptr; }
  void RemoveProxy(int) override {}
  void DecreaseStubReferenceCount(std::shared_ptr<sendra::IStub>, int, std::string) override {}
  std::string GetProtocolChecksum() const override { return {}; }

  std::map<const void*, int> ids;

 private:
  bool server_;
};

template <class T>
void AppendEncoded(Bytes& out, const T& value, const Handler& mirror) {
  const auto brokers = Brokers();
  const detail::WireSize size = detail::SizeOfPart(value);
  sendra::ByteStream stream(static_cast<unsigned int>(size));
  detail::EncodePart(detail::Wire{stream, mirror, brokers}, value);
  EXPECT_FALSE(stream.Failed());
  const Bytes bytes = Written(stream);
  out.insert(out.end(), bytes.begin(), bytes.end());
}

struct Side;

// The hooks of every recording implementation of a side: check the call against the samples of
// its method and answer with the samples of its result and out parameter.
struct Hooks {
  template <class R, class I, class... A>
  R Call(I& self, int methodId, const A&... args);
  template <class R, class I, class O, class... A>
  R CallOut(I& self, int methodId, O& out, const A&... args);

  Side* side = nullptr;
};

struct Side {
  explicit Side(bool server) : isServer(server), mirror(std::make_shared<MirrorHandler>(server)) {
    hooks.side = this;
  }

  // Records the call and gives the pass it belongs to.
  int Enter(const void* self, int methodId) {
    std::lock_guard<std::mutex> lock(mutex);
    calls.emplace_back(methodId, self);
    incoming->Log({Event::kCall, methodId, nullptr, {}, {}});
    return pass;
  }

  const bool isServer;
  Handler real;
  std::shared_ptr<RecordingHandler> outgoing;  // the handler of the target proxies made here
  std::shared_ptr<RecordingHandler> incoming;  // the handler that the target stubs here are given
  std::shared_ptr<MirrorHandler> mirror;
  Hooks hooks;
  Refs refs;     // own objects for the interfaces this side implements, proxies of the peer's otherwise
  Refs targets;  // proxies, through `outgoing`, of the peer's target objects
  std::map<std::type_index, std::pair<const void*, int>> targetObjects;  // own target: address, object id

  std::mutex mutex;
  int pass = 0;
  std::vector<std::pair<int, const void*>> calls;
};

template <class R, class I, class... A>
R Hooks::Call(I& self, int methodId, const A&... args) {
  const int pass = side->Enter(static_cast<const void*>(&self), methodId);
  std::size_t k = 0;
  auto check = [&](const auto& got) {
    using T = std::decay_t<decltype(got)>;
    EXPECT_EQ(got, fakes::Sample<T>(side->refs, ArgSeed(methodId, k, pass)))
        << "method " << methodId << ", argument " << k << ", pass " << pass;
    ++k;
  };
  (check(args), ...);
  (void)check;  // a method without arguments
  if constexpr (!std::is_void_v<R>) return fakes::Sample<R>(side->refs, ResultSeed(methodId, pass));
}

template <class R, class I, class O, class... A>
R Hooks::CallOut(I& self, int methodId, O& out, const A&... args) {
  EXPECT_EQ(out, O()) << "method " << methodId << ": the out parameter arrives as a default value";
  R result = Call<R>(self, methodId, args...);
  std::lock_guard<std::mutex> lock(side->mutex);
  out = fakes::Sample<O>(side->refs, OutSeed(methodId, side->pass));
  return result;
}

template <class I>
using Fake = Recording<I, Hooks>;

class RoundTrip;

// What the groups contribute for one interface: making its objects on both sides (one group does),
// and checking its methods (each group a share), each share giving how many methods it checked.
struct InterfaceCheck {
  std::function<void(RoundTrip&)> prepare;
  std::vector<std::function<int(RoundTrip&)>> shares;
};

// Every interface's entry by its index in declaration order, filled by the groups as the program
// starts.
inline std::map<int, InterfaceCheck>& Registry() {
  static std::map<int, InterfaceCheck> registry;
  return registry;
}

class RoundTrip : public ::testing::TestWithParam<int> {
 public:
  // Defined in roundtrip_test.cpp: the pair, then every interface's objects through Registry().
  void SetUp() override;
  void TearDown() override;

  // The interface's objects: two on the implementing side, with the calling side's proxies of
  // them, to pass as arguments; and the target, a stub that is given the recording handler with
  // a proxy that uses one.
  template <class I>
  void Prepare() {
    const bool service = detail::InterfaceTraits<I>::kImplementedByService;
    Side& implementing = service ? server : client;
    Side& calling = service ? client : server;
    for (int k = 0; k < 2; ++k) {
      std::shared_ptr<I> object = std::make_shared<Fake<I>>(implementing.hooks);
      implementing.refs.Add<I>(object);
      calling.refs.Add<I>(Transfer(implementing, calling, object));
    }
    std::shared_ptr<I> target = std::make_shared<Fake<I>>(implementing.hooks);
    auto brokers = Brokers();
    auto incoming = implementing.incoming;
    auto stub = implementing.real->GetOrCreateStub(
        static_cast<void*>(target.get()), detail::InterfaceTraits<I>::kName,
        [target, brokers, incoming](void* object, int objectId, Handler handler) -> std::shared_ptr<sendra::IStub> {
          auto inner = detail::InterfaceTraits<I>::MakeStub(*brokers->broker, object, objectId, std::move(handler),
                                                            brokers, target);
          return std::make_shared<ObservedStub>(std::move(inner), incoming);
        });
    ASSERT_NE(stub, nullptr);
    implementing.targetObjects[typeid(I)] = {static_cast<const void*>(target.get()), stub->GetObjectId()};
    calling.targets.Add<I>(MakeProxy<I>(calling.outgoing, stub->GetObjectId()));
  }

  // The methods of I at the positions that Pick::kPicks<position> picks, twice each; returns how
  // many.
  template <class I, class Pick>
  int CheckMethods(Pick) {
    int checked = 0;
    fakes::ForEachMethodOf(fakes::Tag<I>{}, [&](const fakes::MethodInfo& info, auto method, auto position) {
      if constexpr (Pick::template kPicks<decltype(position)::value>) {
        if (HasFailure()) return;
        for (int pass = 0; pass < 2; ++pass) {
          SCOPED_TRACE(std::string(info.interfaceName) + "::" + info.name + " (" + std::to_string(info.id) +
                       "), pass " + std::to_string(pass));
          CheckMethod(info, method, pass);
        }
        ++checked;
      }
    });
    return checked;
  }

 protected:
  // A reference as the wire hands it over, with the id its side exported it under.
  template <class I>
  std::shared_ptr<I> Transfer(Side& from, Side& to, const std::shared_ptr<I>& object) {
    int id = 0;
    std::shared_ptr<I> proxy = calls_test::Transfer(from.real, to.real, object, &id);
    from.mirror->ids[static_cast<const void*>(object.get())] = id;
    EXPECT_NE(proxy, nullptr);
    return proxy;
  }

  template <class P>
  static std::decay_t<P> Initial(const Refs& refs, int id, std::size_t k, int pass) {
    if constexpr (detail::kIsOut<P>) {
      return fakes::Sample<std::decay_t<P>>(refs, OutBeforeSeed(id, pass));
    } else {
      return fakes::Sample<std::decay_t<P>>(refs, ArgSeed(id, k, pass));
    }
  }

  template <class I, class R, class... P>
  void CheckMethod(const fakes::MethodInfo& info, R (I::*method)(P...), int pass) {
    Check(info, method, pass, std::index_sequence_for<P...>{});
  }

  // One call of the method, checked at both ends.
  template <class I, class R, class... P, std::size_t... N>
  void Check(const fakes::MethodInfo& info, R (I::*method)(P...), int pass, std::index_sequence<N...>) {
    const bool service = detail::InterfaceTraits<I>::kImplementedByService;
    Side& implementing = service ? server : client;
    Side& calling = service ? client : server;
    const auto [targetObject, targetId] = implementing.targetObjects.at(typeid(I));
    const int id = info.id;
    {
      std::lock_guard<std::mutex> lock(implementing.mutex);
      implementing.pass = pass;
      implementing.calls.clear();
    }
    calling.outgoing->Take();
    implementing.incoming->Take();

    std::tuple<std::decay_t<P>...> args{Initial<P>(calling.refs, id, N, pass)...};
    std::shared_ptr<I> target = calling.targets.Ref<I>(0);
    Bytes expectedReply;
    if constexpr (std::is_void_v<R>) {
      (target.get()->*method)(std::get<N>(args)...);
    } else {
      R result = (target.get()->*method)(std::get<N>(args)...);
      EXPECT_EQ(result, fakes::Sample<R>(calling.refs, ResultSeed(id, pass)));
      AppendEncoded(expectedReply, fakes::Sample<R>(implementing.refs, ResultSeed(id, pass)), implementing.mirror);
    }
    constexpr std::size_t count = sizeof...(P);
    if constexpr (count > 0) {
      using Last = std::tuple_element_t<count - 1, std::tuple<P...>>;
      if constexpr (detail::kIsOut<Last>) {
        using O = std::decay_t<Last>;
        EXPECT_EQ(std::get<count - 1>(args), fakes::Sample<O>(calling.refs, OutSeed(id, pass)));
        AppendEncoded(expectedReply, fakes::Sample<O>(implementing.refs, OutSeed(id, pass)), implementing.mirror);
      }
    }
    {
      std::lock_guard<std::mutex> lock(implementing.mutex);
      EXPECT_EQ(implementing.calls, (std::vector<std::pair<int, const void*>>{{id, targetObject}}));
    }

    // The request: the header, then the arguments in declaration order.
    Bytes expectedRequest = Header(targetId, moduleId, id);
    auto appendArgument = [&](auto index) {
      constexpr std::size_t n = decltype(index)::value;
      if constexpr (!detail::kIsOut<std::tuple_element_t<n, std::tuple<P...>>>) {
        AppendEncoded(expectedRequest, std::get<n>(args), calling.mirror);
      }
    };
    (appendArgument(std::integral_constant<std::size_t, N>{}), ...);
    (void)appendArgument;  // a method without arguments

    // Calling side: one Allocate of the request's size, Send with a reply wanted, the reply
    // given back once.
    auto sent = calling.outgoing->Take();
    ASSERT_EQ(sent.size(), 4u);
    EXPECT_EQ(sent[0].kind, Event::kAllocate);
    EXPECT_EQ(sent[0].number, static_cast<int>(expectedRequest.size()));
    EXPECT_EQ(sent[1].kind, Event::kSend);
    EXPECT_EQ(sent[1].stream, sent[0].stream);
    EXPECT_EQ(sent[1].number, 1);
    EXPECT_EQ(sent[1].bytes, expectedRequest);
    EXPECT_EQ(sent[2].kind, Event::kReply);
    EXPECT_EQ(sent[2].number, 1);
    EXPECT_EQ(sent[2].bytes, expectedReply);
    EXPECT_EQ(sent[3].kind, Event::kFree);
    EXPECT_EQ(sent[3].stream, sent[2].stream);

    // Implementing side: the request back before the call, one Allocate of the reply's size.
    auto received = implementing.incoming->Take();
    ASSERT_EQ(received.size(), 5u);
    EXPECT_EQ(received[0].kind, Event::kReceive);
    EXPECT_EQ(received[1].kind, Event::kFree);
    EXPECT_EQ(received[1].stream, received[0].stream);
    EXPECT_EQ(received[2].kind, Event::kCall);
    EXPECT_EQ(received[2].number, id);
    EXPECT_EQ(received[3].kind, Event::kAllocate);
    EXPECT_EQ(received[3].number, static_cast<int>(expectedReply.size()));
    EXPECT_EQ(received[4].kind, Event::kReply);
    EXPECT_EQ(received[4].stream, received[3].stream);
    EXPECT_EQ(received[4].number, static_cast<int>(expectedReply.size()));
    EXPECT_EQ(received[4].bytes, expectedReply);
  }

  CapturedRecords records{true};
  sendra::InProcessPair pair;
  Side client{false};
  Side server{true};
  unsigned char moduleId = 0;
};

// How the work is spread over the groups: the methods in declaration order cut into runs of
// nearly one length, one run a group, since neighbouring methods share their interface and
// their types, whose templates a group then instantiates once; an interface's objects are made
// by the group of its first method, whose recording implementation instantiates the same.
constexpr int kInterfaces = static_cast<int>(std::tuple_size_v<fakes::InterfaceTags>);

constexpr int FirstMethod(int k) {
  int sum = 0;
  for (int j = 0; j < k; ++j) sum += fakes::kMethodCounts[j];
  return sum;
}

// An interface without methods counts as starting in the last group.
constexpr int GroupOfMethod(int index, int groups) {
  const int group = index * groups / FirstMethod(kInterfaces);
  return group < groups ? group : groups - 1;
}

constexpr bool Picks(int k, int position, int group, int groups) {
  return GroupOfMethod(FirstMethod(k) + position, groups) == group;
}

constexpr bool HasShare(int k, int group, int groups) {
  for (int position = 0; position < fakes::kMethodCounts[k]; ++position) {
    if (Picks(k, position, group, groups)) return true;
  }
  return false;
}

template <int k, int group, int groups>
struct ShareOf {
  template <int position>
  static constexpr bool kPicks = Picks(k, position, group, groups);
};

// Registers one group's share of every interface, as the group's translation unit does at start.
template <int group, int groups, int... K>
bool RegisterGroup(std::integer_sequence<int, K...>) {
  auto add = [](auto index) {
    constexpr int k = decltype(index)::value;
    using I = typename std::tuple_element_t<static_cast<std::size_t>(k), fakes::InterfaceTags>::type;
    using Share = ShareOf<k, group, groups>;
    InterfaceCheck& entry = Registry()[k];
    if constexpr (Picks(k, 0, group, groups)) {
      entry.prepare = [](RoundTrip& test) { test.Prepare<I>(); };
    }
    if constexpr (HasShare(k, group, groups)) {
      entry.shares.push_back([](RoundTrip& test) { return test.CheckMethods<I>(Share{}); });
    }
  };
  (add(std::integral_constant<int, K>{}), ...);
  return true;
}

}  // namespace calls_test::roundtrip
