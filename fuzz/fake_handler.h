// A connection without a socket for the fuzz targets and the seed tool: its tables behave like
// the runtime's, Send keeps what it is given and answers nothing, and ids 1..33 name lazily made
// stubs of the 33 interfaces (in declaration order), so that references in an input can reach
// objects of every kind, the wrong kind included.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <velt/hofkit/sendra/sendra.h>

#include "testkit.h"

namespace fuzzkit {

namespace sendra = velt::hofkit::sendra;
namespace tincta = velt::iface::tincta;
namespace tk = velt::iface::tincta::testkit;

// The number of interfaces, counted from the table.
#define FUZZKIT_COUNT(Name, service) +1
// Every table row expands to +1, so the constant reads 0 +1 +1 and so on, and grows with the table
// by itself. GetStub takes it as the highest id it will make a stub for.
constexpr int kInterfaces = 0 TINCTA_TESTKIT_INTERFACES(FUZZKIT_COUNT);
#undef FUZZKIT_COUNT

// What a recording implementation saw.
struct CallRecord {
  int calls = 0;
  // Stays -1 until the first call, so that method 0 can be told from no call at all.
  int last = -1;
};

// A default implementation that remembers which of its methods were called.
template <class D>
class Recording : public D, public CallRecord {
 public:
  void Called(int methodId) override {
    ++calls;
    last = methodId;
  }
};

// A stub of interface `which` for a recording implementation, which `record` then shows.
inline std::shared_ptr<sendra::IStub> MakeRecordingStub(
    int which, int objectId, std::shared_ptr<sendra::ConnectionHandler> handler,
    const std::shared_ptr<tincta::InterfaceBrokers>& brokers, std::shared_ptr<CallRecord>& record) {
  // Counts the table rows passed so far. A `which` outside the table matches no row: the result is
  // then null and `record` keeps its old value.
  int index = 0;
  std::shared_ptr<sendra::IStub> made;
// The implementation goes to the stub twice, as the raw address of the object and as a shared
// pointer to it. `record` shares that ownership, so what was called can still be read after the
// stub is gone.
#define FUZZKIT_MAKE(Name, service)                                                              \
  if (index++ == which) {                                                                        \
    auto implementation = std::make_shared<Recording<tk::Default##Name>>();                      \
    record = implementation;                                                                     \
    made = brokers->broker->make##Name##Stub(implementation.get(), objectId, std::move(handler), \
                                             brokers, implementation);                           \
  }
  // Expands to one `if` per interface in a row. With which = 2 the first two rows only advance
  // index, the third builds the stub, and later rows compare 3 and up. At most one row matches, so
  // `handler` is moved from at most once.
  TINCTA_TESTKIT_INTERFACES(FUZZKIT_MAKE)
#undef FUZZKIT_MAKE
  return made;
}

// A stub of interface `which` (0-based, declaration order) for a default implementation.
inline std::shared_ptr<sendra::IStub> MakeDefaultStub(
    int which, int objectId, std::shared_ptr<sendra::ConnectionHandler> handler,
    const std::shared_ptr<tincta::InterfaceBrokers>& brokers) {
  // The same walk over the table as in MakeRecordingStub; a number outside the table gives null
  // here too.
  int index = 0;
  std::shared_ptr<sendra::IStub> made;
#define FUZZKIT_MAKE(Name, service)                                                              \
  if (index++ == which) {                                                                        \
    auto implementation = std::make_shared<tk::Default##Name>();                                 \
    made = brokers->broker->make##Name##Stub(implementation.get(), objectId, std::move(handler), \
                                             brokers, implementation);                           \
  }
  TINCTA_TESTKIT_INTERFACES(FUZZKIT_MAKE)
#undef FUZZKIT_MAKE
  return made;
}

// Whether the service implements interface `which`.
inline bool ImplementedByService(int which) {
  // One bool per table row, in table order, so the position in the array is the interface number.
  static const bool sides[] = {
#define FUZZKIT_SIDE(Name, service) service != 0,
      TINCTA_TESTKIT_INTERFACES(FUZZKIT_SIDE)
#undef FUZZKIT_SIDE
  };
  // Indexed directly: `which` must lie in 0..kInterfaces - 1.
  return sides[which];
}

// Must be owned by a shared_ptr, because proxies and stubs are made with shared_from_this().
// Proxies are held weakly and stubs strongly; as a stub holds the handler in turn, the owner has
// to call Clear() when done or the two keep each other alive.
class FakeHandler : public sendra::ConnectionHandler {
 public:
  FakeHandler(bool isServer, std::shared_ptr<tincta::InterfaceBrokers> brokers)
      : isServer_(isServer), brokers_(std::move(brokers)) {}

  bool IsServer() const override { return isServer_; }

  // A size below 0 or above 1 << 26 (67,108,864 bytes) gets an empty stream already marked failed
  // instead of null, so the caller can look at Failed() without a null check. Both limits, 0 and 1
  // << 26, are still allowed.
  std::shared_ptr<sendra::ByteStream> Allocate(int size) override {
    if (size < 0 || size > (1 << 26)) {
      auto refused = std::make_shared<sendra::ByteStream>(0);
      refused->MarkFailed();
      return refused;
    }
    return std::make_shared<sendra::ByteStream>(static_cast<unsigned int>(size));
  }

