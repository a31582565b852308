// The whole system under faults, load, long use and hostile peers: a real service process, real
// client processes, raw frames on the service's socket. Prints one line of figures at the end.
#include <grp.h>
#include <pwd.h>
#include <sched.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <future>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <ostream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <tovi/tovi.h>
#include <velt/iface/tincta/tincta.h>

#include "harness.h"
#include "methodids.h"

namespace reliability {
namespace {

using namespace velt::iface::tincta;

// ---- the suite's figures ---------------------------------------------------------------------

struct Figures {
  std::mutex mutex;
  int loadClients = 0;
  int loadThreads = 0;
  long loadCalls = 0;
  long loadLost = -1;
  int faults = 0;
  int soakCycles = 0;
  long soakThreads = 0;
  long soakFds = 0;
  long soakRssKb = 0;
  std::set<std::string> badInputs;

  void Refused(const std::string& kind) {
    std::lock_guard<std::mutex> lock(mutex);
    badInputs.insert(kind);
  }
  std::string Line() {
    std::lock_guard<std::mutex> lock(mutex);
    std::ostringstream line;
    line << "reliability: ";
    if (loadLost >= 0) {
      line << "load " << loadClients << " clients x " << loadThreads << " threads, " << loadCalls
           << " calls held, " << loadLost << " lost";
    } else {
      line << "load not run";
    }
    line << "; faults " << faults << " survived; ";
    if (soakCycles > 0) {
      line << "soak " << soakCycles << " cycles, threads " << std::showpos << soakThreads << " fds "
           << soakFds << " rss " << soakRssKb << std::noshowpos << " KiB";
    } else {
      line << "soak not run";
    }
    line << "; bad inputs " << badInputs.size() << " kinds refused";
    return line.str();
  }
};

Figures& Totals() {
  static Figures figures;
  return figures;
}

// ---- where things are --------------------------------------------------------------------------

std::unique_ptr<TempDir>& Root() {
  static std::unique_ptr<TempDir> root;
  return root;
}

std::string RuntimeDir() { return Root()->path() + "/run"; }
std::string SocketPath(const std::string& dir = RuntimeDir()) { return dir + "/TINCTA.sock"; }

std::string LogPath(const std::string& name) {
  static std::atomic<int> next{0};
  return Root()->path() + "/" + name + "-" + std::to_string(next++) + ".log";
}

// The driver's own records: the library reports through tovi, and a test that expects none
// looks here.
struct Records {
  std::mutex mutex;
  std::vector<tovi::Record> records;
  long Tincta() {
    std::lock_guard<std::mutex> lock(mutex);
    long count = 0;
    for (auto& record : records) count += record.component == "TINCTA";
    return count;
  }
};

Records& DriverRecords() {
  static Records records;
  return records;
}

// ---- the service and the driver's session with it ----------------------------------------------

#if defined(__SANITIZE_ADDRESS__)
#define RELIABILITY_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define RELIABILITY_ASAN 1
#endif
#endif

#if defined(__SANITIZE_THREAD__)
#define RELIABILITY_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define RELIABILITY_TSAN 1
#endif
#endif

// The sanitizers' shadow memory cannot live under a limit of the address space.
#if defined(RELIABILITY_ASAN) || defined(RELIABILITY_TSAN)
constexpr bool kShadowMemory = true;
#else
constexpr bool kShadowMemory = false;
#endif

// Under AddressSanitizer freed memory waits in a quarantine (256 MiB by default) before it is
// used again, which would hide the service's own use of memory: keep it small.
std::vector<std::string> ServiceEnvironment(std::vector<std::string> env) {
#ifdef RELIABILITY_ASAN
  const char* given = std::getenv("ASAN_OPTIONS");
  env.push_back(std::string("ASAN_OPTIONS=") + (given != nullptr ? std::string(given) + ":" : "") +
                "quarantine_size_mb=4:thread_local_quarantine_size_kb=64");
#endif
  return env;
}

class Service {
 public:
  explicit Service(std::vector<std::string> env = {}, const Credentials* credentials = nullptr) {
    child_ = Child::Spawn({RELIABILITY_SERVICE}, ServiceEnvironment(std::move(env)),
                          LogPath("service"), credentials);
    if (!child_) return;
    std::string ready = child_->WaitFor("ready ");
    if (!ready.empty()) pid_ = std::atoi(ready.c_str() + 6);
  }
  ~Service() {
    if (child_) Stop();
  }
  bool Up() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }
  Child& child() { return *child_; }
  std::string Log() const {
    std::ifstream in(child_->log());
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }
  // Closing stdin asks it to withdraw and end; 0 when it did so cleanly.
  int Stop() {
    child_->CloseStdin();
    return child_->Wait();
  }
  void Kill() {
    child_->Kill(SIGKILL);
    child_->Wait();
  }

 private:
  std::unique_ptr<Child> child_;
  pid_t pid_ = -1;
};

// A connection keeps up to four idle threads besides those that run its requests, so a session's
// own connection may have grown by that many between two counts of the service's threads (a
// request that runs long, such as a wait of the tests, makes it start one). Threads that other
// connections leave behind come on top of that.
constexpr long kOwnPoolGrowth = 4;
// The README's bound of a service's pool threads for so many connections at the default
// SENDRA_MAX_THREADS (512): of each connection, the first that runs requests, one that reads and
// 4 idle ones; 512 more that run requests.
constexpr long ThreadsFor(long connections) { return connections * 6 + 512; }
// What a pool thread of the service takes of its memory (stack and allocator caches) at most; far
// more under AddressSanitizer, whose allocator keeps caches and a fake stack for each thread.
#ifdef RELIABILITY_ASAN
constexpr long kThreadMiB = 1;
#else
constexpr long kThreadMiB = 0;  // within the rows' room
#endif

struct Session {
  std::shared_ptr<IServer> server;
  std::shared_ptr<IConfiguration> configuration;
  std::shared_ptr<IConversionData> data;
  std::shared_ptr<ICMSets> cmSets;

  bool Open(const std::string& name = "driver") {
    server = IServer::Connect();
    if (!server) return false;
    configuration = server->openConfiguration(name, false, false);
    if (!configuration) return false;
    data = configuration->getConversionData();
    cmSets = configuration->getCMSets();
    return data && cmSets;
  }
  // A counter of the service, or -1 when no answer came.
  long Query(const std::string& what) {
    std::string text = data->getIlsConversionData(what);
    if (text.empty()) return -1;
    return std::strtol(text.c_str(), nullptr, 10);
  }
  // Waits in the service until its objects and threads are back to what they were, give or take
  // the growth of this session's own connection.
  void Settle(long live, long threads) {
    EXPECT_EQ(Query("wait live " + std::to_string(live)), live);
    const long most = threads + kOwnPoolGrowth;
    EXPECT_LE(Query("waitthreads " + std::to_string(most)), most);
  }
};

std::unique_ptr<Child> Client(const std::vector<std::string>& args,
                              const Credentials* credentials = nullptr,
                              const std::vector<std::string>& env = {}) {
  std::vector<std::string> argv{RELIABILITY_CLIENT};
  argv.insert(argv.end(), args.begin(), args.end());
  return Child::Spawn(argv, env, LogPath("client"), credentials);
}

std::vector<std::string> Words(const std::string& line) {
  std::istringstream in(line);
  std::vector<std::string> words;
  std::string word;
  while (in >> word) words.push_back(word);
  return words;
}

// What the service holds once it settled. The runtime counts a thread as ended a moment before
// the kernel drops it, so the count is read again (a bounded number of times) until it is no
// more than it was before.
Resources SettledResources(pid_t pid, const Resources& before) {
  Resources now = ResourcesOf(pid);
  for (int i = 0; i < 10000 && (now.threads > before.threads || now.fds > before.fds); ++i) {
    sched_yield();
    now = ResourcesOf(pid);
  }
  return now;
}

constexpr long kKiBPerMiB = 1024;

// A memory margin for "the same after as before": allocators keep some of what was freed.
long RssMarginKb(long beforeKb) { return 4096 + beforeKb / 10; }

// The last line of a client's load, "ok <calls> 0" or "failed <calls> <errors>"; the lines before
// it (what was wrong) go to said. "" when none came within the limit: the load hung.
std::string LoadResult(Child& client, Seconds limit, std::string& said) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  std::string line;
  while (client.ReadLine(
      line, std::chrono::duration_cast<Seconds>(deadline - std::chrono::steady_clock::now()))) {
    if (line.compare(0, 3, "ok ") == 0 || line.compare(0, 7, "failed ") == 0) {
      // A failure's account of the runtime's records comes right after it.
      std::string why;
      if (line[0] == 'f' && client.ReadLine(why, Seconds(1))) said += why + "\n";
      return line;
    }
    said += line + "\n";
    if (std::chrono::steady_clock::now() >= deadline) break;
  }
  return std::string();
}

