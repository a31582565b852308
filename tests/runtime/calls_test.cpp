// Calls over an in-process pair: replies, faults, threads, nesting, loss and the call timeout.
#include <dirent.h>
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "internal.h"
#include "service.h"

namespace rt {
namespace {

using velt::hofkit::sendra::Disconnect;
using velt::hofkit::sendra::InProcessPair;
using velt::hofkit::sendra::IsConnected;
using velt::hofkit::sendra::MakeInProcessPair;

class Calls : public ::testing::Test {
 protected:
  void SetUp() override {
    pair = MakeInProcessPair({"tincta", "vendaro"}, CountingFactory(), &state);
  }
  void TearDown() override {
    state.release.Set();
    pair = InProcessPair{};
    velt::hofkit::sendra::WaitForRuntimeThreads(0);
  }
  StubFactory CountingFactory() {
    StubFactory inner = ServiceFactory(state);
    return [this, inner](void* object, int id, Handler handler) {
      serverStubs.Add();
      EXPECT_EQ(object, &state);
      EXPECT_EQ(id, 0);
      return inner(object, id, handler);
    };
  }
  ServiceState state;
  Counter serverStubs;
  InProcessPair pair;
  LogCapture log;
};

TEST_F(Calls, ARequestReachesObjectZeroAndItsReplyComesBackExactlySized) {
  EXPECT_EQ(serverStubs.Get(), 0);  // made on the first request, not before
  Stream reply = pair.client->Send(Request(*pair.client, 0, kEcho, {}, "hello"), true);
  ASSERT_NE(reply, nullptr);
  EXPECT_EQ(reply->Size(), 9u);
  EXPECT_EQ(reply->Capacity(), 9u);
  EXPECT_EQ(Text(reply), "hello");
  EXPECT_EQ(Call(pair.client, 0, kIsServer), "1");
  EXPECT_EQ(serverStubs.Get(), 1);

  // The server's own object under its interface name is an ordinary stub, not object 0.
  auto serverStub = pair.server->GetStub(0);
  auto ordinary = pair.server->GetOrCreateStub(&state, "Server", ServiceFactory(state));
  EXPECT_NE(ordinary, serverStub);
  EXPECT_GE(ordinary->GetObjectId(), 1);
  EXPECT_EQ(Call(pair.client, ordinary->GetObjectId(), kEcho, {}, "again"), "again");
  EXPECT_EQ(serverStubs.Get(), 1);
}

TEST_F(Calls, FaultsOfARequestAnswerWithNoReplyAndTheConnectionGoesOn) {
  struct Case {
    const char* name;
    int objectId;
    int method;
    const char* logged;
  };
  const Case cases[] = {
      {"unknown object", 77, kEcho, "does not know"},
      {"empty reply", 0, kNoReply, "gave no reply"},
      {"throwing implementation", 0, kThrow, "implementation failed"},
      {"bad_weak_ptr", 0, kThrowBadWeak, "bad_weak_ptr"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Call(pair.client, c.objectId, c.method), "<none>");
    EXPECT_TRUE(log.Has(c.logged));
    EXPECT_EQ(Call(pair.client, 0, kEcho, {}, "still"), "still");
  }
  Stream tooShort = pair.client->Allocate(3);
  tooShort->Write("abc", 3);
  EXPECT_EQ(pair.client->Send(tooShort, true), nullptr);
  EXPECT_TRUE(log.Has("too short"));
  EXPECT_EQ(Call(pair.client, 0, kEcho, {}, "still"), "still");
}

TEST_F(Calls, AServerStubFactoryThatMakesNothingAnswersWithNoReply) {
  auto empty =
      MakeInProcessPair({"tincta"}, [](void*, int, Handler) { return std::shared_ptr<IStub>(); });
  EXPECT_EQ(Call(empty.client, 0, kEcho, {}, "x"), "<none>");
  EXPECT_EQ(Call(empty.client, 0, kEcho, {}, "x"), "<none>");
  EXPECT_TRUE(IsConnected(empty.client));
}

TEST_F(Calls, LongMessagesTravelWhole) {
  const std::string text(1 << 20, 'q');
  EXPECT_EQ(Call(pair.client, 0, kEcho, {}, text), text);
  constexpr int kSize = 3 << 20;
  Stream reply = pair.client->Send(Request(*pair.client, 0, kBig, {kSize}), true);
  ASSERT_NE(reply, nullptr);
  ASSERT_EQ(reply->Size(), static_cast<unsigned>(kSize));
  bool same = true;
  for (std::size_t i = 0; i < static_cast<std::size_t>(kSize); ++i)
    same = same && reply->Data()[i] == Pattern(i);
  EXPECT_TRUE(same);
}

TEST_F(Calls, ThreadsOnOneConnectionEachGetTheirOwnReply) {
  int listener = 0;
  constexpr int kThreads = 8;
  constexpr int kCalls = 200;
  std::vector<std::thread> threads;
  std::atomic<int> wrong{0};
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kCalls; ++i) {
        std::string text = std::to_string(t) + ":" + std::to_string(i);
        // Every other thread goes through a callback, so both directions run at once.
        std::string expected = t % 2 == 0 ? text : NestedAnswer(text, 0);
        std::string got = t % 2 == 0 ? Call(pair.client, 0, kEcho, {}, text)
                                     : Call(pair.client, 0, kCallBack,
                                            {AddListener(pair.client, &listener), 0}, text);
        if (got != expected) ++wrong;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(wrong, 0);
}

// A caller waiting for its reply runs the request it read; while that runs long, the requests
// after it are still served.
TEST_F(Calls, ARequestRunningLongInAWaitingCallerHoldsUpNoOther) {
  constexpr int kSlow = 30;
  Event go;
  Counter slowRunning;
  TestStub::Body listener = ListenerBody();
  TestStub::Body body = [&](int method, ByteStream& request, const Handler& handler,
                            TestStub& self) -> Stream {
    if (method != kSlow) return listener(method, request, handler, self);
    slowRunning.Add();
    go.Wait();
    return TextReply(*handler, "slow");
  };
  int object = 0;
  const int id = pair.client->GetOrCreateStub(&object, "Listener", MakeStubFactory(nullptr, body))
                     ->GetObjectId();
  std::thread waiting([&] { EXPECT_EQ(Call(pair.client, 0, kBlock), "released"); });
  state.blocked.WaitFor(1);  // its caller now reads the client's socket
  std::thread slow([&] { EXPECT_EQ(Call(pair.server, id, kSlow), "slow"); });
  slowRunning.WaitFor(1);
  EXPECT_EQ(Call(pair.server, id, kNotify, {0}, "quick"), "quick|");
  go.Set();
  slow.join();
  state.release.Set();
  waiting.join();
}

TEST_F(Calls, NestedCallbacksInBothDirectionsDoNotDeadlock) {
  Counter alive;
  int listener = 0;
  EXPECT_EQ(Call(pair.client, 0, kCallBack,
                 {AddListener(pair.client, &listener, Tracked(alive)), 4}, "x"),
            NestedAnswer("x", 4));
  // Every reference the service got was given back, so the listener's stub is gone.
  EXPECT_EQ(alive.Get(), 0);
}

// Chains far deeper than a thread runs nested requests on its own stack still complete, on more
// connections at once; the levels beyond the bound run on the connections' pool threads.
TEST_F(Calls, DeepNestingCompletesWithEachThreadsNestingBounded) {
  constexpr int kDepth = 64;
  constexpr int kPairs = 4;
  NestingProbe::deepest = 0;
  std::vector<ServiceState> states(kPairs);
  std::vector<InProcessPair> pairs;
  for (auto& each : states)
    pairs.push_back(MakeInProcessPair({"tincta"}, ServiceFactory(each), &each));
  std::vector<std::string> answers(kPairs);
  std::vector<std::thread> callers;
  int listeners[kPairs] = {};
  for (int i = 0; i < kPairs; ++i) {
    callers.emplace_back([&, i] {
      answers[i] = Call(pairs[i].client, 0, kCallBack,
                        {AddListener(pairs[i].client, &listeners[i]), kDepth}, "d");
    });
  }
  for (auto& caller : callers) caller.join();
  for (const auto& answer : answers) EXPECT_EQ(answer, NestedAnswer("d", kDepth));
  EXPECT_GT(NestingProbe::deepest.load(), 1);
  EXPECT_LE(NestingProbe::deepest.load(), 8);
  for (auto& each : pairs) each = InProcessPair{};
}

// A chain deeper than every thread of both connections can hold fails at its deepest level,
// where a request finds no thread that may run it, waits, and is refused once nothing has moved
// for a while; the calls above it return and the connection serves on.
TEST_F(Calls, ChainDeeperThanThePoolsFailsAtItsDeepestLevelAndServesOn) {
  constexpr int kDepth = 1000;
  NestingProbe::deepest = 0;
  int listener = 0;
  const std::string answer =
      Call(pair.client, 0, kCallBack, {AddListener(pair.client, &listener), kDepth}, "x");
  EXPECT_NE(answer, NestedAnswer("x", kDepth));
  EXPECT_LE(NestingProbe::deepest.load(), 8);
  EXPECT_TRUE(log.Has(
      "refused a request (nothing moved on the connection for 2 s while it waited for a thread)"));
  EXPECT_EQ(Call(pair.client, 0, kEcho, {}, "after"), "after");
  EXPECT_EQ(Call(pair.client, 0, kCallBack, {AddListener(pair.client, &listener), 100}, "y"),
            NestedAnswer("y", 100));
}

// Far more callers on one connection than the service has pool threads, each in chains of
// callbacks at most two deep: the requests that find every thread busy wait for one, and every
// call is answered right; none is refused.
TEST_F(Calls, ManyCallersInShallowChainsAreAllServedAndNoneRefused) {
  constexpr int kThreads = 128;
  constexpr int kCalls = 20;
  int listener = 0;
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kCalls; ++i) {
        const int depth = (t + i) % 3;
        const std::string text = std::to_string(t) + ":" + std::to_string(i);
        if (Call(pair.client, 0, kCallBack, {AddListener(pair.client, &listener), depth}, text) !=
            NestedAnswer(text, depth))
          ++wrong;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(wrong, 0);
  EXPECT_FALSE(log.Has("refused"));
}

// Large requests count against what their peer may make the service hold (twice the largest
// message): once the peer holds more than half of it the service reads no more of its requests
// until some is given back, and every request is served in the end. Without the budget all of
// them would be held at once.
TEST(Budget, LargeRequestsBeyondTheBudgetWaitUnreadAndAreServedLater) {
  constexpr int kCallers = 8;
  constexpr std::size_t kPadding = 600 * 1024;  // two of them hold more than 1 MiB
  ::setenv("SENDRA_MAX_MESSAGE", "1048576", 1);
  ServiceState state;
  InProcessPair pair = MakeInProcessPair({"tincta"}, ServiceFactory(state), &state);
  ::unsetenv("SENDRA_MAX_MESSAGE");
  std::vector<std::string> answers(kCallers);
  std::vector<std::thread> callers;
  for (int i = 0; i < kCallers; ++i) {
    callers.emplace_back(
        [&, i] { answers[i] = Call(pair.client, 0, kBlock, {}, std::string(kPadding, 'p')); });
  }
  state.blocked.WaitFor(2);
  // Time for the requests beyond the budget to get in, were they read.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(state.blocked.Get(), 2);
  state.release.Set();
  for (auto& caller : callers) caller.join();
  for (const auto& answer : answers) EXPECT_EQ(answer, "released");
  pair = InProcessPair{};
}

TEST_F(Calls, CountsBalanceSoAClientThatDropsItsProxiesLeavesNoStub) {
  // The service sends its own object twice and a new one once; the client holds proxies for them.
  const int own = std::stoi(Call(pair.client, 0, kMakeObject, {1}));
  EXPECT_EQ(std::stoi(Call(pair.client, 0, kMakeObject, {1})), own);
  const int fresh = std::stoi(Call(pair.client, 0, kMakeObject, {0}));
  auto ownProxy = ProxyFor(pair.client, own);
  ProxyFor(pair.client, own);  // the second reference that arrived
  auto freshProxy = ProxyFor(pair.client, fresh);
  EXPECT_EQ(ownProxy->count, 2);
  EXPECT_EQ(ownProxy->Call(kEcho, {}, "own"), "own");
  EXPECT_EQ(state.alive.Get(), 1);

  freshProxy.reset();  // its release has been answered when this returns
  EXPECT_EQ(state.alive.Get(), 0);
  EXPECT_EQ(pair.server->GetStub(fresh), nullptr);
  EXPECT_NE(pair.server->GetStub(own), nullptr);
  ownProxy.reset();
  EXPECT_EQ(pair.server->GetStub(own), nullptr);
  EXPECT_EQ(state.own.use_count(), 1);
}

TEST_F(Calls, WhenThePeerGoesWaitingAndLaterCallsFailAndStubsAreDropped) {
  Counter clientAlive;
  int listener = 0;
  AddListener(pair.client, &listener, Tracked(clientAlive));
  Call(pair.client, 0, kMakeObject, {0});
  EXPECT_EQ(state.alive.Get(), 1);

  constexpr int kWaiting = 3;
  std::vector<std::string> answers(kWaiting);
  std::vector<std::thread> threads;
  for (int i = 0; i < kWaiting; ++i)
    threads.emplace_back([&, i] { answers[i] = Call(pair.client, 0, kBlock); });
  state.blocked.WaitFor(kWaiting);
  Disconnect(pair.server);
  for (auto& thread : threads) thread.join();
  for (const auto& answer : answers) EXPECT_EQ(answer, "<none>");
  EXPECT_EQ(Call(pair.client, 0, kEcho, {}, "late"), "<none>");
  EXPECT_FALSE(IsConnected(pair.client));
  EXPECT_EQ(state.alive.Get(), 0);  // the server end dropped its stubs
  clientAlive.WaitFor(0);           // and so did the client end once it saw the end
  EXPECT_EQ(pair.client->GetStub(1), nullptr);
  // Proxies stay objects whose calls fail.
  auto proxy = ProxyFor(pair.client, 1);
  EXPECT_EQ(proxy->Call(kEcho, {}, "x"), "<none>");
}

int OpenDescriptors() {
  int count = 0;
  if (DIR* dir = ::opendir("/proc/self/fd")) {
    while (::readdir(dir) != nullptr) ++count;
    ::closedir(dir);
  }
  return count;
}

// Both ends of a lost connection give back their socket and wait descriptors once their threads
// have left, while handlers and proxies of it are still held.
TEST(Loss, DescriptorsGoBackAtOnceWhileHandlersAndProxiesStay) {
  ServiceState state;
  const int before = OpenDescriptors();
  InProcessPair held = MakeInProcessPair({"tincta"}, ServiceFactory(state), &state);
  int listener = 0;
  AddListener(held.client, &listener);
  const int object = std::stoi(Call(held.client, 0, kMakeObject, {1}));
  auto proxy = ProxyFor(held.client, object);
  EXPECT_GT(OpenDescriptors(), before + 2);
  Disconnect(held.client);
  velt::hofkit::sendra::WaitForRuntimeThreads(0);
  EXPECT_EQ(OpenDescriptors(), before);
  EXPECT_EQ(proxy->Call(kEcho, {}, "x"), "<none>");
  EXPECT_EQ(Call(held.server, 0, kEcho, {}, "x"), "<none>");
}

// The thread that finds the peer's end keeps the lead until the channel has ended: no other
// thread takes over the reading of a socket that is about to close (and whose number may then
// be another connection's). Idle pool threads are woken by the same end meanwhile.
std::atomic<int> gapsSeen{0};
std::atomic<int> gapsTakenOver{0};
TEST(Loss, TheThreadThatFindsThePeersEndReadsUntilTheChannelHasEnded) {
  using velt::hofkit::sendra::detail::Channel;
  using velt::hofkit::sendra::detail::testHooks;
  testHooks.afterPeerClosed = [](Channel& channel) {
    ++gapsSeen;
    // Time for the pool threads that the end woke to try to lead.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    if (!channel.Reading()) ++gapsTakenOver;
  };
  for (int round = 0; round < 3; ++round) {
    ServiceState state;
    InProcessPair pair = MakeInProcessPair({"tincta"}, ServiceFactory(state), &state);
    int listener = 0;
    AddListener(pair.client, &listener);  // the client's pool threads wait for requests
    std::thread caller([&] { EXPECT_EQ(Call(pair.client, 0, kBlock), "<none>"); });
    state.blocked.WaitFor(1);
    Disconnect(pair.server);
    caller.join();
    state.release.Set();
    pair = InProcessPair{};
    velt::hofkit::sendra::WaitForRuntimeThreads(0);
  }
  testHooks.afterPeerClosed = nullptr;
  EXPECT_GE(gapsSeen.load(), 1);
  EXPECT_EQ(gapsTakenOver.load(), 0);
}

// A request read just as its connection ends is neither run nor handed over: no thread starts
// for it and no descriptor is watched or kept afterwards.
std::atomic<int> endedAfterRead{0};
TEST(Loss, ARequestReadAsTheConnectionEndsStartsNothing) {
  using velt::hofkit::sendra::detail::Channel;
  using velt::hofkit::sendra::detail::testHooks;
  const int before = OpenDescriptors();
  testHooks.afterRequestRead = [](Channel& channel) {
    if (endedAfterRead++ == 0) channel.Lose("ended by the test", false);
  };
  {
    ServiceState state;
    InProcessPair pair = MakeInProcessPair({"tincta"}, ServiceFactory(state), &state);
    EXPECT_EQ(Call(pair.client, 0, kEcho, {}, "x"), "<none>");
    EXPECT_FALSE(IsConnected(pair.client));
  }
  velt::hofkit::sendra::WaitForRuntimeThreads(0);
  testHooks.afterRequestRead = nullptr;
  EXPECT_EQ(endedAfterRead.load(), 1);
  EXPECT_EQ(OpenDescriptors(), before);
}

TEST_F(Calls, DroppingTheLastReferenceEndsTheConnection) {
  Counter clientAlive;
  int listener = 0;
  AddListener(pair.client, &listener, Tracked(clientAlive));
  EXPECT_EQ(Call(pair.client, 0, kEcho, {}, "x"), "x");
  Handler client = pair.client;
  pair.server.reset();  // the server end had no other owner
  clientAlive.WaitFor(0);
  EXPECT_FALSE(IsConnected(client));
  client.reset();
  pair.client.reset();
  velt::hofkit::sendra::WaitForRuntimeThreads(0);
}

TEST(CallTimeout, AWaitBeyondTheSettingEndsTheConnection) {
  LogCapture log;
  ServiceState state;
  {
    ScopedEnv timeout("SENDRA_CALL_TIMEOUT_MS", "50");
    auto pair = MakeInProcessPair({"tincta"}, ServiceFactory(state), &state);
    EXPECT_EQ(Call(pair.client, 0, kBlock), "<none>");
    EXPECT_TRUE(log.Has("timed out"));
    EXPECT_FALSE(IsConnected(pair.client));
    EXPECT_EQ(Call(pair.client, 0, kEcho, {}, "x"), "<none>");
    state.release.Set();
  }
  velt::hofkit::sendra::WaitForRuntimeThreads(0);
}

TEST(CallTimeout, ABadSettingIsLoggedAndIgnored) {
  LogCapture log;
  ServiceState state;
  {
    ScopedEnv timeout("SENDRA_CALL_TIMEOUT_MS", "soon");
    auto pair = MakeInProcessPair({"tincta"}, ServiceFactory(state), &state);
    EXPECT_TRUE(log.Has("SENDRA_CALL_TIMEOUT_MS"));
    EXPECT_EQ(Call(pair.client, 0, kEcho, {}, "x"), "x");
  }
  velt::hofkit::sendra::WaitForRuntimeThreads(0);
}

TEST(MessageLimit, NothingBeyondTheLimitIsAllocatedOrSent) {
  LogCapture log;
  ScopedEnv limit("SENDRA_MAX_MESSAGE", "1024");
  ServiceState state;
  {
    auto pair = MakeInProcessPair({"tincta"}, ServiceFactory(state), &state);
    EXPECT_TRUE(pair.client->Allocate(2048)->Failed());
    EXPECT_TRUE(log.Has("exceeds the limit"));
    // A reply beyond the limit is not sent either.
    EXPECT_EQ(Call(pair.client, 0, kBig, {2048}), "<none>");
    EXPECT_EQ(Call(pair.client, 0, kEcho, {}, "fits"), "fits");
  }
  velt::hofkit::sendra::WaitForRuntimeThreads(0);
}

// Waits, within a generous bound, until the runtime runs at most that many threads.
bool ThreadsFallTo(std::size_t atMost) {
  for (int i = 0; i < 600; ++i) {
    if (velt::hofkit::sendra::RuntimeThreadCount() <= atMost) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

// SENDRA_MAX_THREADS counts the pool threads beyond the first of each connection: connections
// whose first threads are busy take nothing of it, so another request on one of them gets a
// second thread at once. After a burst, the threads beyond the first end once idle.
TEST(Threads, TheLimitCountsOnlyThreadsBeyondEachConnectionsFirstAndIdleOnesEnd) {
  std::vector<InProcessPair> pairs;
  {
    ScopedEnv limit("SENDRA_MAX_THREADS", "1");
    constexpr int kPairs = 4;
    std::vector<ServiceState> states(kPairs);
    for (auto& each : states)
      pairs.push_back(MakeInProcessPair({"tincta"}, ServiceFactory(each), &each));
    std::vector<std::thread> blockers;
    for (int i = 0; i < kPairs; ++i) {
      blockers.emplace_back([&, i] { EXPECT_EQ(Call(pairs[i].client, 0, kBlock), "released"); });
      states[i].blocked.WaitFor(1);
    }
    auto echo =
        std::async(std::launch::async, [&] { return Call(pairs[0].client, 0, kEcho, {}, "x"); });
    const bool served = echo.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
    for (auto& each : states) each.release.Set();
    for (auto& blocker : blockers) blocker.join();
    EXPECT_TRUE(served) << "an echo on a connection whose first thread is busy waited";
    EXPECT_EQ(echo.get(), "x");
    pairs.clear();
  }
  velt::hofkit::sendra::WaitForRuntimeThreads(0);

  // A burst on a connection, then its threads beyond the first end.
  ServiceState state;
  pairs.push_back(MakeInProcessPair({"tincta"}, ServiceFactory(state), &state));
  EXPECT_EQ(Call(pairs[0].client, 0, kEcho, {}, "x"), "x");
  const std::size_t base = velt::hofkit::sendra::RuntimeThreadCount();
  std::vector<std::thread> burst;
  for (int i = 0; i < 6; ++i)
    burst.emplace_back([&] { EXPECT_EQ(Call(pairs[0].client, 0, kBlock), "released"); });
  state.blocked.WaitFor(6);
  EXPECT_GE(velt::hofkit::sendra::RuntimeThreadCount(), base + 5);
  state.release.Set();
  for (auto& thread : burst) thread.join();
  EXPECT_TRUE(ThreadsFallTo(base));
  pairs.clear();
  velt::hofkit::sendra::WaitForRuntimeThreads(0);
}

}  // namespace
}  // namespace rt
