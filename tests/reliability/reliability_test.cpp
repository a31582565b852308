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
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <future>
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

// A memory margin for "the same after as before": allocators keep some of what was freed.
long RssMarginKb(long beforeKb) { return 4096 + beforeKb / 10; }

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

constexpr long kKiBPerMiB = 1024;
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

  Resources before_;
  Resources peak_;
};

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
  victim_.Settle(live_, threads_);
  const Resources after = SettledResources(service_->pid(), before_);
  EXPECT_EQ(after.fds, before_.fds);
  auto client = Client({"load", "h", "2", "20"});
  EXPECT_EQ(Words(client->WaitFor("ok ")).size(), 3u) << client->log();
  EXPECT_EQ(client->Wait(), 0);
  if (!HasFailure()) Totals().Refused(row.kind);
}

// Memory bounds are tens of MiB over what the service held before; a chain of nested requests
// may use every thread of its connection (32) and those of the victim's. Each row: test name,
// kind, the service's settings, the attack, bounds of memory (MiB) and threads, address limit.
// clang-format off
const HostilePeer kHostilePeers[] = {
    {"NestedCallbacks", "requests nested in callbacks without end",
     {}, &HostilePeers::NestedCallbacks, 32, 32 + 2 * kOwnPoolGrowth, false},
    {"BareHeaders", "headers of the largest body with no body",
     {"SENDRA_FRAME_TIMEOUT_MS=1000"}, &HostilePeers::BareHeaders, 32, 0, false},
    {"BodyStops", "frame body that stops arriving",
     {"SENDRA_FRAME_TIMEOUT_MS=1000"}, &HostilePeers::BodyStops, 32, 0, false},
    {"HeaderStops", "frame header that stops arriving",
     {"SENDRA_FRAME_TIMEOUT_MS=1000"}, &HostilePeers::HeaderStops, 0, 0, false},
    {"NeverReads", "peer that never reads its small replies",
     {}, &HostilePeers::NeverReads, 32, 0, false},
    {"NeverReadsPastTheTimeout", "peer that reads nothing past the call timeout",
     {"SENDRA_CALL_TIMEOUT_MS=1000"}, &HostilePeers::NeverReadsPastTheTimeout, 32, 0, false},
    {"ListenersLeave", "listeners of clients that left without unsubscribing",
     {}, &HostilePeers::ListenersLeave, 0, 0, false},
    {"BodiesBeyondTheAddressSpace", "frame bodies beyond the service's address space",
     {"RELIABILITY_LIMIT_AS_MB=1024", "SENDRA_FRAME_TIMEOUT_MS=0"},
     &HostilePeers::BodiesBeyondTheAddressSpace, 0, 0, true},
    {"RequestsBeyondTheAddressSpace", "requests whose handling exceeds the address space",
     {"RELIABILITY_LIMIT_AS_MB=1024"}, &HostilePeers::RequestsBeyondTheAddressSpace, 0, 0, true},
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
