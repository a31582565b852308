// Whom a client talks to: a runtime dir that another user made or opened, an impostor listening
// in it, a service of another user admitted through a group, a service that cannot listen, and a
// listen queue that never moves. Clients and services run as throw-away users where that needs
// root.
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "harness.h"

namespace reliability {
namespace {

// The test's own files; other users may pass through it to the dirs made for them below.
class Scratch : public TempDir {
 public:
  static const Scratch& Dir() {
    static Scratch dir;
    return dir;
  }

 private:
  Scratch() : TempDir("tincta-identity-") { ::chmod(path().c_str(), 0711); }
};

std::string LogPath(const std::string& name) {
  static int next = 0;
  return Scratch::Dir().path() + "/" + name + "-" + std::to_string(next++) + ".log";
}

std::string Contents(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// A fresh directory below the scratch dir, of owner; empty when it could not be made.
std::string DirOf(const std::string& name, uid_t owner, mode_t mode) {
  const std::string path = Scratch::Dir().path() + "/" + name;
  if (::mkdir(path.c_str(), mode) != 0 ||
      ::chown(path.c_str(), owner, static_cast<gid_t>(-1)) != 0 || ::chmod(path.c_str(), mode) != 0)
    return std::string();
  return path;
}

// Where the runtime's reports are checked: the text, shown when it lacks the part.
#define EXPECT_CONTAINS(text, part) \
  EXPECT_NE(std::string(text).find(part), std::string::npos) << "in: " << (text)

// Where a user's runtime dir falls back to; removed before and after, as the test makes it.
class FallbackDir {
 public:
  explicit FallbackDir(uid_t uid) : path_("/tmp/sendra-" + std::to_string(uid)) { Remove(); }
  ~FallbackDir() { Remove(); }
  const std::string& path() const { return path_; }

 private:
  void Remove() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  std::string path_;
};

// What a client's IServer::Connect() came to: "connected" or "refused", and the runtime's reports.
struct Answer {
  std::string result;
  std::string why;
};

Answer Probe(const Credentials* as, const std::vector<std::string>& env) {
  Answer answer;
  auto probe = Child::Spawn({RELIABILITY_CLIENT, "probe"}, env, LogPath("client"), as);
  if (!probe) return answer;
  if (probe->ReadLine(answer.result) && answer.result == "refused") probe->ReadLine(answer.why);
  probe->Wait();
  return answer;
}

// The client's settings: the runtime dir (none: the fallback) and the admitted group. A client
// that trusted an impostor would wait for its bootstrap reply; the call timeout ends that wait.
std::vector<std::string> ClientEnv(const std::string& dir, const std::string& allowGroup = "") {
  return {"SENDRA_RUNTIME_DIR=" + dir, "XDG_RUNTIME_DIR=", "SENDRA_ALLOW_GROUP=" + allowGroup,
          "SENDRA_CALL_TIMEOUT_MS=10000"};
}

// The impostor, run as another user; what it read from clients decides the test.
class Squatter {
 public:
  Squatter(const std::string& dir, mode_t mode, const Credentials& as) {
    char octal[8];
    std::snprintf(octal, sizeof octal, "%o", static_cast<unsigned>(mode));
    child_ = Child::Spawn({RELIABILITY_SQUATTER, dir, octal}, {}, LogPath("squatter"), &as);
    if (child_) child_->ReadLine(state_);
  }
  bool Listening() const { return state_ == "listening"; }
  const std::string& State() const { return state_; }
  // The bytes that clients sent it, -1 when it did not say.
  long Stop() {
    if (!child_) return -1;
    child_->CloseStdin();
    const std::string read = child_->WaitFor("read ");
    child_->Wait();
    child_.reset();
    return read.empty() ? -1 : std::strtol(read.c_str() + 5, nullptr, 10);
  }
  ~Squatter() { Stop(); }

 private:
  std::unique_ptr<Child> child_;
  std::string state_;
};

bool Own(const std::string& path, uid_t uid, gid_t gid, mode_t mode) {
  return ::lchown(path.c_str(), uid, gid) == 0 && ::chmod(path.c_str(), mode) == 0;
}

#define SKIP_UNLESS_ROOT()                                                                        \
  if (::geteuid() != 0) {                                                                         \
    GTEST_SKIP() << "needs root to run processes as other users; not run as uid " << ::geteuid(); \
  }

// ---- an impostor in the runtime dir -------------------------------------------------------------

// Another user takes the victim's runtime dir, or a dir that looks like it, and listens there.
// The victim's client refuses before it sends a byte and says why.
TEST(Identity, ClientRefusesAServiceItCannotTrust) {
  SKIP_UNLESS_ROOT();
  ThrowawayUser victim(LogPath("useradd"), "v");
  ThrowawayUser squatter(LogPath("useradd"), "s");
  ASSERT_NE(victim.uid(), 0u);
  ASSERT_NE(squatter.uid(), 0u);
  const gid_t group = UnusedGroup();
  ASSERT_NE(group, 0u);
  const Credentials victimAs{victim.uid(), victim.gid(), {victim.gid(), group}};
  const Credentials squatterAs{squatter.uid(), squatter.gid(), {squatter.gid()}};
  const std::string s = std::to_string(squatter.uid());
  const std::string g = std::to_string(group);

  // What the test does to the squatter's dir before the victim connects.
  enum class Then { Nothing, GiveToVictim, GiveToVictimOpen, Link, GiveToRootsGroup };
  struct Case {
    const char* name;
    bool fallback;  // the squatter takes /tmp/sendra-<victim>; the victim sets no runtime dir
    Then then;
    std::string allowGroup;
    std::string why;
  };
  const std::vector<Case> cases = {
      {"the fallback dir made first, open to all", true, Then::Nothing, "", "belongs to user " + s},
      {"the victim's dir, the impostor listening", false, Then::GiveToVictim, "",
       "runs as user " + s},
      {"the victim's dir open to others", false, Then::GiveToVictimOpen, "", "has mode 0777"},
      {"a link to the impostor's dir", false, Then::Link, "", "is a symbolic link"},
      {"the group admitted, the impostor's own dir", false, Then::Nothing, g,
       "is not the directory of group " + g},
      {"a group dir of root, the impostor listening", false, Then::GiveToRootsGroup, g,
       "runs as user " + s + ", not as user 0"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FallbackDir fallback(victim.uid());
    const std::string parent = DirOf("squat-" + std::to_string(n++), squatter.uid(), 0755);
    ASSERT_FALSE(parent.empty());
    const std::string dir = c.fallback ? fallback.path() : parent + "/run";
    Squatter impostor(dir, 0777, squatterAs);
    ASSERT_TRUE(impostor.Listening()) << impostor.State();
    std::string victimDir = c.fallback ? "" : dir;
    const std::string socket = dir + "/TINCTA.sock";
    switch (c.then) {
      case Then::Nothing:
        break;
      case Then::GiveToVictim:
        ASSERT_TRUE(Own(dir, victim.uid(), victim.gid(), 0700));
        ASSERT_TRUE(Own(socket, victim.uid(), victim.gid(), 0600));
        break;
      case Then::GiveToVictimOpen:
        ASSERT_TRUE(Own(dir, victim.uid(), victim.gid(), 0777));
        ASSERT_TRUE(Own(socket, victim.uid(), victim.gid(), 0600));
        break;
      case Then::Link:
        victimDir = parent + "/link";
        ASSERT_EQ(::symlink(dir.c_str(), victimDir.c_str()), 0);
        break;
      case Then::GiveToRootsGroup:
        ASSERT_TRUE(Own(dir, 0, group, 0710));
        ASSERT_TRUE(Own(socket, 0, group, 0660));
        break;
    }
    const Answer answer = Probe(&victimAs, ClientEnv(victimDir, c.allowGroup));
    EXPECT_EQ(answer.result, "refused");
    EXPECT_CONTAINS(answer.why, c.why);
    if (c.fallback) {
      EXPECT_CONTAINS(answer.why, "set XDG_RUNTIME_DIR or SENDRA_RUNTIME_DIR");
    }
    EXPECT_EQ(impostor.Stop(), 0);
  }

  // The victim's own service, in the taken fallback dir, says that it cannot listen.
  if (std::string(RELIABILITY_DEMO_SERVICE).empty()) return;
  FallbackDir fallback(victim.uid());
  Squatter impostor(fallback.path(), 0777, squatterAs);
  ASSERT_TRUE(impostor.Listening()) << impostor.State();
  const std::string log = LogPath("demo-service");
  auto service = Child::Spawn({RELIABILITY_DEMO_SERVICE},
                              {"SENDRA_RUNTIME_DIR=", "XDG_RUNTIME_DIR=", "SENDRA_ALLOW_GROUP="},
                              log, &victimAs);
  ASSERT_TRUE(service);
  std::string line;
  EXPECT_FALSE(service->ReadLine(line)) << line;
  EXPECT_EQ(service->Wait(), 1);
  EXPECT_CONTAINS(Contents(log), "belongs to user " + s);
  EXPECT_CONTAINS(Contents(log), "set XDG_RUNTIME_DIR or SENDRA_RUNTIME_DIR");
  EXPECT_EQ(impostor.Stop(), 0);
}

// ---- a service of another user, admitted through a group ----------------------------------------

// The service's user made the dir and socket for the group and listens itself: members that ask
// for the group reach it, the service's own user does too, and nobody else.
TEST(Identity, AServiceOfAnotherUserServesTheAdmittedGroupOnly) {
  SKIP_UNLESS_ROOT();
  ThrowawayUser owner(LogPath("useradd"), "o");
  ThrowawayUser client(LogPath("useradd"), "c");
  ASSERT_NE(owner.uid(), 0u);
  ASSERT_NE(client.uid(), 0u);
  const gid_t group = UnusedGroup();
  ASSERT_NE(group, 0u);
  const std::string g = std::to_string(group);
  const std::string parent = DirOf("group", owner.uid(), 0755);
  ASSERT_FALSE(parent.empty());
  const std::string dir = parent + "/run";
  const Credentials ownerAs{owner.uid(), owner.gid(), {owner.gid(), group}};
  auto service =
      Child::Spawn({RELIABILITY_SERVICE}, {"SENDRA_RUNTIME_DIR=" + dir, "SENDRA_ALLOW_GROUP=" + g},
                   LogPath("service"), &ownerAs);
  ASSERT_TRUE(service);
  ASSERT_FALSE(service->WaitFor("ready ").empty()) << Contents(service->log());

  struct Case {
    const char* name;
    Credentials as;
    std::string allowGroup;
    std::string result;
    std::string why;
  };
  const std::vector<Case> cases = {
      {"a member asking for the group", {client.uid(), group, {group}}, g, "connected", ""},
      {"the service's own user", {owner.uid(), owner.gid(), {owner.gid()}}, "", "connected", ""},
      {"a member not asking for the group",
       {client.uid(), group, {group}},
       "",
       "refused",
       "belongs to user " + std::to_string(owner.uid())},
      {"outside the group", {client.uid(), client.gid(), {client.gid()}}, g, "refused", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Answer answer = Probe(&c.as, ClientEnv(dir, c.allowGroup));
    EXPECT_EQ(answer.result, c.result);
    EXPECT_CONTAINS(answer.why, c.why);
  }
  service->CloseStdin();
  EXPECT_EQ(service->Wait(), 0);
}

// ---- a service that cannot listen ---------------------------------------------------------------

// The demo service does not print "ready" where it does not listen; it exits 1 with the reason.
TEST(Identity, AServiceThatCannotListenSaysSo) {
  if (std::string(RELIABILITY_DEMO_SERVICE).empty()) GTEST_SKIP() << "the demo is not built";
  const std::string taken = DirOf("taken", ::geteuid(), 0700);
  auto first = Child::Spawn({RELIABILITY_DEMO_SERVICE}, {"SENDRA_RUNTIME_DIR=" + taken},
                            LogPath("demo-service"));
  ASSERT_TRUE(first);
  std::string line;
  ASSERT_TRUE(first->ReadLine(line));
  ASSERT_EQ(line, "ready");
  const std::string file = Scratch::Dir().path() + "/a-file";
  std::ofstream(file) << "not a directory\n";

  struct Case {
    const char* name;
    std::string dir;
    std::string why;
  };
  const std::vector<Case> cases = {
      {"a live service already there", taken, "a live service already listens"},
      {"a socket path too long", Scratch::Dir().path() + "/" + std::string(120, 'd'),
       "socket path too long"},
      {"a runtime dir that is a file", file, "is not a directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string log = LogPath("demo-service");
    auto service = Child::Spawn({RELIABILITY_DEMO_SERVICE}, {"SENDRA_RUNTIME_DIR=" + c.dir}, log);
    ASSERT_TRUE(service);
    EXPECT_FALSE(service->ReadLine(line)) << line;
    EXPECT_EQ(service->Wait(), 1);
    EXPECT_CONTAINS(Contents(log), c.why);
  }
  first->Kill(SIGTERM);
  EXPECT_EQ(first->Wait(), 0);
}

// ---- a listen queue that never moves ------------------------------------------------------------

// A socket that listens and never accepts, its queue filled; closes with the object.
class FullQueue {
 public:
  explicit FullQueue(const std::string& path) {
    listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener_, 0) != 0)
      return;
    for (int i = 0; i < 1000; ++i) {
      int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
      if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        full_ = errno == EAGAIN;
        ::close(fd);
        return;
      }
      waiting_.push_back(fd);
    }
  }
  ~FullQueue() {
    for (int fd : waiting_) ::close(fd);
    ::close(listener_);
  }
  bool Full() const { return full_; }

 private:
  int listener_ = -1;
  std::vector<int> waiting_;
  bool full_ = false;
};

// A client's connect and a second service's check for a live one both give up at the connect
// timeout with a report, instead of waiting for as long as the queue does not move.
TEST(Identity, ConnectGivesUpAtAFullListenQueue) {
  const std::string dir = DirOf("full", ::geteuid(), 0700);
  ASSERT_FALSE(dir.empty());
  FullQueue queue(dir + "/TINCTA.sock");
  ASSERT_TRUE(queue.Full());
  std::vector<std::string> env = ClientEnv(dir);
  env.push_back("SENDRA_CONNECT_TIMEOUT_MS=1000");

  const Answer answer = Probe(nullptr, env);
  EXPECT_EQ(answer.result, "refused");
  EXPECT_CONTAINS(answer.why, "did not take the connection within 1000 ms");

  auto service = Child::Spawn({RELIABILITY_SERVICE}, env, LogPath("service"));
  ASSERT_TRUE(service);
  std::string line;
  EXPECT_TRUE(service->ReadLine(line));
  EXPECT_EQ(line, "failed");
  EXPECT_EQ(service->Wait(), 1);
  EXPECT_CONTAINS(Contents(service->log()), "did not take a connection within 1000 ms");
}

}  // namespace
}  // namespace reliability
