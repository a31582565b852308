// Stub objects and their counts, the broker that makes proxies and stubs, and the factories that
// the interface marshallers hand to the runtime.
#include <climits>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support.h"

namespace refs_test {
namespace {

using tincta::detail::Access;

// Checks the life of stubs and proxies from the broker's side: who owns them, how a stub's
// reference count moves, and when the things they hold end. CheckStub runs once for each row of
// the interface table and takes the broker's functions as member pointers from a traits type, so
// one body serves every row. The later fixtures study the count on a single stub type, then put a
// counting broker in place to follow the factories through decoding and encoding. The order of the
// reset() calls matters, because each expired() check depends on which owners are already gone.
template <class T>
void CheckStub(const InterfaceCase& c) {
  Reports reports;
  FakeConnection connection;
  auto brokers = tincta::MakeInterfaceBrokers();
  auto& broker = *brokers->broker;
  auto implementation = std::make_shared<typename T::Null>();
  int address = 0;
  std::shared_ptr<sendra::IStub> stub =
      (broker.*T::kMakeStub)(&address, 12, connection.handler, brokers, implementation);
  auto own = std::dynamic_pointer_cast<typename T::Stub>(stub);
  ASSERT_TRUE(own);
  EXPECT_EQ(stub->GetObjectPointer(), &address);
  EXPECT_EQ(stub->GetObjectId(), 12);
  EXPECT_TRUE(stub->IsValid());
  EXPECT_EQ(Access::ReferenceCount(*own), 1);
  // Neither pointer orders before the other, which means both use the same control block.
  // Comparing addresses would not show this: two separate owners of one stub would also compare
  // equal.
  EXPECT_FALSE(own->shared_from_this().owner_before(stub) || stub.owner_before(own->shared_from_this()));

  // Taken after the stub was made, so the stub's own share is already in this number and the
  // instance below must add exactly one.
  const long owners = implementation.use_count();
  {
    const std::shared_ptr<typename T::I> instance = (broker.*T::kGetInstance)(stub);
    EXPECT_EQ(instance, implementation);
    EXPECT_EQ(implementation.use_count(), owners + 1);
  }

  // The release reaches the connection as a request. FakeHandler only records it, so the count of
  // 1 from construction must still be there afterwards.
  own->ReleaseReference(4);
  ASSERT_EQ(connection->decreases.size(), 1u);
  EXPECT_EQ(connection->decreases[0].stub, stub.get());
  EXPECT_EQ(connection->decreases[0].count, 4);
  EXPECT_EQ(connection->decreases[0].interfaceName, c.name);
  EXPECT_EQ(Access::ReferenceCount(*own), 1) << "the runtime lowers the count, not the release";

  // A stub of another interface, or none, holds no implementation of this one.
  std::shared_ptr<sendra::IStub> other =
      c.name == std::string("Profile")
          ? broker.makeSpotcolorStub(&address, 13, connection.handler, brokers, nullptr)
          : broker.makeProfileStub(&address, 13, connection.handler, brokers, nullptr);
  // For Profile the other stub is a Spotcolor one, and for the rest it is a Profile one, so its
  // type never matches T.
  EXPECT_EQ((broker.*T::kGetInstance)(other), nullptr);
  EXPECT_EQ((broker.*T::kGetInstance)(nullptr), nullptr);

  std::weak_ptr<typename T::Null> watched = implementation;
  implementation.reset();
  // own shares ownership of the stub, so it has to go too before stub is the last owner and the
  // final check means anything.
  own.reset();
  EXPECT_FALSE(watched.expired());
  stub.reset();
  EXPECT_TRUE(watched.expired()) << "the last pointer to the stub ends the implementation";
  EXPECT_TRUE(reports.records().empty());
}

class EveryStub : public ::testing::TestWithParam<InterfaceCase> {};
TEST_P(EveryStub, HoldsWhatItWasMadeWithAndReleasesThroughTheRuntime) { GetParam().check(GetParam()); }

// Turns one table entry into a row: the name becomes text through #N, and N##Traits selects the
// CheckStub instance whose address the row carries. The trailing comma lets the expanded entries
// form one initializer list.
#define REFS_STUB_CASE(N, byService, releaseId) InterfaceCase{#N, byService, releaseId, &CheckStub<N##Traits>},
INSTANTIATE_TEST_SUITE_P(Refs, EveryStub,
                         ::testing::ValuesIn(std::vector<InterfaceCase>{REFS_INTERFACES(REFS_STUB_CASE)}),
                         InterfaceCaseName);
#undef REFS_STUB_CASE

class StubCount : public ::testing::Test {
 protected:
  std::shared_ptr<tincta::CMSetStub> MakeStub() {
    // The broker returns the general IStub, while the count functions are called on the concrete
    // type. Object and implementation are null because these tests use nothing but the count.
    return std::dynamic_pointer_cast<tincta::CMSetStub>(
        brokers->broker->makeCMSetStub(nullptr, 12, connection.handler, brokers, nullptr));
  }

