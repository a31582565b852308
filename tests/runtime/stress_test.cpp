// Connections that end while other threads still use them: clients reconnecting while the
// service's notifier threads call their listeners back and the service withdraws and registers
// again. Under ThreadSanitizer this shows a descriptor closed while another thread uses it.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <vector>

#include "service.h"

namespace rt {
namespace {

using velt::hofkit::sendra::Disconnect;
using velt::hofkit::sendra::IsConnected;

constexpr int kSubscribe = 30;  // int listener id -> "ok"; the notifiers call that listener

// The listeners that clients subscribed, as a service keeps them for its notifications.
class Subscriptions {
 public:
  void Add(std::shared_ptr<TestProxy> listener) {
    std::lock_guard<std::mutex> lock(mutex_);
    listeners_.push_back(std::move(listener));
  }
  // The listeners whose connection lives; the others are let go, outside the lock.
  std::vector<std::shared_ptr<TestProxy>> Live() {
    std::vector<std::shared_ptr<TestProxy>> gone;
    std::vector<std::shared_ptr<TestProxy>> live;
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto& listener : listeners_) {
      (IsConnected(listener->handler()) ? live : gone).push_back(listener);
    }
    listeners_ = live;
    return live;
  }
  void Clear() {
    std::vector<std::shared_ptr<TestProxy>> gone;
    std::lock_guard<std::mutex> lock(mutex_);
    gone.swap(listeners_);
  }

 private:
  std::mutex mutex_;
  std::vector<std::shared_ptr<TestProxy>> listeners_;
};

TestStub::Body SubscribingBody(ServiceState& state, Subscriptions& subscriptions) {
  TestStub::Body inner = ServiceBody(state);
  return [inner, &subscriptions](int method, ByteStream& request, const Handler& handler,
                                 TestStub& self) -> Stream {
    if (method != kSubscribe) return inner(method, request, handler, self);
    subscriptions.Add(ProxyFor(handler, IntMarshaller::Decode(request)));
    return TextReply(*handler, "ok");
  };
}

// Counts threads that finished, so that the test can give up on ones that hang.
class Finished {
 public:
  void One() {
    std::lock_guard<std::mutex> lock(mutex_);
    ++count_;
    cv_.notify_all();
  }
  bool WaitFor(int count, std::chrono::seconds limit) {
    std::unique_lock<std::mutex> lock(mutex_);
    return cv_.wait_for(lock, limit, [&] { return count_ >= count; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  int count_ = 0;
};

TEST(Stress, ClientsReconnectWhileNotifiersCallThemAndTheServiceWithdraws) {
  constexpr int kClients = 6;
  constexpr int kNotifiers = 6;
  constexpr int kRounds = 200;  // connections of each client that the service serves
  constexpr long kServedBetweenWithdrawals = 10;
  TempRuntimeDir dir;
  LogCapture log;  // connections refused while the service is away are expected
  ServiceState state;
  Subscriptions subscriptions;
  auto connector = TestConnector::Make();
  const auto registration = [&] {
    connector->RegisterServerImpl(
        "TEST", false, "Server", &state,
        MakeStubFactory(nullptr, SubscribingBody(state, subscriptions), "Server"),
        {"tincta", "vendaro"});
  };
  registration();

  std::atomic<bool> stop{false};
  std::atomic<long> told{0};
  std::atomic<long> served{0};
  std::atomic<long> refused{0};
  std::atomic<int> clientsLeft{kClients};
  Finished finished;
  std::vector<std::thread> threads;
  for (int n = 0; n < kNotifiers; ++n) {
    threads.emplace_back([&, n] {
      for (int pass = 0; !stop; ++pass) {
        for (auto& listener : subscriptions.Live()) {
          // Now and then one level deep, so that the listener calls the service back inside.
          const int depth = (pass + n) % 3 == 0 ? 1 : 0;
          if (listener->Call(kNotify, {depth}, "n") != "<none>") ++told;
        }
        std::this_thread::yield();
      }
      finished.One();
    });
  }
  // The service withdraws and registers again after every few connections that it served, so
  // that the clients are refused only now and then, however fast the machine.
  threads.emplace_back([&] {
    for (long next = kServedBetweenWithdrawals; clientsLeft > 0;
         next += kServedBetweenWithdrawals) {
      while (served < next && clientsLeft > 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      connector->UnregisterServerImpl();
      registration();
    }
    finished.One();
  });
  for (int c = 0; c < kClients; ++c) {
    threads.emplace_back([&, c] {
      // A client that finds the service away tries again shortly, a bounded number of times.
      for (int round = 0, attempt = 0; round < kRounds && attempt < 20 * kRounds; ++attempt) {
        Handler client = TestConnector::Make()->Connect();
        if (!client) {
          ++refused;
          std::this_thread::sleep_for(std::chrono::milliseconds(1));
          continue;
        }
        ++round;
        int listener = 0;
        const int id = AddListener(client, &listener);
        if (Call(client, 0, kSubscribe, {id}) == "ok") ++served;
        Call(client, 0, kCallBack, {id, 2}, "c");
        // Gone in both ways a client goes: its end as if the peer had gone, or its last
        // reference dropped.
        if ((round + c) % 2 == 0) Disconnect(client);
      }
      --clientsLeft;
      finished.One();
    });
  }
  const int clientsAndWithdrawer = kClients + 1;
  if (!finished.WaitFor(clientsAndWithdrawer, std::chrono::seconds(90))) {
    ADD_FAILURE() << "clients or the service's withdrawals hang";
    std::fflush(stdout);
    std::_Exit(1);
  }
  stop = true;
  if (!finished.WaitFor(clientsAndWithdrawer + kNotifiers, std::chrono::seconds(90))) {
    ADD_FAILURE() << "notifiers hang";
    std::fflush(stdout);
    std::_Exit(1);
  }
  for (auto& thread : threads) thread.join();
  EXPECT_GT(served, 0) << "no client reached the service: the stress tested nothing";
  std::printf(
      "note: %ld connections served, %ld refused while the service was away, %ld "
      "notifications answered\n",
      served.load(), refused.load(), told.load());
  subscriptions.Clear();
  connector->UnregisterServerImpl();
  connector.reset();
  state.release.Set();
  velt::hofkit::sendra::WaitForRuntimeThreads(0);
}

}  // namespace
}  // namespace rt