  std::shared_ptr<sendra::ByteStream> Send(std::shared_ptr<sendra::ByteStream> request,
                                           bool) override {
    // Requests are dropped unless keepSent was set beforehand, so a long run does not pile them
    // up. The null returned below stands for no reply.
    if (request && keepSent) sent.push_back(std::move(request));
    return nullptr;
  }

  void Free(std::shared_ptr<sendra::ByteStream>) override {}

  // The numbers match the positions of the names in the list that ServiceConnector registers:
  // "tincta" 0, "vendaro" 1. Any other name also gives 0.
  unsigned char GetModuleId(std::string moduleName) override {
    return moduleName == "vendaro" ? 1 : 0;
  }

  std::shared_ptr<sendra::IProxy> GetOrCreateProxy(int objectId,
                                                   sendra::ProxyFactory factory) override {
    // operator[] makes an empty slot for an id seen for the first time. lock() fails on such a
    // slot and on one whose proxy has died, so both cases go on to the factory and refill the same
    // slot.
    auto& slot = proxies_[objectId];
    if (auto known = slot.lock()) {
      // Handing out a known proxy again counts as one more reference; a new one is returned as the
      // factory made it.
      known->IncreaseReferenceCount();
      return known;
    }
    if (!factory) return nullptr;
    auto made = factory(objectId, shared_from_this());
    slot = made;
    return made;
  }

  std::shared_ptr<sendra::IStub> GetOrCreateStub(void* object, std::string interfaceName,
                                                 sendra::StubFactory factory) override {
    // The interface name is part of the key, so one object served under two interfaces gets two
    // stubs.
    auto key = std::make_pair(object, std::move(interfaceName));
    auto found = stubsByObject_.find(key);
    if (found != stubsByObject_.end()) {
      found->second->IncreaseReferenceCount();
      return found->second;
    }
    if (!factory) return nullptr;
    // Taken before the factory runs, so an id is used up even when the factory returns null.
    const int objectId = nextObjectId_++;
    auto made = factory(object, objectId, shared_from_this());
    if (!made) return nullptr;
    // Both tables get the stub: this one finds it again by object, the other by the id a peer
    // sends. DecreaseStubReferenceCount has to remove it from both.
    stubsByObject_[key] = made;
    stubsById_[objectId] = made;
    return made;
  }

  std::shared_ptr<sendra::IStub> GetStub(int objectId) override {
    auto found = stubsById_.find(objectId);
    if (found != stubsById_.end()) return found->second;
    // Ids 1..kInterfaces map to table rows 0..kInterfaces - 1, so id 7 makes row 6. The stub is
    // stored, and later lookups of the id return the same one until it is released. It enters only
    // the id table and its reference count is not raised here.
    if (objectId < 1 || objectId > kInterfaces || !brokers_) return nullptr;
    auto made = MakeDefaultStub(objectId - 1, objectId, shared_from_this(), brokers_);
    stubsById_[objectId] = made;
    return made;
  }

  void RemoveProxy(int objectId) override {
    auto found = proxies_.find(objectId);
    // Only a dead slot is erased: by the time a proxy reports its end, GetOrCreateProxy may have
    // put a new live one under the same id.
    if (found != proxies_.end() && found->second.expired()) proxies_.erase(found);
  }

  void DecreaseStubReferenceCount(std::shared_ptr<sendra::IStub> stub, int count,
                                  std::string) override {
    // The stub stays in the tables as long as its count is above zero.
    if (!stub || stub->DecreaseReferenceCount(count) > 0) return;
    stubsById_.erase(stub->GetObjectId());
    // This table is keyed by object and name, so the stub has to be searched for. GetOrCreateStub
    // files each stub under one key, hence the break, which also keeps the loop off the erased
    // iterator. Stubs made by GetStub are not found here.
    for (auto it = stubsByObject_.begin(); it != stubsByObject_.end(); ++it) {
      if (it->second == stub) {
        stubsByObject_.erase(it);
        break;
      }
    }
  }

  std::string GetProtocolChecksum() const override { return std::string(); }

  // Stubs hold their handler: the tables are emptied before the handler can go.
  void Clear() {
    // The stubs are moved into locals first and die at the end of the function. If destroying one
    // calls back into the handler, it meets empty tables and not a map that is halfway through its
    // own destruction.
    std::map<int, std::shared_ptr<sendra::IStub>> byId;
    std::map<std::pair<void*, std::string>, std::shared_ptr<sendra::IStub>> byObject;
    byId.swap(stubsById_);
    byObject.swap(stubsByObject_);
    sent.clear();
  }

  bool keepSent = false;
  std::vector<std::shared_ptr<sendra::ByteStream>> sent;

 private:
  const bool isServer_;
  const std::shared_ptr<tincta::InterfaceBrokers> brokers_;
  // Weak, so the table never keeps a proxy alive after its users have let go of it.
  std::map<int, std::weak_ptr<sendra::IProxy>> proxies_;
  std::map<std::pair<void*, std::string>, std::shared_ptr<sendra::IStub>> stubsByObject_;
  std::map<int, std::shared_ptr<sendra::IStub>> stubsById_;
  // Starts above kInterfaces, so that a stub registered by object cannot take an id that GetStub
  // makes on demand.
  int nextObjectId_ = 100;
};

}  // namespace fuzzkit