  FakeConnection connection;
  std::shared_ptr<tincta::InterfaceBrokers> brokers = tincta::MakeInterfaceBrokers();
};

TEST_F(StubCount, NegativeCountIsReportedOnceAndKept) {
  Reports reports;
  auto stub = MakeStub();
  // A new stub starts at 1, so taking 3 away gives -2. The negative result is returned and stored
  // as it is, not clamped to zero.
  EXPECT_EQ(stub->DecreaseReferenceCount(3), -2);
  const auto records = reports.records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].message, "Negative reference count");
  EXPECT_EQ(records[0].function, "velt::iface::tincta::CMSetStub::DecreaseReferenceCount");
  EXPECT_EQ(records[0].code, 11504);
  // Raising -2 gives -1, which is still negative, yet no second record appears: the report belongs
  // to the decrease, not to the increase.
  stub->IncreaseReferenceCount();
  EXPECT_EQ(Access::ReferenceCount(*stub), -1);
  EXPECT_EQ(reports.records().size(), 1u);
  EXPECT_TRUE(stub->IsValid());
}

TEST_F(StubCount, CountsThatStayAtZeroOrAboveAreNotReported) {
  Reports reports;
  auto stub = MakeStub();
  stub->IncreaseReferenceCount();
  // From 1 the count goes to 2, stays at 2 when 0 is taken away, rises to 5 when -3 is taken away,
  // and ends at 0. Zero itself does not count as negative.
  EXPECT_EQ(stub->DecreaseReferenceCount(0), 2);
  EXPECT_EQ(stub->DecreaseReferenceCount(-3), 5);
  EXPECT_EQ(stub->DecreaseReferenceCount(5), 0);
  EXPECT_TRUE(reports.records().empty());
}

// Counts come from the peer: at the ends of int they wrap around instead of overflowing.
TEST_F(StubCount, CountsWrapAroundAtTheEndsOfInt) {
  Reports reports;
  auto stub = MakeStub();
  EXPECT_EQ(stub->DecreaseReferenceCount(INT_MIN), INT_MIN + 1);  // 1 - INT_MIN wraps
  EXPECT_EQ(stub->DecreaseReferenceCount(1), INT_MIN);
  // INT_MIN - 1 wraps to INT_MAX. That result is positive, so this decrease adds no record; the
  // three records come from the two before it and from the last one, where INT_MIN + INT_MAX is
  // -1.
  EXPECT_EQ(stub->DecreaseReferenceCount(1), INT_MAX);
  stub->IncreaseReferenceCount();
  EXPECT_EQ(Access::ReferenceCount(*stub), INT_MIN);
  EXPECT_EQ(stub->DecreaseReferenceCount(-INT_MAX), -1);
  EXPECT_EQ(reports.records().size(), 3u);  // one for every result below zero
}

