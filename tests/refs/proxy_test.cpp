// Proxy objects: the module id asked once, the count of references they hold, and the release
// request their destructor sends, also when the connection is lost or the runtime throws.
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support.h"

namespace refs_test {
namespace {

using Strings = std::vector<std::string>;
using Ints = std::vector<int>;

// The request header (object id, module id, method id) and then the count.
std::string ReleaseBytes(int objectId, unsigned char moduleId, int releaseId, int count) {
  // Four bytes each for object id, method id and count, and one for the module id, make 13.
  // ReleaseBytes(7, 3, 1, 1) gives 07 00 00 00 03 01 00 00 00 01 00 00 00.
  Bytes bytes;
  Append32(bytes, objectId);
  bytes.push_back(moduleId);
  Append32(bytes, releaseId);
  Append32(bytes, count);
  return Hex(bytes);
}

// Runs one interface through its proxy's whole life: T::kMakeProxy picks the broker's factory
// method, making the proxy asks for the module id, and dropping it sends the release. The checks
// before reset() show that nothing is sent while the proxy lives.
template <class T>
void CheckRelease(const InterfaceCase& c) {
  FakeConnection connection;
  auto brokers = tincta::MakeInterfaceBrokers();
  std::shared_ptr<sendra::IProxy> proxy = ((*brokers->broker).*T::kMakeProxy)(5, connection.handler, brokers);
  ASSERT_TRUE(std::dynamic_pointer_cast<typename T::Proxy>(proxy));
  EXPECT_EQ(proxy->GetObjectId(), 5);
  // The test must be the sole owner here, or the reset() below would not run the destructor.
  EXPECT_EQ(proxy.use_count(), 1);
  EXPECT_EQ(connection->moduleNames, Strings{"tincta"});
  EXPECT_TRUE(connection->sent.empty());
  proxy.reset();
  EXPECT_EQ(connection->allocations, Ints{13});
  ASSERT_EQ(connection->sent.size(), 1u);
  EXPECT_EQ(Hex(connection->sent[0]), ReleaseBytes(5, 3, c.releaseId, 1));
  // The reply to the release request has to be given back to the connection, once.
  EXPECT_EQ(connection->freed, 1);
  EXPECT_EQ(connection->removedProxies, Ints{5});
  // Still one lookup after the release: the destructor uses the module id obtained when the proxy
  // was made.
  EXPECT_EQ(connection->moduleNames.size(), 1u);
}

// The case carries a pointer to a CheckRelease instantiation, which lets one untyped test body run
// a check that depends on the interface's types.
class EveryProxy : public ::testing::TestWithParam<InterfaceCase> {};
TEST_P(EveryProxy, SendsItsReleaseRequestOnceWhenDropped) { GetParam().check(GetParam()); }

// Expands to one list element for each interface. The trailing comma joins it to the next one, and
// N##Traits selects the types for the check.
#define REFS_RELEASE_CASE(N, byService, releaseId) InterfaceCase{#N, byService, releaseId, &CheckRelease<N##Traits>},
INSTANTIATE_TEST_SUITE_P(Refs, EveryProxy,
                         ::testing::ValuesIn(std::vector<InterfaceCase>{REFS_INTERFACES(REFS_RELEASE_CASE)}),
                         InterfaceCaseName);
#undef REFS_RELEASE_CASE

TEST(ProxyRelease, WritesTheExactBytes) {
  FakeConnection connection;
  auto brokers = tincta::MakeInterfaceBrokers();
  // Each proxy is a temporary that reset() destroys at once, so the three requests are sent in
  // statement order. They differ only in the method id: 1, 0x13C (3C 01) and 0xAF.
  brokers->broker->makeServerProxy(7, connection.handler, brokers).reset();
  brokers->broker->makeActionReplyProxy(7, connection.handler, brokers).reset();
  brokers->broker->makeColorModeProxy(7, connection.handler, brokers).reset();
  ASSERT_EQ(connection->sent.size(), 3u);
  EXPECT_EQ(Hex(connection->sent[0]), "07 00 00 00 03 01 00 00 00 01 00 00 00");
  EXPECT_EQ(Hex(connection->sent[1]), "07 00 00 00 03 3C 01 00 00 01 00 00 00");
  EXPECT_EQ(Hex(connection->sent[2]), "07 00 00 00 03 AF 00 00 00 01 00 00 00");
}

TEST(ProxyRelease, OnlyTheLastPointerReleases) {
  FakeConnection connection;
  auto brokers = tincta::MakeInterfaceBrokers();
  std::shared_ptr<sendra::IProxy> proxy = brokers->broker->makeSpotcolorProxy(4, connection.handler, brokers);
  // The cast pointer shares ownership with proxy, so resetting either one alone must not send
  // anything.
  std::shared_ptr<tincta::ISpotcolor> asInterface = std::dynamic_pointer_cast<tincta::ISpotcolor>(proxy);
  proxy.reset();
  EXPECT_TRUE(connection->sent.empty());
  asInterface.reset();
  EXPECT_EQ(connection->sent.size(), 1u);
}

// The proxy's own module id goes into every request it sends, not just the release.
TEST(ProxyRelease, MethodRequestsCarryTheSameModuleId) {
  FakeConnection connection;
  // Must be set before the proxy is made, because the proxy asks for the id then and keeps it.
  connection->moduleId = 9;
  auto brokers = tincta::MakeInterfaceBrokers();
  auto server = std::dynamic_pointer_cast<tincta::IServer>(brokers->broker->makeServerProxy(7, connection.handler, brokers));
  server->restoreFactoryDefaults(tincta::CONTINENT_US);
  server.reset();
  ASSERT_EQ(connection->sent.size(), 2u);
  // Method id 8 with the continent, 1, as its argument. The release that follows has method id 1
  // and ends with the count, also 1.
  EXPECT_EQ(Hex(connection->sent[0]), "07 00 00 00 09 08 00 00 00 01 00 00 00");
  EXPECT_EQ(Hex(connection->sent[1]), "07 00 00 00 09 01 00 00 00 01 00 00 00");
  EXPECT_EQ(connection->moduleNames, Strings{"tincta"});
}

TEST(ProxyRelease, LostConnectionGivesNothingBackButStillRemovesTheProxy) {
  FakeConnection connection;
  // The release is still attempted, but there is no reply to free. Removing the proxy from the
  // connection must not depend on getting one.
  connection->sendResult = FakeHandler::SendResult::kLost;
  auto brokers = tincta::MakeInterfaceBrokers();
  brokers->broker->makeServerProxy(7, connection.handler, brokers).reset();
  EXPECT_EQ(connection->sent.size(), 1u);
  EXPECT_EQ(connection->freed, 0);
  EXPECT_EQ(connection->removedProxies, Ints{7});
}

TEST(ProxyRelease, ThrowingSendIsSwallowedAndSkipsTheRest) {
  Reports reports;
  FakeConnection connection;
  // An exception leaving a destructor would end the process, so the proxy has to catch it. Freeing
  // the reply and removing the proxy come after the send and are therefore skipped.
  connection->sendResult = FakeHandler::SendResult::kThrow;
  auto brokers = tincta::MakeInterfaceBrokers();
  std::weak_ptr<tincta::InterfaceBrokers> watched = brokers;
  EXPECT_NO_THROW(brokers->broker->makeServerProxy(7, connection.handler, brokers).reset());
  EXPECT_EQ(connection->freed, 0);
  EXPECT_TRUE(connection->removedProxies.empty());
  // Drops the test's own reference. Had the proxy's share of the brokers survived the exception,
  // watched would not expire.
  brokers.reset();
  EXPECT_TRUE(watched.expired()) << "the proxy's fields are destroyed all the same";
  EXPECT_TRUE(reports.records().empty());
}

TEST(ProxyRelease, ModuleIdFailureLeavesNoProxyAndSendsNothing) {
  FakeConnection connection;
  connection->moduleIdThrows = true;
  auto brokers = tincta::MakeInterfaceBrokers();
  // The exception reaches the caller of the factory. No finished proxy exists, so no destructor
  // runs that could send a release or remove an entry.
  EXPECT_THROW(brokers->broker->makeServerProxy(7, connection.handler, brokers), std::runtime_error);
  EXPECT_TRUE(connection->allocations.empty());
  EXPECT_TRUE(connection->sent.empty());
  EXPECT_TRUE(connection->removedProxies.empty());
}

TEST(ProxyRelease, AccessorsGiveWhatTheProxyWasMadeWith) {
  FakeConnection connection;
  auto brokers = tincta::MakeInterfaceBrokers();
  auto proxy = std::dynamic_pointer_cast<tincta::ServerProxy>(brokers->broker->makeServerProxy(12, connection.handler, brokers));
  ASSERT_TRUE(proxy);
  EXPECT_EQ(proxy->GetConnectionHandler(), connection.handler);
  // The same through the runtime's view of a proxy, all that a service keeping a reference can
  // name.
  EXPECT_EQ(static_cast<sendra::IProxy&>(*proxy).GetConnectionHandler(), connection.handler);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(proxy->GetObjectId(), 12);
}

// Increments from several threads at once all reach the count that the release carries.
TEST(ConcurrentProxy, ReleaseCarriesOnePlusEveryIncrement) {
  FakeConnection connection;
  auto brokers = tincta::MakeInterfaceBrokers();
  std::shared_ptr<sendra::IProxy> proxy = brokers->broker->makeServerProxy(7, connection.handler, brokers);
  constexpr int kThreads = 8;
  constexpr int kEach = 2000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // Each closure owns a copy of the pointer, which keeps the proxy alive while its thread
    // counts.
    threads.emplace_back([proxy] {
      for (int i = 0; i < kEach; ++i) proxy->IncreaseReferenceCount();
    });
  }
  // All threads must be finished before proxy.reset(): only then is it the last owner, and only
  // then is the count final.
  for (auto& thread : threads) thread.join();
  threads.clear();
  proxy.reset();
  ASSERT_EQ(connection->sent.size(), 1u);
  // One reference from creation plus 8 * 2000 increments is 16001, or 0x3E81, so the request ends
  // in 81 3E 00 00. A lost update would make it smaller.
  EXPECT_EQ(Hex(connection->sent[0]), ReleaseBytes(7, 3, 1, 1 + kThreads * kEach));
}

}  // namespace
}  // namespace refs_test