// What a program wrote to its log past offset.
std::string LogFrom(const std::string& path, long offset) {
  std::ifstream in(path);
  in.seekg(offset);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// ---- faults ------------------------------------------------------------------------------------

// Calls of several clients wait inside the service when it is killed: each returns its default
// with one report, a later call fails at once, no client hangs; a new service is reachable.
TEST(Faults, ServiceKilledDuringCallsThenRestarted) {
  constexpr int kClients = 3;
  constexpr int kThreads = 4;
  auto service = std::make_unique<Service>();
  ASSERT_TRUE(service->Up());
  std::vector<std::unique_ptr<Child>> clients;
  for (int c = 0; c < kClients; ++c)
    clients.push_back(Client({"pending", std::to_string(kThreads)}));
  ASSERT_EQ(service->child().WaitFor("blocked " + std::to_string(kClients * kThreads)),
            "blocked " + std::to_string(kClients * kThreads));
  service->Kill();
  for (auto& client : clients) {
    std::string result = client->WaitFor("result ");
    // defaults, reports (the pending calls' and the later call's), the later call was empty
    EXPECT_EQ(result,
              "result " + std::to_string(kThreads) + " " + std::to_string(kThreads + 1) + " 1");
    EXPECT_EQ(client->Wait(), 0);
  }
  service = std::make_unique<Service>();
  ASSERT_TRUE(service->Up());
  Session session;
  ASSERT_TRUE(session.Open());
  EXPECT_EQ(session.Query("pid"), service->pid());
  session = Session();
  EXPECT_EQ(service->Stop(), 0);
  if (!HasFailure()) ++Totals().faults;
}

// A client dies while the service is inside a call to the client's listener: the callback
// returns, others are served meanwhile and afterwards, and everything held for it is released.
TEST(Faults, ClientKilledInsideCallback) {
  Service service;
  ASSERT_TRUE(service.Up());
  Session session;
  ASSERT_TRUE(session.Open());
  const long live = session.Query("live");
  const long threads = session.Query("threads");
  auto client = Client({"callback-hang"});
  ASSERT_EQ(client->WaitFor("in-callback"), "in-callback");
  EXPECT_EQ(session.Query("pid"), service.pid());
  EXPECT_EQ(session.Query("callbacks"), 0);
  client->Kill(SIGKILL);
  EXPECT_EQ(client->Wait(), 128 + SIGKILL);
  EXPECT_EQ(session.Query("wait callbacks 1"), 1);
  session.Settle(live, threads);
  EXPECT_TRUE(session.cmSets->add("after", NameList{}));
  session = Session();
  EXPECT_EQ(service.Stop(), 0);
  if (!HasFailure()) ++Totals().faults;
}

// A client dies holding references: the service drops their stubs and implementations.
TEST(Faults, ClientKilledHoldingReferences) {
  Service service;
  ASSERT_TRUE(service.Up());
  Session session;
  ASSERT_TRUE(session.Open());
  const long live = session.Query("live");
  const long threads = session.Query("threads");
  auto client = Client({"hold"});
  ASSERT_EQ(client->WaitFor("holding"), "holding");
  // Its configuration with four parts, a CM set and a library.
  EXPECT_EQ(session.Query("live"), live + 7);
  client->Kill(SIGKILL);
  client->Wait();
  session.Settle(live, threads);
  session = Session();
  EXPECT_EQ(service.Stop(), 0);
  if (!HasFailure()) ++Totals().faults;
}

// One client of several dies in the middle of its load; the others finish with every result
// right, and the dead one's objects go.
TEST(Faults, ClientKilledDuringLoad) {
  Service service;
  ASSERT_TRUE(service.Up());
  Session session;
  ASSERT_TRUE(session.Open());
  const long live = session.Query("live");
  const long threads = session.Query("threads");
  std::vector<std::unique_ptr<Child>> clients;
  for (int c = 0; c < 3; ++c)
    clients.push_back(Client({"load", "k" + std::to_string(c), "3", "200"}));
  ASSERT_EQ(clients[0]->WaitFor("progress"), "progress");
  clients[0]->Kill(SIGKILL);
  clients[0]->Wait();
  for (int c = 1; c < 3; ++c) {
    EXPECT_EQ(Words(clients[c]->WaitFor("ok ")).size(), 3u) << "client " << c;
    EXPECT_EQ(clients[c]->Wait(), 0);
  }
  EXPECT_EQ(session.Query("dups"), 0);
  EXPECT_EQ(session.Query("lost"), 0);
  session.Settle(live, threads);
  session = Session();
  EXPECT_EQ(service.Stop(), 0);
  if (!HasFailure()) ++Totals().faults;
}

// The service is killed while the client's listener works inside a callback for 3 s: the client
// learns of the loss as it happens, while the callback still runs, not when it ends.
TEST(Faults, ServiceKilledWhileACallbackRuns) {
  Service service;
  ASSERT_TRUE(service.Up());
  auto client = Client({"lose", "3000"});
  ASSERT_EQ(client->WaitFor("in-callback"), "in-callback") << client->log();
  service.Kill();
  // seen while the callback ran, connected afterwards
  EXPECT_EQ(client->WaitFor("lost ", Seconds(30)), "lost 1 0")
      << "IsConnected() stayed true while the callback ran after the service was gone";
  EXPECT_EQ(client->Wait(), 0);
  if (!HasFailure()) ++Totals().faults;
}

// ---- load and soak -----------------------------------------------------------------------------

struct LoadRound {
  long calls = 0;
  long adds = 0;
  long callbacks = 0;
};

// Clients of several threads at once; every result checked by the clients, every add counted
// by the service.
LoadRound RunLoad(const std::string& name, int clients, int threads, int iterations) {
  std::vector<std::unique_ptr<Child>> running;
  for (int c = 0; c < clients; ++c) {
    running.push_back(Client(
        {"load", name + std::to_string(c), std::to_string(threads), std::to_string(iterations)}));
  }
  LoadRound round;
  for (int c = 0; c < clients; ++c) {
    std::vector<std::string> words = Words(running[c]->WaitFor("ok "));
    EXPECT_EQ(words.size(), 3u) << "client " << c << " (" << running[c]->log() << ")";
    if (words.size() == 3) round.calls += std::atol(words[1].c_str());
    EXPECT_EQ(running[c]->Wait(), 0);
  }
  round.adds = static_cast<long>(clients) * threads * iterations;
  round.callbacks = static_cast<long>(clients) * threads * ((iterations + 3) / 4);
  return round;
}

TEST(Load, ClientsAndThreadsAtOnce) {
  constexpr int kClients = 8;
  constexpr int kThreads = 4;
  constexpr int kIterations = 1500;
  Service service;
  ASSERT_TRUE(service.Up());
  Session session;
  ASSERT_TRUE(session.Open());
  const long live = session.Query("live");
  const long threads = session.Query("threads");
  // A first round as wide as the measured one brings the service to its working size: threads,
  // allocator arenas and caches.
  LoadRound warm = RunLoad("w", kClients, kThreads, 25);
  session.Settle(live, threads);
  const Resources before = ResourcesOf(service.pid());
  LoadRound round = RunLoad("m", kClients, kThreads, kIterations);
  EXPECT_EQ(session.Query("adds"), warm.adds + round.adds);
  EXPECT_EQ(session.Query("dups"), 0);
  EXPECT_EQ(session.Query("lost"), 0);
  EXPECT_EQ(session.Query("callbacks"), warm.callbacks + round.callbacks);
  session.Settle(live, threads);
  const Resources after = SettledResources(service.pid(), before);
  EXPECT_EQ(after.fds, before.fds);
  EXPECT_LE(after.threads, before.threads + kOwnPoolGrowth);
  EXPECT_LE(after.rssKb - before.rssKb, RssMarginKb(before.rssKb))
      << "before " << before.rssKb << " KiB, after " << after.rssKb << " KiB";
  const long lost = round.adds - (session.Query("adds") - warm.adds) + session.Query("lost");

  session = Session();
  EXPECT_EQ(service.Stop(), 0);
  if (!HasFailure()) {
    std::lock_guard<std::mutex> lock(Totals().mutex);
    Totals().loadClients = kClients;
    Totals().loadThreads = kThreads;
    Totals().loadCalls = round.calls;
    Totals().loadLost = lost;
  }
}

// Rounds of 20 clients at once, each reading a stored setting several times and leaving: once
// they are gone the service is back within what it held at its start, the runtime's 4 freed
// buffers kept for reuse (32 MiB) and room (the stored value among it). Large texts (8 MB) would
// otherwise stay in the C library's arenas, a heap for each thread that handled one, and raise
// with every round what it keeps; the service sets the allocator as the README says.
TEST(Load, MemoryGivenBackAfterReads) {
  constexpr int kPeers = 20;
  constexpr int kRounds = 3;
  constexpr long kKeptMiB = 32 + 64;
  struct Reads {
    std::size_t bytes;
    int times;
  };
  for (const Reads reads : {Reads{8000000, 10}, Reads{4000, 500}}) {
    SCOPED_TRACE("reads of " + std::to_string(reads.bytes) + " bytes");
    Service service;
    ASSERT_TRUE(service.Up());
    Session session;
    ASSERT_TRUE(session.Open());
    const long live = session.Query("live");
    const long threads = session.Query("threads");
    const Resources base = ResourcesOf(service.pid());
    auto store = Client({"read", std::to_string(reads.bytes), "1"});
    EXPECT_EQ(store->WaitFor("read "), "read 1") << store->log();
    EXPECT_EQ(store->Wait(), 0);
    std::string rounds;
    for (int round = 0; round < kRounds; ++round) {
      std::vector<std::unique_ptr<Child>> peers;
      for (int i = 0; i < kPeers; ++i) {
        peers.push_back(Client({"read", std::to_string(reads.bytes), std::to_string(reads.times)}));
      }
      for (auto& peer : peers) {
        EXPECT_EQ(peer->WaitFor("read "), "read " + std::to_string(reads.times)) << peer->log();
        EXPECT_EQ(peer->Wait(), 0);
      }
      session.Settle(live, threads);
      const Resources after = SettledResources(service.pid(), base);
      rounds += " " + std::to_string(after.rssKb / 1024);
      EXPECT_LE(after.rssKb - base.rssKb, kKeptMiB * 1024)
          << "round " << round + 1 << ": at the start " << base.rssKb << " KiB, after "
          << after.rssKb << " KiB";
    }
    std::printf("note: %d peers reading %zu bytes %d times: %ld MiB at the start, after each "
                "round%s MiB\n",
                kPeers, reads.bytes, reads.times, base.rssKb / 1024, rounds.c_str());
    session = Session();
    EXPECT_EQ(service.Stop(), 0);
  }
}

void Cycle(pid_t servicePid, int& failures) {
  auto server = IServer::Connect();
  auto configuration = server ? server->openConfiguration("soak", true, false) : nullptr;
  auto data = configuration ? configuration->getConversionData() : nullptr;
  if (!data || data->getIlsConversionData("pid") != std::to_string(servicePid)) ++failures;
}

// Callbacks that call the service, which calls them back, 64 levels deep on two threads of each
// of several clients at once: every level is served and checked, and the threads go back.
TEST(Load, CallbacksNestedDeepOnSeveralConnections) {
  constexpr int kClients = 4;
  constexpr int kThreads = 2;
  constexpr int kLevels = 64;
  Service service;
  ASSERT_TRUE(service.Up());
  Session session;
  ASSERT_TRUE(session.Open());
  const long live = session.Query("live");
  const long threads = session.Query("threads");
  std::vector<std::unique_ptr<Child>> clients;
  for (int c = 0; c < kClients; ++c) {
    clients.push_back(Client({"nest", std::to_string(kLevels), std::to_string(kThreads)}));
  }
  for (auto& client : clients) {
    // callbacks, the shallowest of the threads' deepest levels, errors
    EXPECT_EQ(client->WaitFor("nested "),
              "nested " + std::to_string(kThreads * kLevels) + " " + std::to_string(kLevels) + " 0")
        << client->log();
    EXPECT_EQ(client->Wait(), 0);
  }
  session.Settle(live, threads);
  EXPECT_EQ(session.Query("pid"), service.pid());
  session = Session();
  EXPECT_EQ(service.Stop(), 0);
}

// The records of the runtime's refusals and failures that a program wrote to its log.
bool RefusedOrFailed(const std::string& log) {
  return log.find("refused a request") != std::string::npos ||
         log.find("fatal [SENDRA]") != std::string::npos;
}

// One client with many threads on its one connection, each doing the mixed load (calls,
// references, callbacks that call the service back: chains 2 deep at most), so that about as
// many requests wait or run at once as there are threads: far below what the runtime takes, and
// each waiting thread waits for a callback that the client answers. Every call is right and the
// service refuses none.
TEST(Load, ManyThreadsOnOneConnection) {
  constexpr int kIterations = 100;
  Service service;
  ASSERT_TRUE(service.Up());
  for (int threads : {128, 100}) {
    SCOPED_TRACE(std::to_string(threads) + " threads");
    auto client = Client({"load", "n" + std::to_string(threads), std::to_string(threads),
                          std::to_string(kIterations)});
    std::string said;
    const std::string result = LoadResult(*client, Seconds(60), said);
    EXPECT_EQ(result.compare(0, 3, "ok "), 0) << (result.empty() ? "the load hung" : result) << "\n"
                                              << said << client->log();
    if (result.empty()) {
      // Hung: both ends are ended, so that the test goes on.
      client->Kill(SIGKILL);
      client->Wait();
      service.Kill();
      return;
    }
    client->Wait();
  }
  EXPECT_FALSE(RefusedOrFailed(service.Log())) << service.Log();
  EXPECT_EQ(service.Stop(), 0);
}

// Six threads of a client, and six threads of the service that call the client's listeners
// meanwhile, send bodies of up to SENDRA_MAX_MESSAGE (M, 4 MiB here) both ways at once: requests
// and replies of up to M, callbacks nested up to 2 deep whose requests are small and inside which
// replies of up to M come, and the service's own callbacks of M / 2; with no timeout on either
// side, so that a wait that nobody ends is a hang. (Large requests that wait inside for their own
// nested large requests may together need more than the budget; the README says what then.) The
// run ends,
// every call is right, nothing is refused on either side, and the service holds at most what a
// connection may make it hold, the runtime's cache of freed buffers and the implementation's own
// texts.
TEST(Load, LargeBodiesBothWaysAtFullSpeed) {
  constexpr long kMessageMiB = 4;
  constexpr long kMessage = kMessageMiB << 20;
  constexpr int kThreads = 6;
  constexpr int kRounds = 60;
  // The implementation's texts are mapped on their own, so that what the C library keeps of
  // them after they are freed is not counted as what the runtime holds.
  const std::vector<std::string> settings = {"SENDRA_MAX_MESSAGE=" + std::to_string(kMessage),
                                             "SENDRA_CLIENT_TIMEOUT_MS=0",
                                             "GLIBC_TUNABLES=glibc.malloc.mmap_threshold=1048576"};
  Service service(settings);
  ASSERT_TRUE(service.Up());
  const Resources before = ResourcesOf(service.pid());
  auto client = Client({"duplex", std::to_string(kThreads), std::to_string(kRounds),
                        std::to_string(kMessage - 4096)},
                       nullptr, settings);
  // The service's memory at its most, sampled meanwhile (the kernel's VmHWM misses what a
  // sanitizer's allocator gave back).
  std::atomic<bool> done{false};
  long peakKb = 0;
  std::thread sampler([&] {
    while (!done) {
      peakKb = std::max(peakKb, ResourcesOf(service.pid()).rssKb);
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  });
  std::string said;
  const std::string result = LoadResult(*client, Seconds(60), said);
  done = true;
  sampler.join();
  if (result.empty()) {
    // Hung for good: both ends are ended, so that the test goes on.
    ADD_FAILURE() << "large bodies both ways hung; " << said << client->log()
                  << "\nthe service's log:\n" << service.Log().substr(0, 6000);
    client->Kill(SIGKILL);
    client->Wait();
    service.Kill();
    return;
  }
  EXPECT_EQ(result.compare(0, 3, "ok "), 0) << result << "\n" << said << client->log();
  EXPECT_EQ(client->Wait(), 0);
  EXPECT_FALSE(RefusedOrFailed(service.Log())) << service.Log();
  // What one connection may make the service hold (2 x M of large bodies, the writer's two
  // batches of at most 2 MiB, the read buffer), the runtime's 4 freed buffers of up to 8 MiB, and
  // the implementation's texts: a decoded name or a reply's text of up to M for each of the three
  // requests that a thread's chain runs at once, and a name of M / 2 for each of its own callers;
  // and some room.
  constexpr long kBoundMiB =
      2 * kMessageMiB + 2 * 2 + 1 + 32 + kThreads * (3 * kMessageMiB + kMessageMiB / 2) + 32;
  std::printf("note: large bodies both ways: %s; the service held at most %ld MiB more\n",
              result.c_str(), (peakKb - before.rssKb) / kKiBPerMiB);
  EXPECT_LE(peakKb - before.rssKb, kBoundMiB * kKiBPerMiB)
      << "before " << before.rssKb << " KiB, at most " << peakKb << " KiB";
  EXPECT_EQ(service.Stop(), 0);
}

// What a process does itself inside a call (a request of the peer that it runs while it waits)
// does not count against the call's wait: a client with SENDRA_CALL_TIMEOUT_MS=100 whose listener
// works 150-400 ms inside each call, and a service with SENDRA_CLIENT_TIMEOUT_MS=300 whose
// method of 500 ms the client calls from inside the service's callback. Every call succeeds and
// the connection stays.
TEST(Load, OwnWorkInsideACallIsNotTheCallsTimeout) {
  struct Case {
    const char* what;
    std::vector<std::string> serviceSettings;
    std::vector<std::string> clientSettings;
    std::vector<std::string> mode;
    const char* expected;
  };
  const Case cases[] = {
      {"a slow listener inside a call with a short call timeout",
       {},
       {"SENDRA_CALL_TIMEOUT_MS=100"},
       {"slow", "150,220,290,360,400", "0"},
       "slow 5 0 1"},
      {"a slow method called from inside a callback with a short client timeout",
       {"SENDRA_CLIENT_TIMEOUT_MS=300"},
       {},
       {"slow", "0,0", "500"},
       "slow 2 0 1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Service service(c.serviceSettings);
    ASSERT_TRUE(service.Up());
    auto client = Client(c.mode, nullptr, c.clientSettings);
    // calls right, errors, still connected
    EXPECT_EQ(client->WaitFor("slow ", Seconds(30)), c.expected) << client->log();
    client->Wait();
    EXPECT_FALSE(RefusedOrFailed(service.Log())) << service.Log();
    EXPECT_EQ(service.Stop(), 0);
  }
}

TEST(Soak, ConnectCallDisconnectCycles) {
  constexpr int kWarmUp = 500;
  constexpr int kCycles = 5000;
  Service service;
  ASSERT_TRUE(service.Up());
  Session session;
  ASSERT_TRUE(session.Open());
  const long live = session.Query("live");
  const long threads = session.Query("threads");
  const long records = DriverRecords().Tincta();
  int failures = 0;
  for (int i = 0; i < kWarmUp; ++i) Cycle(service.pid(), failures);
  session.Settle(live, threads);
  const Resources before = ResourcesOf(service.pid());
  for (int i = kWarmUp; i < kCycles; ++i) Cycle(service.pid(), failures);
  session.Settle(live, threads);
  const Resources after = SettledResources(service.pid(), before);
  EXPECT_EQ(failures, 0);
  EXPECT_EQ(DriverRecords().Tincta(), records);
  EXPECT_LE(after.threads, before.threads + kOwnPoolGrowth);
  EXPECT_EQ(after.fds, before.fds);
  EXPECT_LE(after.rssKb - before.rssKb, RssMarginKb(before.rssKb))
      << "before " << before.rssKb << " KiB, after " << after.rssKb << " KiB";
  session = Session();
  EXPECT_EQ(service.Stop(), 0);
  if (!HasFailure()) {
    std::lock_guard<std::mutex> lock(Totals().mutex);
    Totals().soakCycles = kCycles;
    Totals().soakThreads = after.threads - before.threads;
    Totals().soakFds = after.fds - before.fds;
    Totals().soakRssKb = after.rssKb - before.rssKb;
  }
}

// ---- security ----------------------------------------------------------------------------------

mode_t ModeOf(const std::string& path, gid_t* group = nullptr) {
  struct stat info;
  if (::lstat(path.c_str(), &info) != 0) return 0;
  if (group != nullptr) *group = info.st_gid;
  return info.st_mode & 07777;
}

std::string Probe(const std::string& dir, const Credentials* as,
                  const std::string& allowGroup = "") {
  auto probe =
      Client({"probe"}, as, {"SENDRA_RUNTIME_DIR=" + dir, "SENDRA_ALLOW_GROUP=" + allowGroup});
  std::string line;
  probe->ReadLine(line);
  probe->Wait();
  return line;
}

// By default the socket's and directory's modes keep other users out; with a group admitted, the
// file system lets its members in, and the service still refuses a peer whose credentials show
// neither its user nor that group, even when that peer got past the file system.
TEST(Security, PeerOfAnotherUserRefused) {
  if (::geteuid() != 0) {
    GTEST_SKIP() << "needs root to run a client as another user (setuid); not run as uid "
                 << ::geteuid();
  }
  ThrowawayUser user(LogPath("useradd"));
  if (user.uid() == 0) GTEST_SKIP() << "no free user id for a throw-away user";
  const gid_t group = UnusedGroup();
  ASSERT_NE(group, 0u);
  // Other users must reach the runtime dirs below the suite's own.
  ASSERT_EQ(::chmod(Root()->path().c_str(), 0711), 0);

  const std::string plain = Root()->path() + "/plain";
  {
    Service service({"SENDRA_RUNTIME_DIR=" + plain});
    ASSERT_TRUE(service.Up());
    EXPECT_EQ(ModeOf(plain), 0700u);
    EXPECT_EQ(ModeOf(SocketPath(plain)), 0600u);
    Credentials other{user.uid(), user.gid(), {user.gid()}};
    EXPECT_EQ(Probe(plain, &other), "refused");
    EXPECT_EQ(Probe(plain, nullptr), "connected");
    EXPECT_EQ(service.Stop(), 0);
  }

  const std::string shared = Root()->path() + "/shared";
  {
    Service service(
        {"SENDRA_RUNTIME_DIR=" + shared, "SENDRA_ALLOW_GROUP=" + std::to_string(group)});
    ASSERT_TRUE(service.Up());
    gid_t dirGroup = 0;
    gid_t socketGroup = 0;
    EXPECT_EQ(ModeOf(shared, &dirGroup), 0710u);
    EXPECT_EQ(ModeOf(SocketPath(shared), &socketGroup), 0660u);
    EXPECT_EQ(dirGroup, group);
    EXPECT_EQ(socketGroup, group);
    // The same access to the file system; only the peer's group differs.
    Credentials outsider{user.uid(), user.gid(), {group}};
    Credentials member{user.uid(), group, {group}};
    EXPECT_EQ(Probe(shared, &outsider, std::to_string(group)), "refused");
    EXPECT_EQ(Probe(shared, &member, std::to_string(group)), "connected");
    EXPECT_EQ(service.Stop(), 0);
  }
  if (!user.created()) std::printf("note: ran as user id %u without an account\n", user.uid());
}

// A peer that speaks the frames itself, and a victim that must not notice it.
class Hostile : public ::testing::Test {
 protected:
  virtual std::vector<std::string> ServiceSettings() { return {}; }
  void SetUp() override {
    service_ = std::make_unique<Service>(ServiceSettings());
    ASSERT_TRUE(service_->Up());
    ASSERT_TRUE(victim_.Open("victim"));
    set_ = victim_.cmSets->get("victim");
    ASSERT_TRUE(set_);
    live_ = victim_.Query("live");
    threads_ = victim_.Query("threads");
  }
  void TearDown() override {
    set_.reset();
    victim_ = Session();
    if (service_) {
      EXPECT_EQ(service_->Stop(), 0);
    }
  }
  // The victim's objects answer as before.
  void VictimServed() {
    EXPECT_EQ(victim_.Query("pid"), service_->pid());
    EXPECT_EQ(set_->getDescription(), "victim");
    NameList found = victim_.cmSets->find("v");
    EXPECT_EQ(found.size(), 2u);
  }
  bool Attach(RawPeer& peer) { return peer.Connect(SocketPath()) && peer.ReadHello(); }
  // Opens a configuration on the peer's connection; its object id there.
  int OpenConfiguration(RawPeer& peer, const std::string& name) {
    Frame reply;
    if (!peer.Call(RequestBody(0, kIServer_openConfiguration)
                       .PutString(name)
                       .PutBool(false)
                       .PutBool(false),
                   reply))
      return -1;
    return reply.IntAt(0);
  }

  std::unique_ptr<Service> service_;
  Session victim_;
  std::shared_ptr<ICMSet> set_;
  long live_ = 0;
  long threads_ = 0;
};

// Releases of references never given or given fewer times, requests to ids never given, and
// methods of another interface reach only the peer's own objects.
TEST_F(Hostile, ForgedReleasesAndIdsAffectNoOtherClient) {
  RawPeer peer;
  ASSERT_TRUE(Attach(peer));
  Frame answer;
  ASSERT_TRUE(peer.Call(RequestBody(0, kBootstrapId), answer));
  const int root = answer.IntAt(0);
  const int configuration = OpenConfiguration(peer, "hostile");
  ASSERT_GT(configuration, 0);
  EXPECT_EQ(victim_.Query("live"), live_ + 5);

  // Every forged request is answered, with no reply where nothing was run.
  bool answered = true;
  for (int id = 1; id <= 40; ++id) {
    if (id == root || id == configuration) continue;
    for (int count : {1, 1000, INT_MAX, -7}) {
      peer.Call(RequestBody(id, kICMSet_release).PutInt(count), answer);
      answered = answered && answer.kind == kNoReply;
    }
    peer.Call(RequestBody(id, kICMSet_getDescription), answer);
    answered = answered && answer.kind == kNoReply;
  }
  for (int id : {-1, INT_MAX, INT_MIN}) {
    peer.Call(RequestBody(id, kICMSet_getDescription), answer);
    answered = answered && answer.kind == kNoReply;
  }
  EXPECT_TRUE(answered);
  Totals().Refused("release of references never given");
  Totals().Refused("request to an object never given");
  VictimServed();

  // A method of another interface on the peer's own object.
  peer.Call(RequestBody(configuration, kICMSet_getDescription), answer);
  EXPECT_EQ(answer.kind, kNoReply);
  Totals().Refused("method of another interface");

  // The server's stub is not in the peer's hands to release.
  EXPECT_TRUE(peer.Call(RequestBody(0, kIServer_release).PutInt(INT_MAX), answer));
  EXPECT_TRUE(peer.Call(RequestBody(0, kBootstrapId), answer));

  // Releasing more than it was given ends its own object, and only that.
  EXPECT_TRUE(peer.Call(RequestBody(configuration, kIConfiguration_release).PutInt(50), answer));
  EXPECT_EQ(victim_.Query("wait live " + std::to_string(live_)), live_);
  peer.Call(RequestBody(configuration, kIConfiguration_getCMSets), answer);
  EXPECT_EQ(answer.kind, kNoReply);
  Totals().Refused("release of more references than given");
  VictimServed();
  peer.Close();
  victim_.Settle(live_, threads_);
  VictimServed();
}

// Frames and requests that are broken in each way a peer can break them: the service closes
// the peer's connection or answers with no reply, and goes on serving the others.
TEST_F(Hostile, BadFramesAndRequestsRefused) {
  enum Outcome { kClosed, kNoReplyToIt, kStillServed, kAnsweredThenClosed };
  struct Case {
    const char* kind;
    std::vector<unsigned char> bytes;
    Outcome outcome;
    bool thenHalfClose;
  };
  const RequestBody bootstrap(0, kBootstrapId);
  std::vector<unsigned char> badMarker = FrameBytes(kRequest, 1, bootstrap.bytes());
  badMarker[9] = 'X';
  std::vector<unsigned char> garbage(2048);
  std::uint32_t seed = 12345;
  for (auto& byte : garbage) {
    seed = seed * 1103515245u + 12345u;
    byte = static_cast<unsigned char>(seed >> 16);
  }
  garbage[9] = 'Q';
  std::vector<unsigned char> truncated =
      FrameBytes(kRequest, 1, std::vector<unsigned char>(10), 100);
  std::vector<unsigned char> hostileCount =
      RequestBody(0, kIServer_createReport).PutString("p").PutInt(INT_MAX).bytes();
  std::vector<unsigned char> longString =
      RequestBody(0, kIServer_openConfiguration).PutInt(100000).PutBytes({'a', 'b', 'c'}).bytes();
  std::vector<unsigned char> shortArgs =
      RequestBody(0, kIServer_openConfiguration).PutString("a").bytes();

  const std::vector<Case> cases = {
      {"frame with a wrong marker", badMarker, kClosed, false},
      {"frame beyond the size limit", FrameBytes(kRequest, 1, {}, 0xFFFFFF00u), kClosed, false},
      {"no-reply frame with a body", FrameBytes(kNoReply, 1, {1, 2, 3, 4}), kClosed, false},
      {"frame of an unknown kind", FrameBytes(9, 1, bootstrap.bytes()), kClosed, false},
      {"frame cut short", truncated, kClosed, true},
      {"garbage bytes", garbage, kClosed, false},
      {"request too short to name an object", FrameBytes(kRequest, 1, {1, 2}), kNoReplyToIt, false},
      {"unknown method id", FrameBytes(kRequest, 1, RequestBody(0, 999).bytes()), kNoReplyToIt,
       false},
      {"negative method id", FrameBytes(kRequest, 1, RequestBody(0, -5).bytes()), kNoReplyToIt,
       false},
      {"arguments missing", FrameBytes(kRequest, 1, shortArgs), kNoReplyToIt, false},
      {"text longer than the request", FrameBytes(kRequest, 1, longString), kNoReplyToIt, false},
      {"list count beyond the request", FrameBytes(kRequest, 1, hostileCount), kNoReplyToIt, false},
      {"reply nobody asked for", FrameBytes(kReply, 777, {1, 2, 3}), kStillServed, false},
      {"greeting from the client", FrameBytes(kHello, 0, {'h', 'i'}), kStillServed, false},
      {"request wanting no reply", FrameBytes(kRequest, 0, bootstrap.bytes()), kStillServed, false},
      {"end of sending right after a request", FrameBytes(kRequest, 1, bootstrap.bytes()),
       kAnsweredThenClosed, true},
      {"end of sending right after a broken request", FrameBytes(kRequest, 1, {1, 2, 3}),
       kAnsweredThenClosed, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kind);
    RawPeer peer;
    ASSERT_TRUE(Attach(peer));
    ASSERT_TRUE(peer.Write(c.bytes));
    if (c.thenHalfClose) peer.ShutdownWrite();
    Frame answer;
    switch (c.outcome) {
      case kClosed:
        EXPECT_TRUE(peer.ClosedByPeer());
        break;
      case kNoReplyToIt:
        ASSERT_TRUE(peer.Read(answer));
        EXPECT_EQ(answer.kind, kNoReply);
        EXPECT_EQ(answer.callId, 1u);
        EXPECT_TRUE(peer.Call(bootstrap, answer)) << "the connection stays usable";
        break;
      case kStillServed:
        EXPECT_TRUE(peer.Call(bootstrap, answer));
        break;
      case kAnsweredThenClosed:
        ASSERT_TRUE(peer.Read(answer));
        EXPECT_EQ(answer.callId, 1u);
        EXPECT_TRUE(peer.ClosedByPeer()) << "the service missed the end of the peer's sending";
        break;
    }
    VictimServed();
    if (!HasFailure()) Totals().Refused(c.kind);
  }

  // Connected but silent, and gone before its greeting was read.
  {
    RawPeer silent;
    ASSERT_TRUE(Attach(silent));
    RawPeer gone;
    ASSERT_TRUE(gone.Connect(SocketPath()));
    gone.Close();
    VictimServed();
    if (!HasFailure()) {
      Totals().Refused("client that sends nothing");
      Totals().Refused("client gone before the greeting");
    }
  }
  victim_.Settle(live_, threads_);
}

// A peer that asks for large replies and never reads them holds only its own connection.
TEST_F(Hostile, StalledReaderDoesNotStallOthers) {
  RawPeer peer;
  ASSERT_TRUE(Attach(peer));
  const int configuration = OpenConfiguration(peer, "stalled");
  ASSERT_GT(configuration, 0);
  Frame answer;
  ASSERT_TRUE(peer.Call(RequestBody(configuration, kIConfiguration_getConversionData), answer));
  const int data = answer.IntAt(0);
  for (int i = 0; i < 48; ++i) {
    peer.Request(RequestBody(data, kIConversionData_getIlsConversionData).PutString("big 1048576"));
  }
  for (int i = 0; i < 20; ++i) VictimServed();
  auto client = Client({"load", "s", "2", "20"});
  EXPECT_EQ(Words(client->WaitFor("ok ")).size(), 3u);
  EXPECT_EQ(client->Wait(), 0);
  peer.Close();
  victim_.Settle(live_, threads_);
  VictimServed();
  if (!HasFailure()) Totals().Refused("peer that stops reading");
}

// The service gives up on a peer that does not answer its call within a second.
class HostileWithTimeout : public Hostile {
 protected:
  std::vector<std::string> ServiceSettings() override { return {"SENDRA_CALL_TIMEOUT_MS=1000"}; }
};

// A client whose process stops while subscribed: a change that the service tells every listener
// holds the caller only until the service gives up on the stopped one.
TEST_F(HostileWithTimeout, StoppedListenerHoldsOthersOnlyUntilTheTimeout) {
  auto listener = Client({"listen"});
  ASSERT_EQ(listener->WaitFor("subscribed"), "subscribed");
  listener->Kill(SIGSTOP);
  auto defaults = victim_.configuration->getColorDefaults();
  ASSERT_TRUE(defaults);
  defaults->setDefaultCMSet("after the stop");
  EXPECT_EQ(victim_.Query("notified"), 1);
  EXPECT_EQ(defaults->getDefaultCMSet(), "after the stop");
  VictimServed();
  listener->Kill(SIGKILL);
  listener->Wait();
  if (!HasFailure()) Totals().Refused("listener that stops answering");
}

// The same with a peer that stopped reading while the service still had replies to write to it:
// the service's call to its listener cannot even be written, and the timeout must still end it.
TEST_F(HostileWithTimeout, DeafListenerHoldsOthersOnlyUntilTheTimeout) {
  RawPeer peer;
  ASSERT_TRUE(Attach(peer));
  const int configuration = OpenConfiguration(peer, "deaf");
  ASSERT_GT(configuration, 0);
  Frame answer;
  ASSERT_TRUE(peer.Call(RequestBody(configuration, kIConfiguration_getColorDefaults), answer));
  const int defaultsId = answer.IntAt(0);
  ASSERT_TRUE(peer.Call(RequestBody(configuration, kIConfiguration_getConversionData), answer));
  const int data = answer.IntAt(0);
  // The peer's own listener, by an id of its choosing.
  ASSERT_TRUE(peer.Call(RequestBody(defaultsId, kIColorDefaults_subscribe).PutInt(77), answer));
  for (int i = 0; i < 48; ++i) {
    peer.Request(RequestBody(data, kIConversionData_getIlsConversionData).PutString("big 1048576"));
  }
  auto defaults = victim_.configuration->getColorDefaults();
  ASSERT_TRUE(defaults);
  auto change = std::async(std::launch::async, [&] { defaults->setDefaultCMSet("deaf"); });
  const bool returned = change.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
  EXPECT_TRUE(returned) << "the service's call to a listener whose socket is full waited past "
                           "SENDRA_CALL_TIMEOUT_MS";
  // Ending the peer frees the service's writers in every case.
  peer.Close();
  change.wait();
  EXPECT_EQ(victim_.Query("notified"), 1);
  VictimServed();
  if (!HasFailure()) Totals().Refused("listener that stops reading");
}

// ---- hostile peers: what one costs the service is bounded by what it really does ---------------

// The runtime's default SENDRA_MAX_MESSAGE: the largest body a frame may announce.
constexpr std::uint32_t kMaxMessage = 64u << 20;

Seconds Left(std::chrono::steady_clock::time_point deadline) {
  const auto left = deadline - std::chrono::steady_clock::now();
  return left <= left.zero() ? Seconds(0) : std::chrono::duration_cast<Seconds>(left) + Seconds(1);
}

class HostilePeers;

// One way a peer harms a service. Every row ends with the same checks: the service lives, its
// memory and threads stayed within the row's bounds while the attack lasted, and once the
// attack is over its descriptors and threads are back and other clients are served.
struct HostilePeer {
  const char* name;
  const char* kind;  // as the figures count it
  std::vector<std::string> settings;
  void (HostilePeers::*attack)();
  long peakRssMiB;    // growth of the service's memory during the attack; 0: not bounded
  long peakThreads;   // growth of its threads during the attack; 0: not bounded
  bool addressLimit;  // the service runs under a limit of its address space
  long afterRssMiB;   // growth of its memory left once the attack is over; 0: not bounded
};

std::ostream& operator<<(std::ostream& out, const HostilePeer& peer) { return out << peer.kind; }

class HostilePeers : public Hostile, public ::testing::WithParamInterface<HostilePeer> {
 public:
  void NestedCallbacks();
  void BareHeaders();
  void BodyStops();
  void HeaderStops();
  void NeverReads();
  void NeverReadsPastTheTimeout();
  void ListenersLeave();
  void BodiesBeyondTheAddressSpace();
  void RequestsBeyondTheAddressSpace();
  void DeepChainOnOneThread() { DeepChain(256, 1); }
  void DeepChainsOnFiveThreads() { DeepChain(64, 5); }
  void CallbacksNeverAnswered();
  void LargeRepliesToDeafPeers();
  void PaddedRequestsBehindDeafListeners();
  void RestoresBehindADeafListener();
  void ReleaseNeverAnswered();
  void RequestInsideACallback();
  void SlowSteadyReaders();
  void ManyDeafPeers();
  void RequestsToAnUnknownObject();
  void ManyConnectionsAfterBursts();
  void EchoBesideBusyConnections();
  void LargeRestoresNeverAnswered();
  void HalfCloseInsideACallback();

 protected:
  std::vector<std::string> ServiceSettings() override { return GetParam().settings; }
  void SetUp() override {
    if (GetParam().addressLimit && kShadowMemory) {
      GTEST_SKIP() << "a sanitizer's shadow memory does not fit under a limit of the address space";
    }
    Hostile::SetUp();
    if (HasFatalFailure()) return;
    before_ = ResourcesOf(service_->pid());
    peak_ = before_;
  }
  void Sample() {
    const Resources now = ResourcesOf(service_->pid());
    peak_.rssKb = std::max(peak_.rssKb, now.rssKb);
    peak_.threads = std::max(peak_.threads, now.threads);
  }
  // A peer's own conversion data, whose queries answer with texts of a chosen size.
  int OpenConversionData(RawPeer& peer, const std::string& name) {
    const int configuration = OpenConfiguration(peer, name);
    Frame answer;
    if (configuration <= 0 ||
        !peer.Call(RequestBody(configuration, kIConfiguration_getConversionData), answer))
      return -1;
    return answer.IntAt(0);
  }
  // Streams small requests whose replies are a few KiB and reads none of them, until the
  // service stops reading too (two seconds without room in the socket) or the stream is long.
  void StreamWithoutReading(RawPeer& peer) {
    constexpr std::uint32_t kRequests = 40000;
    const int data = OpenConversionData(peer, "deaf");
    ASSERT_GT(data, 0);
    const RequestBody ask =
        RequestBody(data, kIConversionData_getIlsConversionData).PutString("big 4000");
    for (std::uint32_t callId = 100; callId < 100 + kRequests; ++callId) {
      if (!peer.Write(FrameBytes(kRequest, callId, ask.bytes()), Seconds(2))) break;
      if (callId % 2000 == 0) Sample();
    }
    Sample();
  }

  // An object that the peer's call of method on object gives back; its id, or -1.
  int ObjectOf(RawPeer& peer, int object, int method) {
    Frame answer;
    if (object <= 0 || !peer.Call(RequestBody(object, method), answer)) return -1;
    return answer.IntAt(0);
  }
  // The colour defaults (the service's one object for all) with the peer's own listener, by an
  // id of the peer's choosing, subscribed; their id on the peer's connection, or -1.
  int SubscribeListener(RawPeer& peer, int listener) {
    const int defaults =
        ObjectOf(peer, OpenConfiguration(peer, "listener"), kIConfiguration_getColorDefaults);
    Frame answer;
    if (defaults <= 0 ||
        !peer.Call(RequestBody(defaults, kIColorDefaults_subscribe).PutInt(listener), answer))
      return -1;
    return defaults;
  }
  // Waits (bounded) until the service holds no more threads and descriptors than these; what
  // it holds then.
  Resources WaitForServiceResources(long threads, long fds, Seconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    Resources now = ResourcesOf(service_->pid());
    while ((now.threads > threads || now.fds > fds) &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      now = ResourcesOf(service_->pid());
    }
    return now;
  }
  // Samples until the service's counter reaches count or stays where it is for two seconds,
  // that is until the service does no more of what the peers asked; the counter then.
  long SampleUntilStill(const std::string& counter, long count) {
    using Clock = std::chrono::steady_clock;
    const Clock::time_point deadline = Clock::now() + kLimit;
    long seen = -1;
    Clock::time_point since = Clock::now();
    while (Clock::now() < deadline) {
      Sample();
      const long now = victim_.Query(counter);
      if (now >= count) return now;
      if (now != seen) {
        seen = now;
        since = Clock::now();
      } else if (Clock::now() - since >= Seconds(2)) {
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    Sample();
    return seen;
  }
  void DeepChain(int levels, int threads);

  Resources before_;
  Resources peak_;
};

// Runs calls on threads of their own, which nobody joins: a call that never returns fails the
// test that waits for it, and does not hang it.
class Background {
 public:
  Background(int count, std::function<void()> work) : state_(std::make_shared<State>()) {
    for (int i = 0; i < count; ++i) {
      std::thread([state = state_, work] {
        work();
        std::lock_guard<std::mutex> lock(state->mutex);
        ++state->returned;
        state->cv.notify_all();
      }).detach();
    }
  }
  // How many returned, once count did or the limit passed.
  int WaitFor(int count, Seconds limit) {
    std::unique_lock<std::mutex> lock(state_->mutex);
    state_->cv.wait_for(lock, limit, [&] { return state_->returned >= count; });
    return state_->returned;
  }

 private:
  struct State {
    std::mutex mutex;
    std::condition_variable cv;
    int returned = 0;
  };
  std::shared_ptr<State> state_;
};

long FileSize(const std::string& path) {
  struct stat info;
  return ::stat(path.c_str(), &info) == 0 ? static_cast<long>(info.st_size) : 0;
}

// Sends requests to an object id that the other end never gave, in batches, and reads their
// answers; the bytes sent. refused counts the answers with no reply.
long RequestsToObjectNeverGiven(RawPeer& peer, int requests, int& refused) {
  constexpr int kBatch = 1000;
  std::vector<unsigned char> batch;
  for (int i = 0; i < kBatch; ++i) {
    const auto frame =
        FrameBytes(kRequest, 1 + i, RequestBody(9999, kICMSet_getDescription).bytes());
    batch.insert(batch.end(), frame.begin(), frame.end());
  }
  long sent = 0;
  refused = 0;
  Frame frame;
  for (int b = 0; b < requests / kBatch; ++b) {
    if (!peer.Write(batch)) break;
    sent += static_cast<long>(batch.size());
    for (int i = 0; i < kBatch && peer.Read(frame); ++i) refused += frame.kind == kNoReply;
  }
  return sent;
}

// Each callback is answered only after the next request went, so that every request arrives
// while the service waits inside the one before it. A waiting thread runs such a request on its
// own stack only a few levels deep (8), on at most 32 threads of the connection, so the requests
// that the service holds at once stay below 32 x 9 (kMostAtOnce leaves twice that); where they
// pile up on one stack, their count grows with the rounds until the stack is gone, and a reply
// waits for every request nested above it.
void HostilePeers::NestedCallbacks() {
  constexpr int kRounds = 100000;
  constexpr int kMostAtOnce = 600;
  RawPeer peer;
  ASSERT_TRUE(Attach(peer));
  const RequestBody backup = RequestBody(0, kIServer_createBackup).PutString("chain").PutInt(77);
  int sent = 1;
  int answered = 0;
  int noReplies = 0;
  int mostAtOnce = 1;
  peer.Request(backup);
  Frame frame;
  while (answered < sent && peer.Read(frame)) {
    if (frame.kind == kReply || frame.kind == kNoReply) {
      ++answered;
      noReplies += frame.kind == kNoReply;
      continue;
    }
    if (frame.kind != kRequest) continue;
    if (frame.IntAt(5) == kIActionReply_actionCompleted && sent < kRounds &&
        sent - answered <= kMostAtOnce) {
      peer.Request(backup);
      if (++sent % 1000 == 0) Sample();
    }
    mostAtOnce = std::max(mostAtOnce, sent - answered);
    // The callback's reply, and those of the releases of the peer's reply object.
    if (frame.callId != 0) peer.Write(FrameBytes(kReply, frame.callId, {}));
  }
  EXPECT_EQ(answered, sent) << "the service stopped answering after " << answered << " requests";
  EXPECT_EQ(noReplies, 0);
  EXPECT_LE(mostAtOnce, kMostAtOnce) << "requests ran nested on one another";
  EXPECT_EQ(sent, kRounds);
}

// Headers that announce the largest body a frame may have, and no body.
void HostilePeers::BareHeaders() {
  constexpr int kPeers = 32;
  std::vector<std::unique_ptr<RawPeer>> peers;
  for (int i = 0; i < kPeers; ++i) {
    peers.push_back(std::make_unique<RawPeer>());
    ASSERT_TRUE(Attach(*peers.back()));
    ASSERT_TRUE(peers.back()->Write(FrameBytes(kRequest, 1, {}, kMaxMessage)));
  }
  VictimServed();
  Sample();
  const auto deadline = std::chrono::steady_clock::now() + kLimit;
  int closed = 0;
  for (auto& peer : peers) {
    closed += peer->ClosedByPeer(Left(deadline));
    Sample();
  }
  EXPECT_EQ(closed, kPeers) << "frames that stopped arriving kept their connections";
}

// Half of a large body, then nothing.
void HostilePeers::BodyStops() {
  constexpr std::uint32_t kBody = 16u << 20;
  RawPeer peer;
  ASSERT_TRUE(Attach(peer));
  std::vector<unsigned char> frame = FrameBytes(kRequest, 1, {}, kBody);
  frame.resize(frame.size() + kBody / 2, 'h');
  ASSERT_TRUE(peer.Write(frame));
  VictimServed();
  Sample();
  EXPECT_TRUE(peer.ClosedByPeer()) << "a body that stopped arriving kept its connection";
}

// The first bytes of a header, then nothing.
void HostilePeers::HeaderStops() {
  RawPeer peer;
  ASSERT_TRUE(Attach(peer));
  std::vector<unsigned char> frame = FrameBytes(kRequest, 1, RequestBody(0, kBootstrapId).bytes());
  frame.resize(6);
  ASSERT_TRUE(peer.Write(frame));
  VictimServed();
  EXPECT_TRUE(peer.ClosedByPeer()) << "a header that stopped arriving kept its connection";
}

void HostilePeers::NeverReads() {
  RawPeer peer;
  ASSERT_TRUE(Attach(peer));
  StreamWithoutReading(peer);
  VictimServed();
  Sample();
}

// With a call timeout, the connection of a peer that makes no progress ends.
void HostilePeers::NeverReadsPastTheTimeout() {
  RawPeer peer;
  ASSERT_TRUE(Attach(peer));
  StreamWithoutReading(peer);
  VictimServed();
  EXPECT_TRUE(peer.HungUpByPeer()) << "the service kept a peer that read nothing for good";
  Sample();
}

// 300 clients subscribe a listener and leave without unsubscribing, half of them exiting and
// half killed: what the service held for them goes, and a change is told to the live one alone.
void HostilePeers::ListenersLeave() {
  constexpr int kBatch = 25;
  constexpr int kBatches = 12;
  auto defaults = victim_.configuration->getColorDefaults();
  ASSERT_TRUE(defaults);
  auto listening = Client({"listen"});
  ASSERT_EQ(listening->WaitFor("subscribed"), "subscribed");
  const long live = victim_.Query("live");
  const long threads = victim_.Query("threads");
  auto leave = [&] {
    std::vector<std::unique_ptr<Child>> batch;
    for (int i = 0; i < kBatch; ++i) batch.push_back(Client({"listen"}));
    for (std::size_t i = 0; i < batch.size(); ++i) {
      EXPECT_EQ(batch[i]->WaitFor("subscribed"), "subscribed") << batch[i]->log();
      if (i % 2 == 0) {
        batch[i]->CloseStdin();
        EXPECT_EQ(batch[i]->Wait(), 0);
      } else {
        batch[i]->Kill(SIGKILL);
        EXPECT_EQ(batch[i]->Wait(), 128 + SIGKILL);
      }
    }
    victim_.Settle(live, threads);
  };
  // The first batch brings the service to its working size for so many connections.
  leave();
  defaults->setDefaultCMSet("warm");
  const Resources base = SettledResources(service_->pid(), ResourcesOf(service_->pid()));
  const long told = victim_.Query("told");
  for (int b = 1; b < kBatches; ++b) leave();
  Resources now = SettledResources(service_->pid(), base);
  EXPECT_EQ(now.fds, base.fds) << "lost connections kept their descriptors";
  defaults->setDefaultCMSet("after the leaving");
  EXPECT_EQ(victim_.Query("told") - told, 1) << "listeners of lost connections were told";
  EXPECT_EQ(victim_.Query("live"), live);
  now = SettledResources(service_->pid(), base);
  EXPECT_EQ(now.fds, base.fds);
  EXPECT_LE(now.rssKb - base.rssKb, RssMarginKb(base.rssKb))
      << "before " << base.rssKb << " KiB, after " << now.rssKb << " KiB";
  listening->CloseStdin();
  EXPECT_EQ(listening->Wait(), 0);
}

// Bodies that really arrive, beyond what the service may allocate: the connections whose
// memory cannot be had end, the others and the service go on.
void HostilePeers::BodiesBeyondTheAddressSpace() {
  constexpr int kPeers = 30;
  const std::vector<unsigned char> header = FrameBytes(kRequest, 1, {}, kMaxMessage);
  const std::vector<unsigned char> part(50u << 20, 'b');
  std::vector<std::unique_ptr<RawPeer>> peers;
  int ended = 0;
  for (int i = 0; i < kPeers; ++i) {
    peers.push_back(std::make_unique<RawPeer>());
    ASSERT_TRUE(Attach(*peers.back())) << "the service ended after " << i << " peers";
    ended += !(peers.back()->Write(header) && peers.back()->Write(part));
  }
  EXPECT_GE(ended, 1) << kPeers << " bodies of 50 MiB fit under the limit";
  peers.clear();
}

// Whole requests whose handling keeps what they carry (texts of 60 MiB, stored), beyond what
// the service may allocate: each is answered, refused or ends its connection.
void HostilePeers::RequestsBeyondTheAddressSpace() {
  constexpr int kPeers = 30;
  constexpr std::uint32_t kCallId = 1000;
  const std::string text(60u << 20, 't');
  // Every peer's objects have the same ids on its own connection; the request is made once.
  std::vector<unsigned char> request;
  int requestFor = 0;
  std::vector<std::unique_ptr<RawPeer>> peers;
  int failed = 0;
  for (int i = 0; i < kPeers; ++i) {
    peers.push_back(std::make_unique<RawPeer>());
    RawPeer& peer = *peers.back();
    ASSERT_TRUE(Attach(peer)) << "the service ended after " << i << " peers";
    const int data = OpenConversionData(peer, "large");
    if (data <= 0) {
      ++failed;
      continue;
    }
    if (data != requestFor) {
      request = FrameBytes(kRequest, kCallId,
                           RequestBody(data, kIConversionData_setIlsConversionData)
                               .PutString("x")
                               .PutString(text)
                               .PutInt(0)
                               .bytes());
      requestFor = data;
    }
    Frame answer;
    const bool written = peer.Write(request);
    while (written && peer.Read(answer) && answer.callId != kCallId) {
    }
    if (written && answer.callId == kCallId && answer.kind == kReply) continue;
    ++failed;
    // A write cut short by the end of the connection finds the end at once.
    const bool ended = written ? peer.Ended() : peer.ClosedByPeer(Seconds(0));
    EXPECT_TRUE(answer.kind == kNoReply || ended) << "a request neither answered nor ended";
  }
  EXPECT_GE(failed, 1) << kPeers << " texts of 60 MiB fit under the limit";
  peers.clear();
}

// A listener that calls the service inside its callback, which calls it back, levels deep on
// each of threads threads of one client: the chain ends, whole or failed at its deepest levels
// with records, and never hangs. Deeper than the threads of a connection can nest, it fails.
void HostilePeers::DeepChain(int levels, int threads) {
  auto client = Client({"nest", std::to_string(levels), std::to_string(threads)});
  const auto deadline = std::chrono::steady_clock::now() + Seconds(30);
  std::string result;
  while (result.empty() && !client->Ended() && std::chrono::steady_clock::now() < deadline) {
    result = client->WaitFor("nested ", Seconds(1));
    Sample();
  }
  const std::vector<std::string> words = Words(result);
  ASSERT_EQ(words.size(), 4u) << "a chain of " << levels << " levels on " << threads
                              << " threads neither ended nor failed; the service waits in "
                              << victim_.Query("calling") << " callbacks";
  const long callbacks = std::atol(words[1].c_str());
  const long errors = std::atol(words[3].c_str());
  std::printf("note: %d levels on %d threads: %ld callbacks, deepest %s, %ld errors\n", levels,
              threads, callbacks, words[2].c_str(), errors);
  if (callbacks < static_cast<long>(levels) * threads) {
    EXPECT_GT(errors, 0) << "a chain that stopped short said nothing";
  }
  const int status = client->Wait();
  EXPECT_TRUE(status == 0 || status == 1) << "the client ended with " << status;
}

// Each round a peer asks for backups and answers none of the callbacks that tell it their end,
// then goes. While it lasts the service spends the threads of one connection at most, and answers
// each request with a callback or, once nothing has moved for a while, a refusal; once it went,
// the threads and the connection's descriptors are back, round after round.
void HostilePeers::CallbacksNeverAnswered() {
  constexpr int kRounds = 6;
  constexpr int kRequests = 400;
  std::vector<unsigned char> burst;
  for (int i = 0; i < kRequests; ++i) {
    const auto frame = FrameBytes(
        kRequest, 1 + i, RequestBody(0, kIServer_createBackup).PutString("b").PutInt(77).bytes());
    burst.insert(burst.end(), frame.begin(), frame.end());
  }
  for (int round = 1; round <= kRounds; ++round) {
    int callbacks = 0;
    int refused = 0;
    {
      RawPeer peer;
      ASSERT_TRUE(Attach(peer));
      peer.Write(burst, Seconds(10));
      // What the service does about each (a callback, or a refusal), until it has done so for
      // all or does nothing more for longer than it waits before it refuses.
      Frame frame;
      while (callbacks + refused < kRequests && peer.Read(frame, Seconds(8))) {
        callbacks += frame.kind == kRequest;
        refused += frame.kind == kNoReply;
        if ((callbacks + refused) % 32 == 0) Sample();
      }
      Sample();
      EXPECT_EQ(callbacks + refused, kRequests) << "round " << round << ": " << callbacks
                                                << " callbacks, " << refused << " refused";
    }
    const Resources now =
        WaitForServiceResources(before_.threads + kOwnPoolGrowth, before_.fds, Seconds(30));
    if (now.threads > before_.threads + kOwnPoolGrowth || now.fds > before_.fds) {
      ADD_FAILURE() << "round " << round << " (" << callbacks << " callbacks, " << refused
                    << " refused): once the peer went the service kept threads +"
                    << now.threads - before_.threads << ", descriptors +" << now.fds - before_.fds;
      return;
    }
  }
}

// Peers that ask for replies of 8 MiB and read none: what waits to be sent to one stays within
// about twice SENDRA_MAX_MESSAGE (16 MiB in this row), and goes when the peer goes.
void HostilePeers::LargeRepliesToDeafPeers() {
  constexpr int kPeers = 4;
  constexpr int kRequests = 60;
  std::vector<std::unique_ptr<RawPeer>> peers;
  for (int i = 0; i < kPeers; ++i) {
    peers.push_back(std::make_unique<RawPeer>());
    RawPeer& peer = *peers.back();
    ASSERT_TRUE(Attach(peer));
    const int data = OpenConversionData(peer, "deaf");
    ASSERT_GT(data, 0);
    const RequestBody ask =
        RequestBody(data, kIConversionData_getIlsConversionData).PutString("big 8388608");
    for (int r = 0; r < kRequests; ++r) {
      if (!peer.Write(FrameBytes(kRequest, 100 + r, ask.bytes()), Seconds(2))) break;
      Sample();
    }
  }
  const long made = SampleUntilStill("texts", kPeers * kRequests);
  std::printf("note: %ld of %d replies of 8 MiB made for peers that read none\n", made,
              kPeers * kRequests);
  VictimServed();
  Sample();
}

// Requests padded with bytes that no stub reads, up to SENDRA_MAX_MESSAGE (16 MiB in this row),
// whose handling waits on listeners that read nothing: a body goes once it is decoded, and the
// bodies being read or served for one peer stay within about twice the limit.
void HostilePeers::PaddedRequestsBehindDeafListeners() {
  constexpr int kPeers = 2;
  constexpr int kRequests = 48;
  constexpr std::size_t kPadded = 16u << 20;
  std::vector<std::unique_ptr<RawPeer>> peers;
  std::vector<int> defaults;
  for (int i = 0; i < kPeers; ++i) {
    peers.push_back(std::make_unique<RawPeer>());
    ASSERT_TRUE(Attach(*peers.back()));
    defaults.push_back(SubscribeListener(*peers.back(), 77));
    ASSERT_GT(defaults.back(), 0);
  }
  for (int i = 0; i < kPeers; ++i) {
    RequestBody change = RequestBody(defaults[i], kIColorDefaults_setDefaultCMSet).PutString("p");
    change.PutBytes(std::vector<unsigned char>(kPadded - change.bytes().size(), 'p'));
    const std::vector<unsigned char> frame = FrameBytes(kRequest, 1000, change.bytes());
    for (int r = 0; r < kRequests; ++r) {
      if (!peers[i]->Write(frame, Seconds(2))) break;
      Sample();
    }
  }
  const long begun = SampleUntilStill("changes", kPeers * kRequests);
  std::printf("note: %ld of %d padded requests run\n", begun, kPeers * kRequests);
  VictimServed();
  Sample();
}

// 40 calls of another client, each of which tells every listener, while one listener reads
// nothing: each call returns once the service gives up on that listener (SENDRA_CLIENT_TIMEOUT_MS,
// 1000 in this row, even without a call timeout), whose connection ends; they do not hold the
// caller's connection for good, though they are more than its pool threads.
void HostilePeers::RestoresBehindADeafListener() {
  constexpr int kCalls = 40;
  RawPeer peer;
  ASSERT_TRUE(Attach(peer));
  const int defaults = SubscribeListener(peer, 77);
  ASSERT_GT(defaults, 0);
  const int data = OpenConversionData(peer, "deaf");
  ASSERT_GT(data, 0);
  // Replies it never reads fill its socket, so that even the calls to its listener wait to go.
  for (int i = 0; i < 48; ++i) {
    peer.Request(RequestBody(data, kIConversionData_getIlsConversionData).PutString("big 1048576"));
  }
  Background restores(
      kCalls, [server = victim_.server] { server->restoreFactoryDefaults(CONTINENT_EUROPE); });
  const int returned = restores.WaitFor(kCalls, Seconds(30));
  Sample();
  EXPECT_EQ(returned, kCalls) << "calls that tell a listener which reads nothing waited for it";
  EXPECT_TRUE(peer.HungUpByPeer(Seconds(10)))
      << "the service kept a listener that read nothing past SENDRA_CLIENT_TIMEOUT_MS";
  // Its end frees the service's threads in every case.
  peer.Close();
  EXPECT_EQ(restores.WaitFor(kCalls, kLimit), kCalls) << "calls waited on after the peer went";
  // Those beyond the threads that may serve the victim may have been refused.
  std::printf("note: %ld of %d calls ran\n", victim_.Query("restored"), kCalls);
}

// A listener unsubscribes and never answers the release of the service's proxy of it: the thread
// that dropped the last reference gives up at SENDRA_CLIENT_TIMEOUT_MS (1000 in this row), which
// ends the peer's connection.
void HostilePeers::ReleaseNeverAnswered() {
  RawPeer peer;
  ASSERT_TRUE(Attach(peer));
  const int defaults = SubscribeListener(peer, 77);
  ASSERT_GT(defaults, 0);
  const std::uint32_t unsubscribe =
      peer.Request(RequestBody(defaults, kIColorDefaults_unsubscribe).PutInt(77));
  bool released = false;
  bool answered = false;
  Frame frame;
  while (!answered && peer.Read(frame, Seconds(30))) {
    released = released || (frame.kind == kRequest && frame.IntAt(0) == 77 &&
                            frame.IntAt(5) == kIColorDefaultsListener_release);
    answered = frame.kind != kRequest && frame.callId == unsubscribe;
  }
  EXPECT_TRUE(released) << "the service did not let the listener go";
  EXPECT_TRUE(answered || peer.Ended())
      << "the service's thread that let the listener go waits for a release that is never answered";
  Sample();
}

// While a service thread serves the victim's call and waits for the peer's listener, the peer
// sends a request from inside that callback, then answers the callback. The request must run on
// a thread of the peer's own connection: the victim's call returns while it is still held.
void HostilePeers::RequestInsideACallback() {
  RawPeer peer;
  ASSERT_TRUE(Attach(peer));
  ASSERT_GT(SubscribeListener(peer, 77), 0);
  const int data = OpenConversionData(peer, "inside");
  ASSERT_GT(data, 0);
  auto defaults = victim_.configuration->getColorDefaults();
  ASSERT_TRUE(defaults);
  Background change(1, [defaults] { defaults->setDefaultCMSet("inside"); });
  Frame frame;
  bool called = false;
  while (!called && peer.Read(frame)) {
    called = frame.kind == kRequest && frame.IntAt(0) == 77 &&
             frame.IntAt(5) == kIColorDefaultsListener_notifyColorDefaultsChanged;
  }
  ASSERT_TRUE(called) << "the peer's listener was not told";
  constexpr std::uint32_t kHold = 500;
  std::vector<unsigned char> both = FrameBytes(
      kRequest, kHold,
      RequestBody(data, kIConversionData_getIlsConversionData).PutString("hold").bytes());
  const std::vector<unsigned char> answer = FrameBytes(kReply, frame.callId, {});
  both.insert(both.end(), answer.begin(), answer.end());
  ASSERT_TRUE(peer.Write(both));
  EXPECT_EQ(change.WaitFor(1, kLimit), 1) << "the victim's call did not return";
  // The hold ends only when released, or by itself at its limit ("expired"), so a hold not
  // expired now was still held when the call returned.
  const long expired = victim_.Query("expired");
  EXPECT_EQ(expired, 0) << "the victim's call returned only after the peer's request ended: it "
                           "ran on the thread that served the victim";
  if (expired == 0) {
    EXPECT_EQ(victim_.Query("wait holding 1"), 1);
  }
  EXPECT_EQ(victim_.Query("release"), 1);
  bool held = false;
  while (!held && peer.Read(frame)) held = frame.callId == kHold && frame.kind == kReply;
  EXPECT_TRUE(held) << "the peer's request was not answered";
}

// With SENDRA_CALL_TIMEOUT_MS=1000, readers that take longer than that over their replies but
// read steadily: a reply of 50 MB read at 14 MB/s, and replies read at that pace with 256
// requests in flight. The deadline of a write starts again whenever bytes move: neither is cut.
void HostilePeers::SlowSteadyReaders() {
  constexpr long kPace = 14000000;
  {
    RawPeer peer;
    ASSERT_TRUE(Attach(peer));
    const int data = OpenConversionData(peer, "slow");
    ASSERT_GT(data, 0);
    peer.SetPace(kPace);
    Frame answer;
    EXPECT_TRUE(peer.Call(
        RequestBody(data, kIConversionData_getIlsConversionData).PutString("big 50000000"), answer))
        << "a reply of 50 MB to a reader of 14 MB/s was cut";
    EXPECT_EQ(answer.body.size(), 4u + 50000000u);
    Sample();
  }
  {
    constexpr int kInFlight = 256;
    constexpr int kRequests = 1200;  // of 64 KiB: several seconds at that pace
    RawPeer peer;
    ASSERT_TRUE(Attach(peer));
    const int data = OpenConversionData(peer, "steady");
    ASSERT_GT(data, 0);
    const RequestBody ask =
        RequestBody(data, kIConversionData_getIlsConversionData).PutString("big 65536");
    peer.SetPace(kPace);
    int sent = 0;
    int replies = 0;
    for (; sent < kInFlight; ++sent) peer.Request(ask);
    Frame frame;
    while (replies < kRequests && peer.Read(frame)) {
      if (frame.kind != kReply) break;
      ++replies;
      if (sent < kRequests) {
        peer.Request(ask);
        ++sent;
      }
      if (replies % 64 == 0) Sample();
    }
    EXPECT_EQ(replies, kRequests) << "a steady reader with " << kInFlight
                                  << " requests in flight was cut after " << replies << " replies";
  }
}

// 100 peers that stream requests and read none of the replies, all at once, without a call
// timeout. The service's threads stay within the README's formula (ThreadsFor), whatever each
// connection may use alone (32), and the victim is served meanwhile.
void HostilePeers::ManyDeafPeers() {
  constexpr int kPeers = 100;
  constexpr std::uint32_t kRequests = 40000;
  std::vector<std::unique_ptr<RawPeer>> peers;
  std::vector<std::vector<unsigned char>> streams;
  for (int i = 0; i < kPeers; ++i) {
    peers.push_back(std::make_unique<RawPeer>());
    ASSERT_TRUE(Attach(*peers.back()));
    const int data = OpenConversionData(*peers.back(), "deaf");
    ASSERT_GT(data, 0);
    const RequestBody ask =
        RequestBody(data, kIConversionData_getIlsConversionData).PutString("big 4000");
    streams.push_back(FrameBytes(kRequest, 100, ask.bytes()));
  }
  // Each streams until the service stops reading it (two seconds without room) or its stream
  // is long.
  std::atomic<int> streaming{kPeers};
  std::vector<std::thread> writers;
  for (int i = 0; i < kPeers; ++i) {
    writers.emplace_back([&, i] {
      for (std::uint32_t r = 0; r < kRequests; ++r) {
        if (!peers[i]->Write(streams[i], Seconds(2))) break;
      }
      --streaming;
    });
  }
  while (streaming > 0) {
    Sample();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  for (auto& writer : writers) writer.join();
  Sample();
  VictimServed();
  Sample();
}

// 100,000 requests to an object that the peer was never given, each answered with no reply and
// a record: the records that the service writes (its stderr) stay within about twice what the
// peer sent, as the default sink tells a repeated record once with its count.
void HostilePeers::RequestsToAnUnknownObject() {
  constexpr int kRequests = 100000;
  const long logBefore = FileSize(service_->child().log());
  RawPeer peer;
  ASSERT_TRUE(Attach(peer));
  int refused = 0;
  const long sent = RequestsToObjectNeverGiven(peer, kRequests, refused);
  Sample();
  EXPECT_EQ(refused, kRequests);
  const long written = FileSize(service_->child().log()) - logBefore;
  std::printf("note: %ld bytes of requests to an unknown object, %ld bytes of records\n", sent,
              written);
  EXPECT_LE(written, 2 * sent + 4096) << "the service's records multiply what a peer sends";
}

// The text of a reply whose result is a string; "" for any other frame.
std::string TextOf(const Frame& frame) {
  const std::int32_t size = frame.IntAt(0);
  if (frame.kind != kReply || size < 0 || frame.body.size() != 4u + static_cast<std::size_t>(size))
    return std::string();
  return std::string(frame.body.begin() + 4, frame.body.end());
}

// Sends calls requests at once, each of which waits in the service until all have come (so that
// as many threads run them), on a conversion data of the peer's own; how many came back met.
int Burst(RawPeer& peer, int data, const std::string& name, int calls) {
  const RequestBody meet = RequestBody(data, kIConversionData_getIlsConversionData)
                               .PutString("meet " + name + " " + std::to_string(calls));
  std::vector<unsigned char> bytes;
  for (int i = 0; i < calls; ++i) {
    const std::vector<unsigned char> frame = FrameBytes(kRequest, 100 + i, meet.bytes());
    bytes.insert(bytes.end(), frame.begin(), frame.end());
  }
  if (!peer.Write(bytes)) return 0;
  int met = 0;
  Frame frame;
  // The service's meet gives up after 10 s; each reply comes by then.
  for (int i = 0; i < calls && peer.Read(frame, Seconds(20)); ++i) {
    met += TextOf(frame) == std::to_string(calls);
  }
  return met;
}

// 200 connections that each had a burst of 4 calls at once and stay open, then a burst of 32 on
// a new connection: every call is served, none refused. The threads that a burst left idle on
// its connection do not use up what the process may start.
void HostilePeers::ManyConnectionsAfterBursts() {
  constexpr int kConnections = 200;
  constexpr int kBurst = 4;
  constexpr int kLastBurst = 32;
  std::vector<std::unique_ptr<RawPeer>> peers;
  for (int i = 0; i < kConnections; ++i) {
    peers.push_back(std::make_unique<RawPeer>());
    ASSERT_TRUE(Attach(*peers.back()));
    const int data = OpenConversionData(*peers.back(), "burst");
    ASSERT_GT(data, 0) << "connection " << i;
    const int met = Burst(*peers.back(), data, "b" + std::to_string(i), kBurst);
    if (i % 10 == 0) Sample();
    if (met != kBurst) {
      ADD_FAILURE() << "connection " << i << ": " << met << " of a burst of " << kBurst
                    << " calls served";
      return;
    }
  }
  RawPeer last;
  ASSERT_TRUE(Attach(last));
  const int data = OpenConversionData(last, "burst");
  ASSERT_GT(data, 0);
  EXPECT_EQ(Burst(last, data, "last", kLastBurst), kLastBurst)
      << "a burst after " << kConnections << " connections' bursts was not all served";
  Sample();
  EXPECT_EQ(service_->Log().find("refused a request"), std::string::npos) << service_->Log();
}

// With SENDRA_MAX_THREADS=4, 6 connections whose first threads are busy in a call that holds
// until the driver releases it: a call on one of them needs a second thread, which the limit
// allows (it counts the threads beyond the first of each connection), and is served meanwhile,
// not once a hold ends (a hold not expired when the answer came was still held); so is a call on
// a new connection.
void HostilePeers::EchoBesideBusyConnections() {
  constexpr int kBusy = 6;
  std::vector<std::unique_ptr<RawPeer>> busy;
  std::vector<std::uint32_t> holds;
  for (int i = 0; i < kBusy; ++i) {
    busy.push_back(std::make_unique<RawPeer>());
    ASSERT_TRUE(Attach(*busy.back()));
    const int data = OpenConversionData(*busy.back(), "busy");
    ASSERT_GT(data, 0);
    holds.push_back(busy.back()->Request(
        RequestBody(data, kIConversionData_getIlsConversionData).PutString("hold")));
  }
  const auto deadline = std::chrono::steady_clock::now() + Seconds(10);
  long holding = 0;
  while ((holding = victim_.Query("holding")) < kBusy &&
         std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(holding, kBusy) << "connections whose first threads are busy were not all served";
  Sample();
  // Answered before the holds expire by themselves (20 s), if at all.
  // On the last of them, which the others found the limit's count spent for.
  RawPeer& last = *busy.back();
  const std::uint32_t echo = last.Request(RequestBody(0, kBootstrapId));
  Frame answer;
  bool echoed = false;
  while (!echoed && last.Read(answer, Seconds(15))) echoed = answer.callId == echo;
  EXPECT_TRUE(echoed && answer.kind == kReply)
      << "a call beside a busy one on its connection was not served while the call was held";
  RawPeer fresh;
  ASSERT_TRUE(Attach(fresh));
  EXPECT_TRUE(fresh.Call(RequestBody(0, kBootstrapId), answer));
  EXPECT_EQ(victim_.Query("expired"), 0)
      << "the calls beside busy connections waited until a busy connection's call ended";
  Sample();
  EXPECT_EQ(victim_.Query("release"), 1);
  for (int i = 0; i < kBusy; ++i) {
    bool released = false;
    while (!released && busy[i]->Read(answer)) released = answer.callId == holds[i];
    EXPECT_TRUE(released && TextOf(answer) == "released") << "hold " << i;
  }
}

// Requests whose arguments are large (restores of paths of 4 MiB, SENDRA_MAX_MESSAGE here) and
// whose callbacks the peer never answers, so that each waits with its decoded path. What they
// make the service hold stays within twice the limit, plus the runtime's cache of freed buffers,
// however many the peer sends.
void HostilePeers::LargeRestoresNeverAnswered() {
  constexpr int kRequests = 300;
  constexpr std::size_t kPath = (4u << 20) - 64;
  RawPeer peer;
  ASSERT_TRUE(Attach(peer));
  const std::vector<unsigned char> restore = RequestBody(0, kIServer_restoreBackup)
                                                 .PutString(std::string(kPath, 'r'))
                                                 .PutBool(false)
                                                 .PutInt(77)
                                                 .bytes();
  for (int r = 0; r < kRequests; ++r) {
    if (!peer.Write(FrameBytes(kRequest, 1000 + r, restore), Seconds(2))) break;
    Sample();
  }
  const long begun = SampleUntilStill("restores", kRequests);
  std::printf("note: %ld of %d restores with paths of 4 MiB begun\n", begun, kRequests);
  VictimServed();
  Sample();
}

// A peer gets a callback inside another client's call (so that the service's thread that waits
// for it may not run the peer's requests, and hands them to the pool), sends a request, and ends
// its sending without answering the callback: its request is answered or refused (a frame, or a
// record of the refusal) before its connection ends. Several rounds, as the end may come at any
// point.
void HostilePeers::HalfCloseInsideACallback() {
  constexpr int kRounds = 3;
  auto defaults = victim_.configuration->getColorDefaults();
  ASSERT_TRUE(defaults);
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    RawPeer peer;
    ASSERT_TRUE(Attach(peer));
    ASSERT_GT(SubscribeListener(peer, 77), 0);
    const int data = OpenConversionData(peer, "half");
    ASSERT_GT(data, 0);
    Background change(1, [defaults] { defaults->setDefaultCMSet("half"); });
    Frame frame;
    bool called = false;
    while (!called && peer.Read(frame)) {
      called = frame.kind == kRequest && frame.IntAt(0) == 77 &&
               frame.IntAt(5) == kIColorDefaultsListener_notifyColorDefaultsChanged;
    }
    ASSERT_TRUE(called) << "the peer's listener was not told";
    const long logAt = FileSize(service_->child().log());
    const std::uint32_t asked =
        peer.Request(RequestBody(data, kIConversionData_getIlsConversionData).PutString("pid"));
    peer.ShutdownWrite();
    bool answered = false;
    while (!answered && peer.Read(frame, Seconds(10))) {
      answered = frame.callId == asked && (frame.kind == kReply || frame.kind == kNoReply);
    }
    const bool recorded =
        LogFrom(service_->child().log(), logAt).find("refused") != std::string::npos;
    EXPECT_TRUE(answered || recorded)
        << "a request read before the end of the peer's sending was neither answered nor "
           "refused; the connection "
        << (peer.Ended() ? "ended" : "stayed");
    peer.Close();
    // The victim's call returns once the peer's connection ended.
    EXPECT_EQ(change.WaitFor(1, Seconds(30)), 1) << "the victim's call did not return";
    Sample();
  }
}

TEST_P(HostilePeers, CostBoundedAndOthersServed) {
  const HostilePeer& row = GetParam();
  (this->*row.attack)();
  Sample();
  EXPECT_EQ(victim_.Query("pid"), service_->pid())
      << "the service ended; " << service_->child().log();
  if (row.peakRssMiB > 0) {
    EXPECT_LE(peak_.rssKb - before_.rssKb, row.peakRssMiB * kKiBPerMiB)
        << "before " << before_.rssKb << " KiB, at most " << peak_.rssKb << " KiB";
  }
  if (row.peakThreads > 0) {
    EXPECT_LE(peak_.threads - before_.threads, row.peakThreads)
        << "before " << before_.threads << ", at most " << peak_.threads;
  }
  VictimServed();
  if (HasFailure()) {
    // The row failed already; what the service kept is read without the long waits for it to
    // settle, which would only run out.
    const Resources kept =
        WaitForServiceResources(before_.threads + kOwnPoolGrowth, before_.fds, Seconds(10));
    EXPECT_LE(kept.threads, before_.threads + kOwnPoolGrowth) << "threads kept";
    EXPECT_EQ(kept.fds, before_.fds) << "descriptors kept";
    if (row.afterRssMiB > 0) {
      EXPECT_LE(kept.rssKb - before_.rssKb, row.afterRssMiB * kKiBPerMiB)
          << "before " << before_.rssKb << " KiB, after " << kept.rssKb << " KiB";
    }
    return;
  }
  victim_.Settle(live_, threads_);
  const Resources after = SettledResources(service_->pid(), before_);
  EXPECT_EQ(after.fds, before_.fds);
  if (row.afterRssMiB > 0) {
    EXPECT_LE(after.rssKb - before_.rssKb, row.afterRssMiB * kKiBPerMiB)
        << "before " << before_.rssKb << " KiB, after " << after.rssKb << " KiB";
  }
  auto client = Client({"load", "h", "2", "20"});
  EXPECT_EQ(Words(client->WaitFor("ok ")).size(), 3u) << client->log();
  EXPECT_EQ(client->Wait(), 0);
  if (!HasFailure()) Totals().Refused(row.kind);
}

// Memory bounds are tens of MiB over what the service held before, or where a row sets
// SENDRA_MAX_MESSAGE a few times that limit for each peer (what one peer makes the service hold
// stays within about twice the limit, plus a frame being read); a chain of nested requests may
// use every thread of its connection (32) and those of the victim's. Each row: test name, kind,
// the service's settings, the attack, bounds of memory (MiB) and threads, address limit, memory
// left afterwards (MiB).
// What a service may keep once large messages have gone: the runtime's 4 freed buffers kept for
// reuse (32 MiB), the C library's cache of the stacks of threads that ended (40 MiB), and room.
constexpr long kKeptAfterLargeMiB = 32 + 40 + 24;
// clang-format off
const HostilePeer kHostilePeers[] = {
    {"NestedCallbacks", "requests nested in callbacks without end",
     {}, &HostilePeers::NestedCallbacks, 32, 32 + 2 * kOwnPoolGrowth, false, 0},
    {"BareHeaders", "headers of the largest body with no body",
     {"SENDRA_FRAME_TIMEOUT_MS=1000"}, &HostilePeers::BareHeaders, 32, 0, false, 0},
    {"BodyStops", "frame body that stops arriving",
     {"SENDRA_FRAME_TIMEOUT_MS=1000"}, &HostilePeers::BodyStops, 32, 0, false, 0},
    {"HeaderStops", "frame header that stops arriving",
     {"SENDRA_FRAME_TIMEOUT_MS=1000"}, &HostilePeers::HeaderStops, 0, 0, false, 0},
    {"NeverReads", "peer that never reads its small replies",
     {}, &HostilePeers::NeverReads, 32, 0, false, 0},
    {"NeverReadsPastTheTimeout", "peer that reads nothing past the call timeout",
     {"SENDRA_CALL_TIMEOUT_MS=1000"}, &HostilePeers::NeverReadsPastTheTimeout, 32, 0, false, 0},
    {"ListenersLeave", "listeners of clients that left without unsubscribing",
     {}, &HostilePeers::ListenersLeave, 0, 0, false, 0},
    {"BodiesBeyondTheAddressSpace", "frame bodies beyond the service's address space",
     {"RELIABILITY_LIMIT_AS_MB=1024", "SENDRA_FRAME_TIMEOUT_MS=0"},
     &HostilePeers::BodiesBeyondTheAddressSpace, 0, 0, true, 0},
    {"RequestsBeyondTheAddressSpace", "requests whose handling exceeds the address space",
     {"RELIABILITY_LIMIT_AS_MB=1024"}, &HostilePeers::RequestsBeyondTheAddressSpace, 0, 0, true, 0},
    {"DeepChainOnOneThread", "chain of callbacks 256 levels deep on one thread",
     {}, &HostilePeers::DeepChainOnOneThread, 32, 32 + 2 * kOwnPoolGrowth, false, 0},
    {"DeepChainsOnFiveThreads", "chains of callbacks 64 levels deep on five threads at once",
     {}, &HostilePeers::DeepChainsOnFiveThreads, 32, 32 + 2 * kOwnPoolGrowth, false, 0},
    {"CallbacksNeverAnswered", "peer that never answers the callbacks of its requests",
     {}, &HostilePeers::CallbacksNeverAnswered, 32, 32 + 2 * kOwnPoolGrowth, false, 0},
    // 4 peers x (3 x 16 MiB that the runtime may hold, and the implementation's own 8 MiB texts
    // of the requests it runs at once, a few more on a loaded machine), and some room. The texts
    // are the implementation's own allocations, which the C library would keep in its arenas
    // after they are freed; mapped on their own, they leave what the runtime kept to be measured.
    {"LargeRepliesToDeafPeers", "large replies to peers that read none",
     {"SENDRA_MAX_MESSAGE=16777216", "GLIBC_TUNABLES=glibc.malloc.mmap_threshold=1048576"},
     &HostilePeers::LargeRepliesToDeafPeers, 4 * (3 * 16 + 2 * 8) + 64, 0, false,
     kKeptAfterLargeMiB},
    // 2 peers x 3 x 16 MiB, and some room.
    {"PaddedRequestsBehindDeafListeners", "padded requests waiting on listeners that read nothing",
     {"SENDRA_MAX_MESSAGE=16777216"}, &HostilePeers::PaddedRequestsBehindDeafListeners,
     2 * 3 * 16 + 32, 0, false, kKeptAfterLargeMiB},
    {"RestoresBehindADeafListener", "calls that wait on a listener which reads nothing",
     {"SENDRA_CLIENT_TIMEOUT_MS=1000"}, &HostilePeers::RestoresBehindADeafListener,
     3 * 64 + 32, 0, false, 0},
    {"ReleaseNeverAnswered", "release of a listener that is never answered",
     {"SENDRA_CLIENT_TIMEOUT_MS=1000"}, &HostilePeers::ReleaseNeverAnswered, 32, 0, false, 0},
    {"RequestInsideACallback", "request sent from inside a callback of another client's call",
     {}, &HostilePeers::RequestInsideACallback, 32, 32 + 2 * kOwnPoolGrowth, false, 0},
    {"SlowSteadyReaders", "readers slower than the call timeout but steady",
     {"SENDRA_CALL_TIMEOUT_MS=1000"}, &HostilePeers::SlowSteadyReaders, 0, 0, false, 0},
    // 100 peers x 3 x 1 MiB, and some room, and the threads' own memory; threads: the README's
    // formula for 100 connections, and the victim's.
    {"ManyDeafPeers", "100 peers that read none of their replies",
     {"SENDRA_MAX_MESSAGE=1048576"}, &HostilePeers::ManyDeafPeers,
     100 * 3 + 32 + kThreadMiB * ThreadsFor(100), ThreadsFor(100) + 2 * kOwnPoolGrowth, false, 0},
    {"RequestsToAnUnknownObject", "records of requests to an object never given",
     {}, &HostilePeers::RequestsToAnUnknownObject, 0, 0, false, 0},
    // Threads: the README's formula for 201 connections, and the victim's.
    {"ManyConnectionsAfterBursts", "200 connections after bursts, then a burst of 32",
     {}, &HostilePeers::ManyConnectionsAfterBursts, 0, ThreadsFor(201) + 2 * kOwnPoolGrowth,
     false, 0},
    {"EchoBesideBusyConnections", "a call beside connections whose first threads are busy",
     {"SENDRA_MAX_THREADS=4"}, &HostilePeers::EchoBesideBusyConnections, 32, 0, false, 0},
    // 2 x 4 MiB of large requests, the 32 MiB of freed buffers that the runtime keeps, and room:
    // the read buffer, a request and a reply of less than 64 KiB for each of the 64 requests
    // served or handed over (8 MiB), the writer's two batches (4 MiB), the stacks of the 32 pool
    // threads as far as they are used (4 MiB), and the C library's own (8 MiB).
    {"LargeRestoresNeverAnswered", "restores of 4 MiB paths whose callbacks are never answered",
     {"SENDRA_MAX_MESSAGE=4194304", "SENDRA_CLIENT_TIMEOUT_MS=0",
      "GLIBC_TUNABLES=glibc.malloc.mmap_threshold=1048576"},
     &HostilePeers::LargeRestoresNeverAnswered, 2 * 4 + 32 + 24, 32 + 2 * kOwnPoolGrowth, false,
     kKeptAfterLargeMiB},
    {"HalfCloseInsideACallback", "end of sending inside a callback, a request unanswered",
     {"SENDRA_CLIENT_TIMEOUT_MS=1000"}, &HostilePeers::HalfCloseInsideACallback, 32, 0, false, 0},
};
// clang-format on

INSTANTIATE_TEST_SUITE_P(Rows, HostilePeers, ::testing::ValuesIn(kHostilePeers),
                         [](const ::testing::TestParamInfo<HostilePeer>& info) {
                           return std::string(info.param.name);
                         });

// A connection whose threads cannot start (the processes of the service's user are at their
// limit) is closed, or served once threads are free; none is greeted and then left waiting.
TEST(HostileThreads, ConnectionWithoutThreadsClosedOrServedLater) {
  if (::geteuid() != 0) {
    GTEST_SKIP() << "needs root to run the service as a user of its own, whose processes a "
                    "limit can bound; not run as uid "
                 << ::geteuid();
  }
  ThrowawayUser user(LogPath("useradd"), "t");
  if (user.uid() == 0) GTEST_SKIP() << "no free user id for a throw-away user";
  ASSERT_EQ(::chmod(Root()->path().c_str(), 0711), 0);
  const std::string dir = Root()->path() + "/threads";
  ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
  ASSERT_EQ(::chown(dir.c_str(), user.uid(), user.gid()), 0);
  // The service admits the driver's group, which its user joins for that.
  const Credentials as{user.uid(), user.gid(), {user.gid(), 0}};
  Service service(
      {"SENDRA_RUNTIME_DIR=" + dir, "SENDRA_ALLOW_GROUP=0", "RELIABILITY_SPARE_THREADS=2"}, &as);
  ASSERT_TRUE(service.Up());
  const Resources before = ResourcesOf(service.pid());

  constexpr int kPeers = 8;
  enum State { kWaiting, kServed, kClosed };
  std::vector<std::unique_ptr<RawPeer>> peers;
  std::vector<State> states(kPeers, kWaiting);
  const RequestBody bootstrap(0, kBootstrapId);
  for (int i = 0; i < kPeers; ++i) {
    peers.push_back(std::make_unique<RawPeer>());
    ASSERT_TRUE(peers.back()->Connect(SocketPath(dir)));
    // Sent before the greeting is read: a connection not served holds it unread.
    peers.back()->Request(bootstrap);
  }
  // A peer that is served lets its threads go, for those that wait to be served later.
  const auto deadline = std::chrono::steady_clock::now() + kLimit;
  int waiting = kPeers;
  while (waiting > 0 && std::chrono::steady_clock::now() < deadline) {
    for (int i = 0; i < kPeers; ++i) {
      if (states[i] != kWaiting) continue;
      Frame frame;
      if (peers[i]->Read(frame, Seconds(1))) {
        if (frame.kind != kReply) continue;
        states[i] = kServed;
        peers[i]->Close();
      } else if (peers[i]->Ended()) {
        states[i] = kClosed;
      } else {
        continue;
      }
      --waiting;
    }
  }
  EXPECT_EQ(waiting, 0) << "connections were left neither served nor closed";
  const long closed = std::count(states.begin(), states.end(), kClosed);
  std::printf("note: of %d connections beyond the service's threads, %ld closed, %ld served\n",
              kPeers, closed, kPeers - waiting - closed);
  EXPECT_NE(service.Log().find("thread"), std::string::npos)
      << "no thread failed to start: the limit tested nothing";
  peers.clear();

  // Once the threads of the peers are gone, a new one is served.
  Resources now = ResourcesOf(service.pid());
  while ((now.threads > before.threads || now.fds > before.fds) &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    now = ResourcesOf(service.pid());
  }
  EXPECT_LE(now.threads, before.threads);
  EXPECT_LE(now.fds, before.fds);
  RawPeer later;
  ASSERT_TRUE(later.Connect(SocketPath(dir)));
  EXPECT_TRUE(later.ReadHello());
  Frame answer;
  EXPECT_TRUE(later.Call(bootstrap, answer));
  later.Close();
  EXPECT_EQ(service.Stop(), 0);
  if (!HasFailure()) Totals().Refused("connection whose threads cannot start");
}

// ---- hostile services: what one costs a client is bounded too -----------------------------------

// The objects that a fake service hands out, by fixed ids.
constexpr int kFakeRoot = 1;
constexpr int kFakeConfiguration = 2;
constexpr int kFakeDefaults = 3;
constexpr int kFakeData = 4;

// The service's side of a connection, spoken by the test: it answers what the client's modes
// call as the service would, and calls the client's listeners as the test wants.
class FakeService {
 public:
  explicit FakeService(RawPeer& peer) : peer_(peer) {}
  bool Greet() {
    const std::string checksum = kProtocolChecksum;
    return peer_.Write(FrameBytes(kHello, 0, {checksum.begin(), checksum.end()}));
  }
  // Answers one frame of the client; false for one it does not know or cannot answer.
  bool Answer(const Frame& frame) {
    if (frame.kind == kReply || frame.kind == kNoReply) {
      // The end of a callback ends the call that it was made inside.
      auto found = callOf_.find(frame.callId);
      if (found == callOf_.end()) return false;
      const std::uint32_t call = found->second;
      callOf_.erase(found);
      return peer_.Write(FrameBytes(kReply, call, {}));
    }
    if (frame.kind != kRequest) return false;
    const int method = frame.IntAt(5);
    RequestBody reply;
    if (frame.IntAt(0) == 0 && method == kBootstrapId) {
      // The version the library speaks; another would only add a record in the client.
      reply.PutInt(kFakeRoot).PutString("12.0.0");
    } else if (method == kIServer_openConfiguration) {
      reply.PutInt(kFakeConfiguration);
    } else if (method == kIConfiguration_getColorDefaults) {
      reply.PutInt(kFakeDefaults);
    } else if (method == kIConfiguration_getConversionData) {
      reply.PutInt(kFakeData);
    } else if (method == kIColorDefaults_subscribe) {
      listener_ = frame.IntAt(9);
    } else if (method == kIConversionData_getIlsConversionData) {
      reply.PutString(data);
    } else if (method == kIConversionData_setIlsConversionData) {
      listener_ = ListenerOfSet(frame);
      if (listener_ < 0) return false;
      RequestBody callback(listener_, kIConversionDataListener_conversionCompleted);
      callback.PutBool(true).PutBytes(std::vector<unsigned char>(padding, 'c'));
      const std::uint32_t callId = nextCallId_++;
      callOf_[callId] = frame.callId;
      return peer_.Write(FrameBytes(kRequest, callId, callback.bytes()));
    } else if (method != kIServer_release && method != kIConfiguration_release &&
               method != kIColorDefaults_release && method != kIConversionData_release) {
      return false;
    }
    return frame.callId == 0 || peer_.Write(FrameBytes(kReply, frame.callId, reply.bytes()));
  }
  int listener() const { return listener_; }
  // The listener of a request of setIlsConversionData: after the name and the data; -1 where
  // they do not fit.
  static int ListenerOfSet(const Frame& frame) {
    std::size_t at = 9;
    for (int text = 0; text < 2; ++text) {
      const std::int32_t size = frame.IntAt(at);
      if (size < 0) return -1;
      at += 4 + static_cast<std::size_t>(size);
    }
    return frame.IntAt(at);
  }

  std::uint32_t padding = 0;  // bytes after the arguments of each callback
  std::string data;           // what getIlsConversionData answers

 private:
  RawPeer& peer_;
  int listener_ = 0;
  std::uint32_t nextCallId_ = 1;
  std::map<std::uint32_t, std::uint32_t> callOf_;  // a callback's call id: the call it is inside
};

class HostileServices;

// One way a service harms its client. Every row ends with the same checks: the client's memory
// stayed within the row's bound at its most, and once the service is gone the client ends
// normally, neither killed nor hung.
struct HostileService {
  const char* name;
  const char* kind;                   // as the figures count it
  std::vector<std::string> settings;  // the client's
  std::vector<std::string> mode;      // the client's mode and its arguments
  void (HostileServices::*attack)();
  long peakRssMiB;  // growth of the client's memory at its most; 0: not bounded
};

std::ostream& operator<<(std::ostream& out, const HostileService& service) {
  return out << service.kind;
}

class HostileServices : public ::testing::TestWithParam<HostileService> {
 public:
  void BootstrapNeverAnswered();
  void LargeGreeting();
  void AnotherDefinition();
  void ZerosForAChecksum();
  void NoChecksum();
  void RequestTooLargeForTheClient();
  void PaddedCallbacksNestedDeep();
  void FloodOfLargeCallbacks();
  void RequestsToAnUnknownObject();
  void ReplyBehindUnreadCallbacks();

 protected:
  // The fake service listens in a runtime dir of its own; the client waits at its gate until
  // what it holds before the attack is known.
  void SetUp() override {
    static std::atomic<int> next{0};
    const std::string dir = Root()->path() + "/fake" + std::to_string(next++);
    ASSERT_TRUE(listener_.Listen(SocketPath(dir)));
    std::vector<std::string> env = GetParam().settings;
    env.push_back("SENDRA_RUNTIME_DIR=" + dir);
    env.push_back("RELIABILITY_GATE=1");
    client_ = Client(GetParam().mode, nullptr, ServiceEnvironment(env));
    ASSERT_TRUE(client_);
    const std::string gate = client_->WaitFor("gate ");
    ASSERT_FALSE(gate.empty()) << client_->log();
    pid_ = std::atoi(gate.c_str() + 5);
    before_ = ResourcesOf(pid_);
    ASSERT_TRUE(client_->WriteLine("go"));
    ASSERT_TRUE(listener_.Accept(peer_)) << "the client did not connect";
  }
  // Answers the client until it says a line that starts with prefix; that line, or "".
  std::string Serve(const std::string& prefix) {
    const auto deadline = std::chrono::steady_clock::now() + kLimit;
    std::string line;
    while (std::chrono::steady_clock::now() < deadline) {
      while (client_->ReadLine(line, Seconds(0))) {
        if (line.compare(0, prefix.size(), prefix) == 0) return line;
      }
      Frame frame;
      if (peer_.Read(frame, Seconds(1))) {
        service_.Answer(frame);
      } else if (peer_.Ended()) {
        return client_->WaitFor(prefix, Seconds(10));
      }
    }
    return std::string();
  }

  // The client's account of its failed connect: the reason and the message after it.
  std::string Reason() { return client_->WaitFor("reason ", Seconds(30)); }
  // A greeting with another checksum than the client's library was made with: the client sends
  // nothing and says that the definitions differ, naming both checksums.
  void GreetWith(const std::string& checksum, const std::string& shown) {
    ASSERT_TRUE(peer_.Write(FrameBytes(kHello, 0, {checksum.begin(), checksum.end()})));
    std::string line;
    client_->ReadLine(line, Seconds(30));
    EXPECT_EQ(line, "refused");
    const std::string reason = Reason();
    EXPECT_EQ(reason.rfind("reason DefinitionDiffers: not connecting to the service at ", 0), 0u)
        << reason;
    for (const std::string& text : {std::string("the interface definitions differ"), shown,
                                    "\"" + std::string(kProtocolChecksum) + "\""})
      EXPECT_NE(reason.find(text), std::string::npos) << reason;
    Frame frame;
    EXPECT_FALSE(peer_.Read(frame, Seconds(10)))
        << "the client sent a frame of kind " << int(frame.kind);
    EXPECT_TRUE(peer_.Ended());
  }

  std::unique_ptr<Child> client_;
  pid_t pid_ = 0;
  Resources before_;
  RawService listener_;
  RawPeer peer_;
  FakeService service_{peer_};
};

// A service that greets and never answers the bootstrap request: Connect() gives up within
// twice SENDRA_CONNECT_TIMEOUT_MS (1000 in this row), connect, greeting and bootstrap in all.
void HostileServices::BootstrapNeverAnswered() {
  ASSERT_TRUE(service_.Greet());
  Frame request;
  ASSERT_TRUE(peer_.Read(request));
  EXPECT_EQ(request.IntAt(5), kBootstrapId);
  std::string line;
  client_->ReadLine(line, Seconds(30));
  EXPECT_EQ(line, "refused") << "Connect() waits for good for the bootstrap reply";
  const std::string reason = Reason();
  EXPECT_EQ(reason.rfind("reason NoAnswer: the service at ", 0), 0u) << reason;
  EXPECT_NE(reason.find("did not answer the connection request"), std::string::npos) << reason;
}

// A greeting of 64 MiB, the largest frame by default: one longer than 4 KiB ends the
// connection, and the client does not take it in.
void HostileServices::LargeGreeting() {
  constexpr std::uint32_t kSize = 64u << 20;
  std::vector<unsigned char> greeting = FrameBytes(kHello, 0, {}, kSize);
  greeting.resize(greeting.size() + kSize, 'g');
  std::thread writer([&] { peer_.Write(greeting, Seconds(30)); });
  std::string line;
  client_->ReadLine(line, Seconds(30));
  writer.join();
  EXPECT_EQ(line, "refused") << "the client took a greeting of 64 MiB";
  const std::string reason = Reason();
  EXPECT_EQ(reason.rfind("reason BadGreeting: ", 0), 0u) << reason;
  EXPECT_NE(reason.find("announces 67108864 bytes"), std::string::npos) << reason;
}

// A service of another revision of the interface definition, and a man in the middle that puts
// zeros or nothing in the place of the checksum.
void HostileServices::AnotherDefinition() {
  GreetWith("0123456789ABCDEF0123456789ABCDEF", "\"0123456789ABCDEF0123456789ABCDEF\"");
}
void HostileServices::ZerosForAChecksum() {
  GreetWith(std::string(32, '0'), "\"" + std::string(32, '0') + "\"");
}
void HostileServices::NoChecksum() { GreetWith("", "checksum is empty"); }

// Not a hostile service but a client whose SENDRA_MAX_MESSAGE (4 in this row) is too small for
// its connection request: it sends nothing, and says so, not that the service did not answer.
void HostileServices::RequestTooLargeForTheClient() {
  ASSERT_TRUE(service_.Greet());
  std::string line;
  client_->ReadLine(line, Seconds(30));
  EXPECT_EQ(line, "refused");
  const std::string reason = Reason();
  EXPECT_EQ(reason.rfind("reason Other: this program did not send the connection request", 0), 0u)
      << reason;
  const std::string why = client_->WaitFor("why ", Seconds(30));
  EXPECT_EQ(why.find("answer"), std::string::npos) << why;
  Frame frame;
  EXPECT_FALSE(peer_.Read(frame, Seconds(10))) << "the client sent a frame";
}

// Callbacks padded to 4 MiB, each inside the call that the one before it made, 64 levels deep:
// a body goes once it is decoded, and what the client holds stays within about twice
// SENDRA_MAX_MESSAGE (16 MiB in this row).
void HostileServices::PaddedCallbacksNestedDeep() {
  ASSERT_TRUE(service_.Greet());
  service_.padding = 4u << 20;
  service_.data = "63";  // what the deepest level stored, as the client checks
  const std::vector<std::string> words = Words(Serve("nested "));
  ASSERT_EQ(words.size(), 4u) << "the chain neither ended nor failed";
  std::printf("note: a chain of padded callbacks: %s callbacks, %s errors\n", words[1].c_str(),
              words[3].c_str());
}

// 64 callbacks of 4 MiB to a subscribed listener at once, their answers read only afterwards:
// what the client holds stays within about twice SENDRA_MAX_MESSAGE (16 MiB in this row).
void HostileServices::FloodOfLargeCallbacks() {
  constexpr int kCallbacks = 64;
  constexpr std::uint32_t kFirst = 1000;
  ASSERT_TRUE(service_.Greet());
  ASSERT_EQ(Serve("subscribed"), "subscribed");
  ASSERT_GT(service_.listener(), 0);
  RequestBody callback(service_.listener(), kIColorDefaultsListener_notifyColorDefaultsChanged);
  callback.PutBytes(std::vector<unsigned char>(4u << 20, 'f'));
  for (int i = 0; i < kCallbacks; ++i) {
    if (!peer_.Write(FrameBytes(kRequest, kFirst + i, callback.bytes()), Seconds(30))) break;
  }
  int answered = 0;
  Frame frame;
  while (answered < kCallbacks && peer_.Read(frame, Seconds(30))) {
    answered += frame.kind != kRequest && frame.callId >= kFirst;
  }
  EXPECT_EQ(answered, kCallbacks) << "callbacks neither answered nor refused";
}

// 100,000 requests to an object the client never gave: its records (stderr, with the default
// sink) stay within about twice what the service sent.
void HostileServices::RequestsToAnUnknownObject() {
  constexpr int kRequests = 100000;
  ASSERT_TRUE(service_.Greet());
  ASSERT_EQ(Serve("subscribed"), "subscribed");
  const long logBefore = FileSize(client_->log());
  int refused = 0;
  const long sent = RequestsToObjectNeverGiven(peer_, kRequests, refused);
  EXPECT_EQ(refused, kRequests);
  const long written = FileSize(client_->log()) - logBefore;
  std::printf(
      "note: %ld bytes of requests to an unknown object, %ld bytes of the client's records\n", sent,
      written);
  EXPECT_LE(written, 2 * sent + 4096) << "the client's records multiply what a service sends";
}

// Inside the client's call the service sends 40,000 callbacks and reads none of their answers,
// so that the client's socket fills with them and its writes wait, and then sends the call's
// reply: the client reads on while it cannot write, and its call returns with the reply.
void HostileServices::ReplyBehindUnreadCallbacks() {
  constexpr int kCallbacks = 40000;
  ASSERT_TRUE(service_.Greet());
  Frame call;
  bool called = false;
  while (!called && peer_.Read(call)) {
    called = call.kind == kRequest && call.IntAt(5) == kIConversionData_setIlsConversionData;
    if (!called) service_.Answer(call);
  }
  ASSERT_TRUE(called) << "the client did not make its call";
  const int listener = FakeService::ListenerOfSet(call);
  ASSERT_GT(listener, 0);
  const RequestBody callback =
      RequestBody(listener, kIConversionDataListener_conversionCompleted).PutBool(true);
  std::vector<unsigned char> bytes;
  for (int i = 0; i < kCallbacks; ++i) {
    const std::vector<unsigned char> frame = FrameBytes(kRequest, 1 + i, callback.bytes());
    bytes.insert(bytes.end(), frame.begin(), frame.end());
  }
  const std::vector<unsigned char> reply = FrameBytes(kReply, call.callId, {});
  bytes.insert(bytes.end(), reply.begin(), reply.end());
  std::thread writer([&] { peer_.Write(bytes, Seconds(20)); });
  // callbacks run, still connected
  EXPECT_EQ(client_->WaitFor("returned ", Seconds(20)),
            "returned " + std::to_string(kCallbacks) + " 1")
      << "the client's call did not return with its reply, which the service had sent";
  writer.join();
  int answered = 0;
  Frame frame;
  while (answered < kCallbacks && peer_.Read(frame, Seconds(10))) {
    answered += frame.kind == kReply && frame.callId >= 1 && frame.callId <= kCallbacks;
  }
  EXPECT_EQ(answered, kCallbacks) << "callbacks not answered";
}

TEST_P(HostileServices, ClientCostBounded) {
  const HostileService& row = GetParam();
  (this->*row.attack)();
  const Resources at = ResourcesOf(pid_);
  if (row.peakRssMiB > 0) {
    EXPECT_LE(at.hwmKb - before_.rssKb, row.peakRssMiB * kKiBPerMiB)
        << "before " << before_.rssKb << " KiB, at most " << at.hwmKb << " KiB";
  }
  // The service goes; the client's calls end and it ends as it should.
  peer_.Close();
  listener_.Close();
  client_->CloseStdin();
  const int status = client_->Wait();
  EXPECT_TRUE(status == 0 || status == 1)
      << "the client ended with " << status << "; " << client_->log();
  if (!HasFailure()) Totals().Refused(row.kind);
}

// Each row: test name, kind, the client's settings, its mode, the attack, the bound of its
// memory (MiB): where a row sets SENDRA_MAX_MESSAGE, three times the limit and some room.
// clang-format off
const HostileService kHostileServices[] = {
    {"BootstrapNeverAnswered", "service that never answers the bootstrap request",
     {"SENDRA_CONNECT_TIMEOUT_MS=1000"}, {"probe"}, &HostileServices::BootstrapNeverAnswered, 0},
    {"LargeGreeting", "greeting of 64 MiB",
     {}, {"probe"}, &HostileServices::LargeGreeting, 16},
    {"AnotherDefinition", "service of another interface definition",
     {}, {"probe"}, &HostileServices::AnotherDefinition, 0},
    {"ZerosForAChecksum", "greeting with zeros for a checksum",
     {}, {"probe"}, &HostileServices::ZerosForAChecksum, 0},
    {"NoChecksum", "greeting without a checksum",
     {}, {"probe"}, &HostileServices::NoChecksum, 0},
    {"RequestTooLargeForTheClient", "client whose connection request exceeds its limit",
     {"SENDRA_MAX_MESSAGE=4"}, {"probe"}, &HostileServices::RequestTooLargeForTheClient, 0},
    {"PaddedCallbacksNestedDeep", "callbacks padded to 4 MiB nested 64 deep",
     {"SENDRA_MAX_MESSAGE=16777216"}, {"nest", "64", "1"},
     &HostileServices::PaddedCallbacksNestedDeep, 3 * 16 + 16},
    {"FloodOfLargeCallbacks", "64 callbacks of 4 MiB at once",
     {"SENDRA_MAX_MESSAGE=16777216"}, {"listen"}, &HostileServices::FloodOfLargeCallbacks,
     3 * 16 + 16},
    {"RequestsToAnUnknownObject", "records of requests to a client's object never given",
     {"RELIABILITY_DEFAULT_SINK=1"}, {"listen"}, &HostileServices::RequestsToAnUnknownObject, 0},
    {"ReplyBehindUnreadCallbacks", "reply sent behind callbacks whose answers it does not read",
     {}, {"storm"}, &HostileServices::ReplyBehindUnreadCallbacks, 32},
};
// clang-format on

INSTANTIATE_TEST_SUITE_P(Rows, HostileServices, ::testing::ValuesIn(kHostileServices),
                         [](const ::testing::TestParamInfo<HostileService>& info) {
                           return std::string(info.param.name);
                         });

// ---- the demo service's log --------------------------------------------------------------------

// The demo service logs what its clients do, with the names and paths they chose; it shows a few
// hundred bytes of each, so that a client that sends long texts cannot fill its log.
TEST(DemoService, LogsAFewHundredBytesOfEachTextOfAClient) {
  if (std::string(RELIABILITY_DEMO_SERVICE).empty()) GTEST_SKIP() << "the demo is not built";
  const std::string dir = Root()->path() + "/demo-log";
  const std::string log = LogPath("demo-service");
  auto service = Child::Spawn({RELIABILITY_DEMO_SERVICE}, {"SENDRA_RUNTIME_DIR=" + dir}, log);
  ASSERT_TRUE(service);
  std::string line;
  ASSERT_TRUE(service->ReadLine(line));
  ASSERT_EQ(line, "ready");
  const std::string big(1u << 20, 'n');
  constexpr int kCalls = 20;
  {
    const char* old = std::getenv("SENDRA_RUNTIME_DIR");
    const std::string before = old != nullptr ? old : "";
    ::setenv("SENDRA_RUNTIME_DIR", dir.c_str(), 1);
    std::shared_ptr<IServer> server = IServer::Connect();
    if (old != nullptr) {
      ::setenv("SENDRA_RUNTIME_DIR", before.c_str(), 1);
    } else {
      ::unsetenv("SENDRA_RUNTIME_DIR");
    }
    ASSERT_TRUE(server);
    for (int i = 0; i < kCalls; ++i) EXPECT_TRUE(server->openConfiguration(big, false, false));
    server->createBackup(big, nullptr);
    if (std::shared_ptr<ISettings> settings = server->getSettingsServer("printer")) {
      settings->setSetting({SettingItem(big, big)});
    }
    std::shared_ptr<IConfiguration> configuration = server->openConfiguration("demo", false, false);
    ASSERT_TRUE(configuration);
    std::shared_ptr<ICMSets> cmSets = configuration->getCMSets();
    ASSERT_TRUE(cmSets);
    const NameList names = cmSets->getNames();
    ASSERT_FALSE(names.empty());
    EXPECT_TRUE(cmSets->copy(names.front(), big));
    EXPECT_TRUE(cmSets->rename(big, big + "2"));
    EXPECT_TRUE(cmSets->remove(big + "2"));
  }
  service->Kill(SIGTERM);
  EXPECT_EQ(service->Wait(), 0);
  std::ifstream in(log);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const std::string shown = std::string(200, 'n') + "... (1048576 bytes)";
  EXPECT_NE(text.find("configuration '" + shown + "' opened"), std::string::npos);
  EXPECT_NE(text.find("CM set '" + shown + "' renamed to '" + std::string(200, 'n') +
                      "... (1048577 bytes)'"),
            std::string::npos);
  std::istringstream lines(text);
  int cut = 0;
  for (std::string each; std::getline(lines, each);) {
    EXPECT_LE(each.size(), 1000u) << each.substr(0, 300);
    cut += each.find("... (104857") != std::string::npos;
  }
  EXPECT_GE(cut, kCalls + 4);
}

class FiguresEnvironment : public ::testing::Environment {
 public:
  void TearDown() override {
    const std::string line = Totals().Line();
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
    if (const char* path = std::getenv("RELIABILITY_FIGURES")) {
      std::ofstream(path) << line << "\n";
    }
  }
};

}  // namespace
}  // namespace reliability

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  ::testing::InitGoogleTest(&argc, argv);
  reliability::Root() = std::make_unique<reliability::TempDir>("tincta-reliability-");
  ::setenv("SENDRA_RUNTIME_DIR", reliability::RuntimeDir().c_str(), 1);
  tovi::SetRecordSink([](const tovi::Record& record) {
    auto& records = reliability::DriverRecords();
    std::lock_guard<std::mutex> lock(records.mutex);
    records.records.push_back(record);
  });
  ::testing::AddGlobalTestEnvironment(new reliability::FiguresEnvironment);
  int result = RUN_ALL_TESTS();
  tovi::SetRecordSink({});
  // RELIABILITY_KEEP=1 keeps the logs of the service and the clients.
  if (std::getenv("RELIABILITY_KEEP") != nullptr) {
    std::printf("logs kept in %s\n", reliability::Root().release()->path().c_str());
  } else {
    reliability::Root().reset();
  }
  return result;
}