TEST_F(StubCount, ReleaseWithoutASharedOwnerThrowsAndCallsNothing) {
  // Built on the stack, so no shared_ptr owns it and shared_from_this() has nothing to share. The
  // exception must come before the handler is called, which the empty list confirms.
  tincta::CMSetStub stub(nullptr, 12, connection.handler, brokers, nullptr);
  EXPECT_THROW(stub.ReleaseReference(1), std::bad_weak_ptr);
  EXPECT_TRUE(connection->decreases.empty());
}

TEST(Broker, MakesEachObjectAnewWithItsOwnerAlone) {
  FakeConnection connection;
  auto brokers = tincta::MakeInterfaceBrokers();
  auto first = brokers->broker->makeServerProxy(7, connection.handler, brokers);
  // The same id gives a second proxy, because the broker keeps no table. Finding an existing proxy
  // by id is the connection handler's work, as in GetOrCreateProxy.
  auto second = brokers->broker->makeServerProxy(7, connection.handler, brokers);
  EXPECT_NE(first, second);
  EXPECT_EQ(first.use_count(), 1);
  EXPECT_EQ(first->GetObjectId(), 7);
}

TEST(Broker, AggregatesAreSeparateAndPointAtOneConstant) {
  auto a = tincta::MakeInterfaceBrokers();
  auto b = tincta::MakeInterfaceBrokers();
  ASSERT_TRUE(a->broker && b->broker);
  EXPECT_NE(a, b);
  EXPECT_NE(a->broker.get(), b->broker.get());
  // Compares the pointers, not the bytes: both aggregates must refer to the same constant.
  EXPECT_EQ(a->signature, b->signature);
  EXPECT_EQ(Hex(static_cast<const unsigned char*>(a->signature), 16),
            "00 00 00 00 10 00 00 00 00 00 00 00 00 00 00 00");
  // A default-constructed aggregate has an empty broker. The Factories fixture relies on this slot
  // being open to install its own.
  EXPECT_FALSE(tincta::InterfaceBrokers().broker);
}

// A caller's broker: counts what the factories ask of it and when it ends.
struct CountingBroker : tincta::InterfaceBroker {
  // Keeps a pointer to the caller's counter, which must outlive the broker because the destructor
  // writes to it.
  explicit CountingBroker(int* destroyed) : destroyed(destroyed) {}
  ~CountingBroker() override { ++*destroyed; }

  std::shared_ptr<sendra::IProxy> makeServerProxy(int objectId, std::shared_ptr<sendra::ConnectionHandler> handler,
                                                  std::shared_ptr<tincta::InterfaceBrokers> brokers) override {
    proxyIds.push_back(objectId);
    // The qualified call runs the base version; an unqualified one would call this override again.
    // Keeping the result forms a cycle, since the proxy holds the brokers and they own this
    // broker, so a test must reset lastProxy before the broker can end.
    lastProxy = InterfaceBroker::makeServerProxy(objectId, std::move(handler), std::move(brokers));
    return lastProxy;
  }
  std::shared_ptr<sendra::IStub> makeProfileStub(void* object, int objectId,
                                                 std::shared_ptr<sendra::ConnectionHandler> handler,
                                                 std::shared_ptr<tincta::InterfaceBrokers> brokers,
                                                 std::shared_ptr<tincta::IProfile> implementation) override {
    stubObjects.push_back(object);
    // Read before the pointer is moved into the base call, after which it would be empty. Only the
    // address is stored, so recording does not prolong the implementation's life.
    stubImplementations.push_back(implementation.get());
    return InterfaceBroker::makeProfileStub(object, objectId, std::move(handler), std::move(brokers),
                                            std::move(implementation));
  }

  int* destroyed;
  std::vector<int> proxyIds;
  std::shared_ptr<sendra::IProxy> lastProxy;
  std::vector<void*> stubObjects;
  std::vector<void*> stubImplementations;
};

class Factories : public ::testing::Test {
 protected:
  Factories() {
    brokers = std::make_shared<tincta::InterfaceBrokers>();
    brokers->broker = std::make_unique<CountingBroker>(&destroyed);
    // A plain pointer for reading the records. It is valid only while some owner keeps the brokers
    // alive.
    broker = static_cast<CountingBroker*>(brokers->broker.get());
  }

