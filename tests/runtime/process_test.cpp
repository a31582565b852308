// Two processes: a forked service or a forked client, over the service's socket.
#include <gtest/gtest.h>

#include <thread>

#include "service.h"

namespace rt {
namespace {

using velt::hofkit::sendra::IsConnected;

// A forked service that serves until the parent tells it to stop (or goes); its exit status is 0
// when it stopped cleanly.
int ServeUntilTold(Child& self) {
  // 1 goes up only after Register, so a parent that has heard it can connect. Hear then holds the
  // child until the parent writes or closes its pipe end; the value does not matter.
  ServiceState state;
  auto connector = TestConnector::Make();
  connector->Register(state);
  self.Tell(1);
  self.Hear();
  connector->UnregisterServerImpl();
  state.release.Set();
  return 0;
}

class TwoProcesses : public ::testing::Test {
 protected:
  void TearDown() override { velt::hofkit::sendra::WaitForRuntimeThreads(0); }
  TempRuntimeDir dir;  // before the fork, so that both sides use it
};

TEST_F(TwoProcesses, CallsCallbacksNestingAndThreadsAcrossProcesses) {
  Child service(ServeUntilTold);
  ASSERT_EQ(service.Hear(), 1);
  {
    Handler client = TestConnector::Make()->Connect();
    ASSERT_NE(client, nullptr);
    EXPECT_EQ(Call(client, 0, kEcho, {}, "across"), "across");
    int listener = 0;
    // Each level adds >s in the service and >c in the listener, and depth 0 ends with a bar: n at
    // depth 3 gives n>s>c>s>c>s>c>s|.
    EXPECT_EQ(Call(client, 0, kCallBack, {AddListener(client, &listener), 3}, "n"),
              NestedAnswer("n", 3));

    constexpr int kThreads = 6;
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < 100; ++i) {
          std::string text = std::to_string(t) + "/" + std::to_string(i);
          // Threads 0 and 3 nest while the other four echo. No two texts are equal, so a reply
          // handed to the wrong thread is counted in wrong.
          bool nested = t % 3 == 0;
          std::string got =
              nested ? Call(client, 0, kCallBack, {AddListener(client, &listener), 1}, text)
                     : Call(client, 0, kEcho, {}, text);
          if (got != (nested ? NestedAnswer(text, 1) : text)) ++wrong;
        }
      });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(wrong, 0);
  }
  service.Tell(0);
  EXPECT_EQ(service.Wait(), 0);
}

TEST_F(TwoProcesses, WhenTheServiceDiesWaitingCallsFailAndTheClientDropsItsStubs) {
  constexpr int kWaiting = 3;
  Child service([](Child& self) {
    ServiceState state;
    auto connector = TestConnector::Make();
    connector->Register(state);
    self.Tell(1);
    // Returns once all three calls are inside kBlock. release is never set, so only the end of the
    // process can finish them.
    state.blocked.WaitFor(kWaiting);
    ::_exit(0);
    // Not reached, but it makes the lambda return int, as Child's body must.
    return 0;
  });
  ASSERT_EQ(service.Hear(), 1);
  Handler client = TestConnector::Make()->Connect();
  ASSERT_NE(client, nullptr);
  Counter alive;
  int listener = 0;
  AddListener(client, &listener, Tracked(alive));
  std::vector<std::string> answers(kWaiting);
  std::vector<std::thread> threads;
  for (int i = 0; i < kWaiting; ++i)
    threads.emplace_back([&, i] { answers[i] = Call(client, 0, kBlock); });
  for (auto& thread : threads) thread.join();
  for (const auto& answer : answers) EXPECT_EQ(answer, "<none>");
  EXPECT_EQ(Call(client, 0, kEcho, {}, "late"), "<none>");
  EXPECT_FALSE(IsConnected(client));
  // The stub may be dropped after the calls have failed, hence a wait; a stub kept for good would
  // hang the test here.
  alive.WaitFor(0);
  EXPECT_EQ(service.Wait(), 0);
}

TEST_F(TwoProcesses, WhenAClientDiesTheServiceReleasesWhatItHeldForIt) {
  // Forked before the parent registers its service, so the child has no copy of it. Exit status 10
  // or 11 tells which step failed.
  Child client([](Child& self) {
    if (self.Hear() != 1) return 10;
    Handler connection = TestConnector::Make()->Connect();
    if (!connection) return 11;
    // Three objects counted in alive, each held by its stub in the parent; the service's own
    // object, asked for with 1, is not counted.
    for (int i = 0; i < 3; ++i) Call(connection, 0, kMakeObject, {0});
    Call(connection, 0, kMakeObject, {1});
    self.Tell(1);
    ::_exit(0);  // gone without giving anything back
    return 0;
  });
  ServiceState state;
  auto connector = TestConnector::Make();
  connector->Register(state);
  client.Tell(1);
  ASSERT_EQ(client.Hear(), 1);
  EXPECT_EQ(client.Wait(), 0);
  state.alive.WaitFor(0);
  // The service goes on serving.
  EXPECT_EQ(Call(connector->Connect(), 0, kEcho, {}, "next"), "next");
  connector.reset();
}

TEST_F(TwoProcesses, AServiceEndsCleanlyWithAStaticConnectorAndClientsStillConnected) {
  Child service([](Child& self) -> int {
    // Lives until the process ends, as the library's own connector does.
    static ServiceState* state = new ServiceState;
    // Unlike _exit, std::exit destroys statics, so the connector ends while a client is connected
    // and a call waits in kBlock.
    static std::shared_ptr<TestConnector> connector = TestConnector::Make();
    connector->Register(*state);
    self.Tell(1);
    state->blocked.WaitFor(1);
    std::exit(0);
  });
  ASSERT_EQ(service.Hear(), 1);
  Handler client = TestConnector::Make()->Connect();
  ASSERT_NE(client, nullptr);
  int listener = 0;
  AddListener(client, &listener);
  EXPECT_EQ(Call(client, 0, kBlock), "<none>");  // the service ends during this call
  // A crash on the way out would show as 128 plus the signal, such as 139 for signal 11.
  EXPECT_EQ(service.Wait(), 0);
}

}  // namespace
}  // namespace rt
