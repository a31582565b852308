// The whole system under faults, load, long use and hostile peers: a real service process, real
// client processes, raw frames on the service's socket. Prints one line of figures at the end.
#include <grp.h>
#include <pwd.h>
#include <sched.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <future>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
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
  explicit Service(std::vector<std::string> env = {}) {
    child_ =
        Child::Spawn({RELIABILITY_SERVICE}, ServiceEnvironment(std::move(env)), LogPath("service"));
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