  // Declared before brokers so that it is destroyed after them; a broker that lives until the
  // fixture ends still has a counter to raise.
  int destroyed = 0;
  std::shared_ptr<tincta::InterfaceBrokers> brokers;
  CountingBroker* broker;
};

TEST_F(Factories, ProxyFactoryCallsTheCallersOverrideAndKeepsTheBrokers) {
  FakeConnection client(false);
  // Must be set before Decode, since the handler decides during that call whether to keep the
  // factory.
  client->keepFactories = true;
  std::shared_ptr<tincta::IServer> server = tincta::ServerMarshaller::Decode(IdStream(7), client.handler, brokers);
  EXPECT_EQ(broker->proxyIds, std::vector<int>{7});
  EXPECT_EQ(std::dynamic_pointer_cast<sendra::IProxy>(server), broker->lastProxy);
  broker->lastProxy.reset();
  server.reset();

  // The runtime still holds the factory: it keeps the brokers, and a second call makes anew.
  ASSERT_EQ(client->proxyFactories.size(), 1u);
  std::weak_ptr<tincta::InterfaceBrokers> watched = brokers;
  brokers.reset();
  EXPECT_FALSE(watched.expired());
  // Calls the factory directly and so goes past the handler's table of known ids. That is why id 8
  // gives two different proxies and is recorded twice.
  auto again = client->proxyFactories[0](8, client.handler);
  auto third = client->proxyFactories[0](8, client.handler);
  EXPECT_NE(again, third);
  EXPECT_EQ(broker->proxyIds, (std::vector<int>{7, 8, 8}));
  again.reset();
  third.reset();
  broker->lastProxy.reset();  // the proxies hold the brokers too
  EXPECT_EQ(destroyed, 0);
  // The proxies and the fixture's own pointer are gone by now, so the stored factory is the last
  // owner, and clearing it ends the brokers and their broker.
  client->proxyFactories.clear();
  EXPECT_TRUE(watched.expired());
  EXPECT_EQ(destroyed, 1);
}

TEST_F(Factories, StubFactoryKeepsTheImplementationAndTheBrokers) {
  FakeConnection service(true);
  service->keepFactories = true;
  auto profile = std::make_shared<tincta::nulls::NullProfile>();
  tincta::ProfileMarshaller::Encode(std::make_shared<sendra::ByteStream>(4), profile, service.handler, brokers);
  EXPECT_EQ(broker->stubObjects, std::vector<void*>{profile.get()});
  ASSERT_EQ(service->stubFactories.size(), 1u);

  // With its stub and every other reference gone, the factory still holds both.
  service->stubs.clear();
  std::weak_ptr<tincta::IProfile> watchedProfile = profile;
  std::weak_ptr<tincta::InterfaceBrokers> watchedBrokers = brokers;
  // Saved while profile is still set, for comparison after the pointer has been reset.
  void* address = profile.get();
  profile.reset();
  brokers.reset();
  EXPECT_FALSE(watchedProfile.expired());
  EXPECT_FALSE(watchedBrokers.expired());

  // Called then: the same implementation, and the address exactly as the runtime gives it.
  int elsewhere = 0;
  // The handler already ran this factory once during Encode. A second call works only if the
  // factory still has its implementation and brokers, so it must not have given them away the
  // first time.
  auto stub = service->stubFactories[0](&elsewhere, 30, service.handler);
  EXPECT_EQ(broker->stubObjects.back(), &elsewhere);
  EXPECT_EQ(broker->stubImplementations.back(), address);
  EXPECT_EQ(stub->GetObjectId(), 30);
  // The new stub holds the implementation as well, so both it and the factory must go before the
  // weak pointers can expire.
  stub.reset();
  service->stubFactories.clear();
  EXPECT_TRUE(watchedProfile.expired());
  EXPECT_TRUE(watchedBrokers.expired());
  EXPECT_EQ(destroyed, 1);
}

}  // namespace
}  // namespace refs_test
