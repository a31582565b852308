// The object tables of a connection and the counts of what is in them.
#include <gtest/gtest.h>

#include <thread>

#include "service.h"

namespace rt {
namespace {

using velt::hofkit::sendra::InProcessPair;
using velt::hofkit::sendra::MakeInProcessPair;

class Tables : public ::testing::Test {
 protected:
  // pair is declared first and so would be destroyed last, after made and log. Emptying it here
  // drops the handlers while both still exist, and before the wait.
  void TearDown() override {
    pair = InProcessPair{};
    velt::hofkit::sendra::WaitForRuntimeThreads(0);
  }
  InProcessPair pair = MakeInProcessPair({"tincta", "vendaro"});
  Counter made;
  LogCapture log;
};

// The cast is unchecked: it holds only for stubs whose factory returns a TestStub.
std::shared_ptr<TestStub> AsTest(const std::shared_ptr<IStub>& stub) {
  return std::static_pointer_cast<TestStub>(stub);
}

TEST_F(Tables, StubsAreKeptByObjectAndNameUnderIdsThatAreNeverReused) {
  int a = 0, b = 0;
  Handler& client = pair.client;
  auto first = client->GetOrCreateStub(&a, "A", MakeStubFactory(nullptr, nullptr, "A", &made));
  EXPECT_EQ(first->GetObjectId(), 1);
  // The same object and name find the first stub: its count goes from 1 to 2 and the factory does
  // not run, so made stays at 1.
  auto again = client->GetOrCreateStub(&a, "A", MakeStubFactory(nullptr, nullptr, "A", &made));
  EXPECT_EQ(again, first);
  EXPECT_EQ(AsTest(first)->count, 2);
  EXPECT_EQ(made.Get(), 1);
  EXPECT_EQ(client->GetOrCreateStub(&a, "B", MakeStubFactory(nullptr, nullptr))->GetObjectId(), 2);
  auto other = client->GetOrCreateStub(&b, "A", MakeStubFactory(nullptr, nullptr));
  EXPECT_EQ(other->GetObjectId(), 3);

  // GetStub does not raise the count, otherwise the two releases below would not bring it from 2
  // to 0.
  EXPECT_EQ(client->GetStub(1), first);
  EXPECT_EQ(client->GetStub(99), nullptr);
  EXPECT_EQ(client->GetStub(0), nullptr);  // a client has no registered server

  client->DecreaseStubReferenceCount(first, 1, "A");
  EXPECT_EQ(client->GetStub(1), first);
  client->DecreaseStubReferenceCount(first, 1, "A");
  EXPECT_EQ(client->GetStub(1), nullptr);
  // The same object and name as at first, but that stub left at count 0, so a new one gets the
  // next id, 4.
  EXPECT_EQ(client->GetOrCreateStub(&a, "A", MakeStubFactory(nullptr, nullptr))->GetObjectId(), 4);

  // Below zero leaves the tables too.
  client->DecreaseStubReferenceCount(other, 5, "A");
  EXPECT_EQ(client->GetStub(3), nullptr);
  EXPECT_EQ(AsTest(other)->count, -4);
}

TEST_F(Tables, ARemovedStubReleasesItsImplementation) {
  Counter alive;
  int object = 0;
  // After this statement the stub alone holds the tracked implementation, and the table alone
  // holds the stub.
  int id = pair.server->GetOrCreateStub(&object, "A", MakeStubFactory(Tracked(alive), nullptr))
               ->GetObjectId();
  EXPECT_EQ(alive.Get(), 1);
  pair.server->DecreaseStubReferenceCount(pair.server->GetStub(id), 1, "A");
  EXPECT_EQ(alive.Get(), 0);
}

TEST_F(Tables, ProxiesAreKeptWeaklyAndCountedWhenReceivedAgain) {
  auto proxy = pair.client->GetOrCreateProxy(5, MakeProxyFactory(&made));
  EXPECT_EQ(pair.client->GetOrCreateProxy(5, MakeProxyFactory(&made)), proxy);
  EXPECT_EQ(std::static_pointer_cast<TestProxy>(proxy)->count, 2);
  EXPECT_EQ(made.Get(), 1);
  proxy.reset();  // sends its release; the service knows no object 5 and answers with no reply
  // The table's reference is weak, so the reset ended the first proxy although its count was 2;
  // object 5 gets a new one that counts from 1.
  proxy = pair.client->GetOrCreateProxy(5, MakeProxyFactory(&made));
  EXPECT_EQ(made.Get(), 2);
  EXPECT_EQ(std::static_pointer_cast<TestProxy>(proxy)->count, 1);
}

TEST_F(Tables, AProxyWhoseEndHasBegunIsNeverHandedOutAgain) {
  std::shared_ptr<IProxy> successor;
  auto proxy = ProxyFor(pair.client, 7);
  TestProxy* ending = proxy.get();
  // Runs inside the destructor, when the table's weak reference can no longer be locked, so the
  // lookup has to make a second proxy for 7.
  proxy->beforeRelease = [&](TestProxy&) {
    successor = pair.client->GetOrCreateProxy(7, MakeProxyFactory());
  };
  proxy.reset();  // its end then sends the release and calls RemoveProxy(7)
  ASSERT_NE(successor, nullptr);
  EXPECT_NE(successor.get(), static_cast<IProxy*>(ending));
  // The first proxy called RemoveProxy(7) after its successor was entered; that must leave the new
  // entry alone.
  EXPECT_EQ(pair.client->GetOrCreateProxy(7, MakeProxyFactory()), successor);
}

TEST_F(Tables, FactoriesAndEndsMayCallBackIntoTheConnection) {
  Handler client = pair.client;
  // Weak, since the connection holds the stub and the stub its implementation: a strong reference
  // there would close a cycle.
  std::weak_ptr<ConnectionHandler> weak = client;
  int a = 0, b = 0;
  // The calls in here would hang if the connection held a non-recursive lock while it ran a
  // factory.
  StubFactory reentrant = [&](void* object, int id, Handler handler) -> std::shared_ptr<IStub> {
    handler->GetStub(1);
    handler->GetOrCreateStub(&b, "Inner", MakeStubFactory(nullptr, nullptr));
    handler->GetModuleId("tincta");
    // The implementation's end reaches into the connection as well.
    std::shared_ptr<int> implementation(new int(0), [weak](int* p) {
      delete p;
      if (auto h = weak.lock()) {
        h->GetStub(2);
        h->RemoveProxy(9);
      }
    });
    return std::make_shared<TestStub>(object, id, implementation, nullptr, "Outer");
  };
  auto outer = client->GetOrCreateStub(&a, "Outer", reentrant);
  ASSERT_NE(outer, nullptr);
  auto proxy = client->GetOrCreateProxy(9, [&](int id, Handler handler) -> std::shared_ptr<IProxy> {
    // Nobody keeps proxy 10, so it ends at once: its release and RemoveProxy(10) run inside the
    // factory for 9.
    handler->GetOrCreateProxy(10, MakeProxyFactory());
    return std::make_shared<TestProxy>(id, handler);
  });
  ASSERT_NE(proxy, nullptr);
  client->DecreaseStubReferenceCount(outer, 1, "Outer");
  // The table let go one line earlier; this last reference ends the implementation, whose deleter
  // calls into the connection.
  outer.reset();
  proxy.reset();
  velt::hofkit::sendra::Disconnect(client);  // drops the stub left, whose end calls in once more
}

TEST_F(Tables, ConcurrentLookupsOfOneObjectShareOneStubAndOneProxy) {
  constexpr int kThreads = 8;
  int object = 0;
  std::vector<std::shared_ptr<IStub>> stubs(kThreads);
  std::vector<std::shared_ptr<IProxy>> proxies(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      stubs[i] = pair.client->GetOrCreateStub(&object, "A", MakeStubFactory(nullptr, nullptr));
      // Several threads may run the factory before one proxy is kept. If made is 3, two dropped
      // proxies gave back one reference each and the kept one counts 6: 6 + 2 is 8.
      proxies[i] = pair.client->GetOrCreateProxy(3, MakeProxyFactory(&made));
    });
  }
  for (auto& thread : threads) thread.join();
  for (int i = 1; i < kThreads; ++i) {
    EXPECT_EQ(stubs[i], stubs[0]);
    EXPECT_EQ(proxies[i], proxies[0]);
  }
  EXPECT_EQ(AsTest(stubs[0])->count, kThreads);
  // A proxy made in a race and dropped gave its one reference back; the kept one holds the rest.
  EXPECT_EQ(std::static_pointer_cast<TestProxy>(proxies[0])->count + (made.Get() - 1), kThreads);
}

TEST_F(Tables, ModuleIdsAreTheListPositions) {
  EXPECT_EQ(pair.client->GetModuleId("tincta"), 0);
  EXPECT_EQ(pair.client->GetModuleId("vendaro"), 1);
  EXPECT_EQ(pair.server->GetModuleId("vendaro"), 1);
  // An unknown name also gives 0, so the result does not tell it from the first module.
  EXPECT_EQ(pair.client->GetModuleId("unknown"), 0);
  EXPECT_FALSE(pair.client->IsServer());
  EXPECT_TRUE(pair.server->IsServer());
}

TEST_F(Tables, AllocateGivesExactStreamsAndSendRefusesFailedOnes) {
  EXPECT_EQ(pair.client->Allocate(13)->Capacity(), 13u);
  EXPECT_EQ(pair.client->Allocate(0)->Capacity(), 0u);
  Stream negative = pair.client->Allocate(-1);
  EXPECT_TRUE(negative->Failed());
  EXPECT_EQ(pair.client->Send(negative, true), nullptr);
  EXPECT_TRUE(log.Has("failed stream"));

  Stream overfull = pair.client->Allocate(4);
  IntMarshaller::Encode(*overfull, 0);
  // Four bytes hold one int; the second does not fit and marks the stream failed.
  IntMarshaller::Encode(*overfull, 1);
  ASSERT_TRUE(overfull->Failed());
  EXPECT_EQ(pair.client->Send(overfull, true), nullptr);
  EXPECT_EQ(pair.client->Send(nullptr, true), nullptr);
  pair.client->Free(nullptr);
  // Refused sends must not cost the connection.
  EXPECT_TRUE(velt::hofkit::sendra::IsConnected(pair.client));
}

}  // namespace
}  // namespace rt
