// The connector in this process: where a service listens, who may connect, and what a service
// does with clients that send it nonsense.
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/fsuid.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <thread>

#include "internal.h"
#include "service.h"
#include "velt/hofkit/sendra/runtime.h"

namespace rt {
namespace {

using velt::hofkit::sendra::IsConnected;
using velt::hofkit::sendra::IsPeerAdmitted;

mode_t ModeOf(const std::string& path) {
  struct stat info;
  return ::lstat(path.c_str(), &info) == 0 ? (info.st_mode & 07777) : 0;
}

bool IsSocket(const std::string& path) {
  struct stat info;
  return ::lstat(path.c_str(), &info) == 0 && S_ISSOCK(info.st_mode);
}

int RawConnect(const std::string& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

bool ReadAll(int fd, void* out, std::size_t size) {
  auto* bytes = static_cast<unsigned char*>(out);
  while (size > 0) {
    ssize_t got = ::read(fd, bytes, size);
    if (got <= 0) return false;
    bytes += got;
    size -= static_cast<std::size_t>(got);
  }
  return true;
}

void WriteAll(int fd, const std::string& bytes) {
  ASSERT_EQ(::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL),
            static_cast<ssize_t>(bytes.size()));
}

std::string U32(std::uint32_t value) {
  std::string bytes(4, '\0');
  for (int i = 0; i < 4; ++i) bytes[i] = static_cast<char>(value >> (8 * i));
  return bytes;
}

std::string Frame(std::uint32_t size, std::uint32_t callId, char kind) {
  return U32(size) + U32(callId) + kind + "SN\x01";
}

// Whole request frames to object 0 of the test service: the echo of a text, and the call that
// waits until the test releases it.
std::string EchoRequest(std::uint32_t callId, const std::string& text) {
  const std::string body =
      U32(0) + '\0' + U32(kEcho) + U32(static_cast<std::uint32_t>(text.size())) + text;
  return Frame(static_cast<std::uint32_t>(body.size()), callId, 1) + body;
}

std::string BlockRequest(std::uint32_t callId) {
  const std::string body = U32(0) + '\0' + U32(kBlock) + U32(0);
  return Frame(static_cast<std::uint32_t>(body.size()), callId, 1) + body;
}

std::uint32_t GetU32(const unsigned char* bytes) {
  return bytes[0] | bytes[1] << 8 | bytes[2] << 16 | static_cast<std::uint32_t>(bytes[3]) << 24;
}

// Reads one frame; its kind and body, or kind 0 when the service closed the connection.
char ReadFrame(int fd, std::string& body, std::uint32_t* callId = nullptr) {
  unsigned char header[12];
  if (!ReadAll(fd, header, sizeof header)) return 0;
  const std::uint32_t size = GetU32(header);
  if (callId != nullptr) *callId = GetU32(header + 4);
  body.assign(size, '\0');
  if (size != 0 && !ReadAll(fd, &body[0], size)) return 0;
  return static_cast<char>(header[8]);
}

bool ServiceClosed(int fd) {
  std::string body;
  for (;;) {
    if (ReadFrame(fd, body) == 0) return true;
  }
}

class ConnectorTest : public ::testing::Test {
 protected:
  void TearDown() override {
    connector.reset();
    velt::hofkit::sendra::WaitForRuntimeThreads(0);
  }
  std::string SocketPath() const { return dir.path() + "/TEST.sock"; }

  TempRuntimeDir dir;
  LogCapture log;
  ServiceState state;
  std::shared_ptr<TestConnector> connector = TestConnector::Make();
};

TEST_F(ConnectorTest, AServiceListensPrivatelyAndGreetsWithItsChecksum) {
  const std::string runtimeDir = dir.path() + "/run";
  ScopedEnv where("SENDRA_RUNTIME_DIR", runtimeDir);
  connector->SetProtocolChecksum("0123456789ABCDEF0123456789ABCDEF");
  connector->Register(state);
  EXPECT_EQ(ModeOf(runtimeDir), 0700);
  ASSERT_TRUE(IsSocket(runtimeDir + "/TEST.sock"));
  EXPECT_EQ(ModeOf(runtimeDir + "/TEST.sock"), 0600);

  Handler client = TestConnector::Make()->Connect();
  ASSERT_NE(client, nullptr);
  EXPECT_EQ(client->GetProtocolChecksum(), "0123456789ABCDEF0123456789ABCDEF");
  EXPECT_FALSE(client->IsServer());
  EXPECT_EQ(Call(client, 0, kIsServer), "1");
  EXPECT_EQ(Call(client, 0, kEcho, {}, "hi"), "hi");
}

TEST_F(ConnectorTest, ConnectingWhereNoServiceListensFailsAtOnce) {
  EXPECT_EQ(connector->Connect(), nullptr);
  EXPECT_TRUE(log.Has("no service"));
  // A socket file that nobody listens on any more.
  int stale = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, SocketPath().c_str(), sizeof address.sun_path - 1);
  ASSERT_EQ(::bind(stale, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ::close(stale);
  EXPECT_EQ(connector->Connect(), nullptr);
}

// Unsets a variable for a scope, and puts back what was there.
class ScopedUnset {
 public:
  explicit ScopedUnset(const char* name) : name_(name) {
    if (const char* old = std::getenv(name)) {
      had_ = true;
      old_ = old;
    }
    ::unsetenv(name);
  }
  ~ScopedUnset() {
    if (had_) ::setenv(name_, old_.c_str(), 1);
  }

 private:
  const char* name_;
  bool had_ = false;
  std::string old_;
};

// A failed connect names the socket it looked for and the setting that chose its dir, and tells
// why in a reason the caller can act on.
TEST_F(ConnectorTest, AFailedConnectSaysWhereItLookedAndWhy) {
  using Reason = velt::hofkit::sendra::ConnectFailure::Reason;
  const std::string fallback = "/tmp/sendra-" + std::to_string(::geteuid());
  const std::string open = dir.path() + "/open";
  ASSERT_EQ(::mkdir(open.c_str(), 0755), 0);
  ASSERT_EQ(::chmod(open.c_str(), 0755), 0);
  const std::string stale = dir.path() + "/stale";
  ASSERT_EQ(::mkdir(stale.c_str(), 0700), 0);
  int socket = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, (stale + "/TEST.sock").c_str(), sizeof address.sun_path - 1);
  ASSERT_EQ(::bind(socket, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ::close(socket);

  struct Case {
    const char* name;
    const char* sendraDir;  // nullptr: unset
    const char* xdgDir;
    std::string socketPath;
    std::string chosenBy;
    Reason reason;
    std::string says;
  };
  const std::string missing = dir.path() + "/missing";
  const std::vector<Case> cases = {
      {"SENDRA_RUNTIME_DIR names a dir that is not there", missing.c_str(), nullptr,
       missing + "/TEST.sock", "SENDRA_RUNTIME_DIR", Reason::NoRuntimeDir,
       "(runtime dir from SENDRA_RUNTIME_DIR): the runtime dir does not exist"},
      {"an empty SENDRA_RUNTIME_DIR counts as unset", "", dir.path().c_str(),
       dir.path() + "/sendra/TEST.sock", "XDG_RUNTIME_DIR", Reason::NoRuntimeDir,
       "(runtime dir from XDG_RUNTIME_DIR, as SENDRA_RUNTIME_DIR is empty)"},
      {"neither set", nullptr, "", fallback + "/TEST.sock", "fallback", Reason::None,
       "(the fallback runtime dir, as SENDRA_RUNTIME_DIR is not set and XDG_RUNTIME_DIR is empty)"},
      {"a dir without the socket", dir.path().c_str(), nullptr, SocketPath(), "SENDRA_RUNTIME_DIR",
       Reason::NoSocket, "no socket there"},
      {"a socket nobody listens on", stale.c_str(), nullptr, stale + "/TEST.sock",
       "SENDRA_RUNTIME_DIR", Reason::NobodyListens, "nobody listens on it"},
      {"a dir open to others", open.c_str(), nullptr, open + "/TEST.sock", "SENDRA_RUNTIME_DIR",
       Reason::NotTrusted, "has mode 0755"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedUnset noSendra("SENDRA_RUNTIME_DIR");
    ScopedUnset noXdg("XDG_RUNTIME_DIR");
    if (c.sendraDir != nullptr) ::setenv("SENDRA_RUNTIME_DIR", c.sendraDir, 1);
    if (c.xdgDir != nullptr) ::setenv("XDG_RUNTIME_DIR", c.xdgDir, 1);
    const velt::hofkit::sendra::ServiceLocation where = velt::hofkit::sendra::LocateService("TEST");
    EXPECT_EQ(where.socketPath, c.socketPath);
    EXPECT_EQ(where.chosenBy, c.chosenBy);
    EXPECT_EQ(connector->Connect(), nullptr);
    const velt::hofkit::sendra::ConnectFailure failure = velt::hofkit::sendra::LastConnectFailure();
    // What the shared fallback dir holds is not the test's; only that the connect failed.
    if (c.reason != Reason::None) {
      EXPECT_EQ(failure.reason, c.reason);
    }
    EXPECT_NE(failure.reason, Reason::None);
    EXPECT_NE(failure.message.find(c.socketPath + " "), std::string::npos) << failure.message;
    EXPECT_NE(failure.message.find(c.says), std::string::npos) << failure.message;
    EXPECT_TRUE(log.Has(failure.message));
  }

  connector->Register(state);
  ASSERT_NE(connector->Connect(), nullptr);
  EXPECT_EQ(velt::hofkit::sendra::LastConnectFailure().reason, Reason::None);
  EXPECT_EQ(velt::hofkit::sendra::LastConnectFailure().message, "");
}

// A service that the test speaks for: it listens at the test's socket, takes one client and runs
// the script on it; what the client sends after the script, until it closes, is kept.
class FakeService {
 public:
  FakeService(const std::string& path, std::function<void(int)> script) : path_(path) {
    listenFd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    if (::bind(listenFd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listenFd_, 4) != 0) {
      ADD_FAILURE() << "the fake service cannot listen at " << path;
      return;
    }
    thread_ = std::thread([this, script = std::move(script)] {
      pollfd ready{listenFd_, POLLIN, 0};
      if (::poll(&ready, 1, 10000) != 1) return;
      const int fd = ::accept(listenFd_, nullptr, nullptr);
      if (fd < 0) return;
      script(fd);
      char buffer[4096];
      pollfd readable{fd, POLLIN, 0};
      while (::poll(&readable, 1, 10000) == 1) {
        const ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got <= 0) break;
        received_.append(buffer, static_cast<std::size_t>(got));
      }
      ::close(fd);
    });
  }
  ~FakeService() {
    if (thread_.joinable()) thread_.join();
    ::close(listenFd_);
    ::unlink(path_.c_str());
  }
  // What came after the script, once the client has closed its end.
  std::string Received() {
    if (thread_.joinable()) thread_.join();
    return received_;
  }

 private:
  std::string path_;
  int listenFd_ = -1;
  std::thread thread_;
  std::string received_;
};

std::string Greeting(const std::string& checksum) {
  return Frame(static_cast<std::uint32_t>(checksum.size()), 0, 4) + checksum;
}

// Every connect that fails says so in a reason of its own and a message that names the socket and
// what happened, whether the service's greeting is not one, is of another protocol, or the
// connection request gets no answer; a service of another protocol gets nothing from the client.
TEST_F(ConnectorTest, AConnectThatFailsAfterTheSocketSaysWhatHappened) {
  using Reason = velt::hofkit::sendra::ConnectFailure::Reason;
  const std::string ours = "0123456789ABCDEF0123456789ABCDEF";
  const std::string theirs = "FEDCBA9876543210FEDCBA9876543210";
  const std::string zeros(32, '0');
  struct Case {
    const char* name;
    std::function<void(int)> service;
    std::vector<std::string> says;
    Reason reason;
    bool requests = false;  // the client goes on to send the connection request
    std::vector<std::pair<const char*, const char*>> settings = {};
    bool silent = false;  // the client must send nothing to the service
  };
  const auto greet = [](std::string bytes, bool close) {
    return [bytes, close](int fd) {
      WriteAll(fd, bytes);
      if (close) ::shutdown(fd, SHUT_RDWR);
    };
  };
  // Greets with our checksum and takes the connection request; then answers as told.
  const auto takeRequest = [&](std::function<void(int, std::uint32_t)> then) {
    return [ours, then](int fd) {
      WriteAll(fd, Greeting(ours));
      std::string body;
      std::uint32_t callId = 0;
      if (ReadFrame(fd, body, &callId) != 1) return;
      then(fd, callId);
    };
  };
  std::string big(5000, 'g');
  const std::vector<Case> cases = {
      {"another checksum",
       greet(Greeting(theirs), false),
       {"the interface definitions differ", "checksum is \"" + theirs + "\"", "\"" + ours + "\""},
       Reason::DefinitionDiffers,
       false,
       {},
       true},
      {"32 zeros",
       greet(Greeting(zeros), false),
       {"the interface definitions differ", "\"" + zeros + "\"", "\"" + ours + "\""},
       Reason::DefinitionDiffers,
       false,
       {},
       true},
      {"no checksum",
       greet(Greeting(""), false),
       {"the interface definitions differ", "checksum is empty", "\"" + ours + "\""},
       Reason::DefinitionDiffers,
       false,
       {},
       true},
      {"a greeting of 5000 bytes",
       greet(Frame(5000, 0, 4) + big, false),
       {"announces 5000 bytes, more than a greeting may hold (4096)"},
       Reason::BadGreeting,
       false,
       {},
       true},
      {"another format version",
       greet(U32(32) + U32(0) + '\x04' + "SN\x02" + ours, false),
       {"not a frame of this runtime", "00 00 00 00 04 53 4e 02"},
       Reason::BadGreeting},
      {"another marker",
       greet(U32(32) + U32(0) + '\x04' + "XY\x01" + ours, false),
       {"not a frame of this runtime"},
       Reason::BadGreeting},
      {"a request in its place",
       greet(EchoRequest(1, "hi"), false),
       {"its first frame is a request, not a greeting"},
       Reason::BadGreeting},
      {"a long request in its place",
       greet(EchoRequest(1, big), false),
       {"its first frame is a request of 5013 bytes, not a greeting"},
       Reason::BadGreeting},
      {"20 bytes and a close",
       greet(Greeting(ours).substr(0, 20), true),
       {"closed the connection in the middle of its greeting, after 20 bytes (32 announced)"},
       Reason::BadGreeting},
      {"5 bytes and a close",
       greet(Greeting(ours).substr(0, 5), true),
       {"in the middle of its greeting, after 5 bytes"},
       Reason::BadGreeting},
      {"a close before the greeting",
       greet("", true),
       {"did not accept the connection: it closed the connection without a greeting"},
       Reason::Closed},
      {"no greeting in time",
       [](int fd) {
         pollfd closed{fd, POLLIN, 0};
         ::poll(&closed, 1, 10000);
       },
       {"did not accept the connection: it did not greet within 200 ms "
        "(SENDRA_CONNECT_TIMEOUT_MS)"},
       Reason::NoAnswer,
       false,
       {{"SENDRA_CONNECT_TIMEOUT_MS", "200"}}},
      {"no answer to the connection request",
       takeRequest([](int, std::uint32_t) {}),
       {"did not answer the connection request", "within 300 ms (SENDRA_CONNECT_TIMEOUT_MS)"},
       Reason::NoAnswer,
       true,
       {{"SENDRA_CONNECT_TIMEOUT_MS", "300"}}},
      {"a close after the greeting",
       takeRequest([](int fd, std::uint32_t) { ::shutdown(fd, SHUT_RDWR); }),
       {"ended before the service answered the connection request"},
       Reason::Closed,
       true},
      {"a refusal of the connection request",
       takeRequest([](int fd, std::uint32_t callId) { WriteAll(fd, Frame(0, callId, 3)); }),
       {"refused the connection request"},
       Reason::Other,
       true},
      {"a request too large for this end",
       greet(Greeting(ours), false),
       {"this program did not send the connection request",
        "(this program's SENDRA_MAX_MESSAGE is 8)"},
       Reason::Other,
       true,
       {{"SENDRA_MAX_MESSAGE", "8"}},
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::unique_ptr<ScopedEnv>> settings;
    for (const auto& setting : c.settings)
      settings.push_back(std::make_unique<ScopedEnv>(setting.first, setting.second));
    FakeService service(SocketPath(), c.service);
    auto client = TestConnector::Make();
    client->SetProtocolChecksum(ours);
    Handler connection = client->Connect();
    if (c.requests) {
      ASSERT_NE(connection, nullptr);
      EXPECT_EQ(client->RequestConnection(connection, Request(*connection, 0, kEcho)), nullptr);
      EXPECT_FALSE(IsConnected(connection));
    } else {
      EXPECT_EQ(connection, nullptr);
    }
    connection.reset();
    client.reset();
    const velt::hofkit::sendra::ConnectFailure failure = velt::hofkit::sendra::LastConnectFailure();
    EXPECT_EQ(failure.reason, c.reason);
    EXPECT_NE(failure.message.find(SocketPath() + " "), std::string::npos) << failure.message;
    for (const std::string& text : c.says)
      EXPECT_NE(failure.message.find(text), std::string::npos) << failure.message;
    EXPECT_TRUE(log.Has(failure.message));
    // Only a request that was sent is spoken of as unanswered, and one that is not sent is not.
    if (c.silent) {
      EXPECT_EQ(service.Received(), "") << "the client sent something";
      EXPECT_EQ(failure.message.find("answer"), std::string::npos) << failure.message;
    }
  }
}

// What came in answer to the connection request may be refused after all; it is told as the
// runtime's failures are.
TEST_F(ConnectorTest, AnAnswerRefusedAfterwardsIsToldAsAFailedConnect) {
  connector->Register(state);
  auto client = TestConnector::Make();
  Handler connection = client->Connect();
  ASSERT_NE(connection, nullptr);
  ASSERT_NE(client->RequestConnection(connection, Request(*connection, 0, kEcho, {}, "hi")),
            nullptr);
  EXPECT_EQ(velt::hofkit::sendra::LastConnectFailure().reason,
            velt::hofkit::sendra::ConnectFailure::Reason::None);
  client->RefuseConnection(connection, "its answer names no server");
  const velt::hofkit::sendra::ConnectFailure failure = velt::hofkit::sendra::LastConnectFailure();
  EXPECT_EQ(failure.reason, velt::hofkit::sendra::ConnectFailure::Reason::Other);
  EXPECT_EQ(failure.message, "not connecting to the service at " +
                                 velt::hofkit::sendra::LocateService("TEST").description +
                                 ": its answer names no server");
  EXPECT_FALSE(IsConnected(connection));
}

// A setting that is not what it must be is a warning, once per process and value: a client whose
// calls all work counts no failure. Only a service told to admit a group that does not exist
// refuses to listen.
TEST_F(ConnectorTest, ABadSettingIsOneWarningPerValue) {
  std::mutex mutex;
  std::vector<tovi::Record> records;
  tovi::RecordSink previous = tovi::SetRecordSink([&](const tovi::Record& record) {
    std::lock_guard<std::mutex> lock(mutex);
    records.push_back(record);
  });
  auto about = [&](const std::string& text) {
    std::lock_guard<std::mutex> lock(mutex);
    std::vector<std::string> kinds;
    for (const auto& record : records) {
      if (record.message.find(text) != std::string::npos) kinds.push_back(record.kind);
    }
    return kinds;
  };
  auto failures = [&] {
    std::lock_guard<std::mutex> lock(mutex);
    return std::count_if(records.begin(), records.end(),
                         [](const tovi::Record& r) { return r.kind == "fatal"; });
  };
  const std::vector<std::string> once{"warning"};
  {
    ScopedEnv bad("SENDRA_CALL_TIMEOUT_MS", "abc");
    ScopedEnv group("SENDRA_ALLOW_GROUP", "no-such-group-here");
    ServiceState plain;
    {
      ScopedEnv noGroup("SENDRA_ALLOW_GROUP", "");
      connector->Register(plain);
    }
    for (int i = 0; i < 3; ++i)
      EXPECT_EQ(Call(TestConnector::Make()->Connect(), 0, kEcho, {}, "x"), "x");
    EXPECT_EQ(about("SENDRA_CALL_TIMEOUT_MS=abc:"), once);
    EXPECT_EQ(about("SENDRA_ALLOW_GROUP=no-such-group-here"), once);
    EXPECT_EQ(failures(), 0);

    ScopedEnv other("SENDRA_CALL_TIMEOUT_MS", "-5");
    EXPECT_EQ(Call(TestConnector::Make()->Connect(), 0, kEcho, {}, "x"), "x");
    EXPECT_EQ(about("SENDRA_CALL_TIMEOUT_MS=-5:"), once);
    EXPECT_EQ(failures(), 0);

    auto refusing = TestConnector::Make();
    refusing->Register(state, "GROUPED");
    EXPECT_FALSE(velt::hofkit::sendra::IsListening("GROUPED"));
    EXPECT_EQ(failures(), 1);
  }
  tovi::SetRecordSink(previous);
}

// How a number setting is read: decimal digits alone. Anything else is reported and the default
// used; a number below the least usable or above the largest is reported and that bound used. Each
// report names the setting and what is used instead, as a warning (code 12002).
TEST_F(ConnectorTest, BadSettingValuesAreReportedWithWhatIsUsedInstead) {
  using velt::hofkit::sendra::detail::ReadSettings;
  using velt::hofkit::sendra::detail::Settings;
  std::mutex mutex;
  std::vector<tovi::Record> records;
  tovi::RecordSink previous = tovi::SetRecordSink([&](const tovi::Record& record) {
    std::lock_guard<std::mutex> lock(mutex);
    records.push_back(record);
  });
  struct Case {
    const char* name;
    const char* value;
    long long read;
    std::string report;  // empty: none
  };
  const auto maxMessage = [](const Settings& s) -> long long { return s.maxMessage; };
  const auto callTimeout = [](const Settings& s) -> long long { return s.callTimeoutMs; };
  const std::map<std::string, std::function<long long(const Settings&)>> field = {
      {"SENDRA_MAX_MESSAGE", maxMessage},
      {"SENDRA_CALL_TIMEOUT_MS", callTimeout},
      {"SENDRA_CONNECT_TIMEOUT_MS",
       [](const Settings& s) -> long long { return s.connectTimeoutMs; }},
      {"SENDRA_FRAME_TIMEOUT_MS", [](const Settings& s) -> long long { return s.frameTimeoutMs; }},
      {"SENDRA_MAX_THREADS", [](const Settings& s) -> long long { return s.maxThreads; }},
      {"SENDRA_CLIENT_TIMEOUT_MS",
       [](const Settings& s) -> long long { return s.clientTimeoutMs; }},
  };
  const std::string notANumber =
      ": not a non-negative number (decimal digits alone, without sign or spaces); using ";
  const std::vector<Case> cases = {
      {"SENDRA_MAX_MESSAGE", "0", 4, "SENDRA_MAX_MESSAGE=0 is too small: at least 4; using 4"},
      {"SENDRA_MAX_MESSAGE", "2", 4, "SENDRA_MAX_MESSAGE=2 is too small: at least 4; using 4"},
      {"SENDRA_MAX_MESSAGE", "4", 4, ""},
      {"SENDRA_MAX_MESSAGE", "4294967295", 4294967295LL, ""},
      {"SENDRA_MAX_MESSAGE", "4294967296", 4294967295LL,
       "SENDRA_MAX_MESSAGE=4294967296 is too large: at most 4294967295; using 4294967295"},
      {"SENDRA_CALL_TIMEOUT_MS", "18446744073709551615", INT_MAX,
       "SENDRA_CALL_TIMEOUT_MS=18446744073709551615 is too large: at most 2147483647; using "
       "2147483647"},
      {"SENDRA_CALL_TIMEOUT_MS", "123456789012345678901234567890", INT_MAX,
       "SENDRA_CALL_TIMEOUT_MS=123456789012345678901234567890 is too large: at most 2147483647; "
       "using 2147483647"},
      {"SENDRA_CALL_TIMEOUT_MS", "2147483648", INT_MAX,
       "SENDRA_CALL_TIMEOUT_MS=2147483648 is too large: at most 2147483647; using 2147483647"},
      {"SENDRA_CALL_TIMEOUT_MS", "-7", 0, "ignoring SENDRA_CALL_TIMEOUT_MS=-7" + notANumber + "0"},
      {"SENDRA_CONNECT_TIMEOUT_MS", " 500", 10000,
       "ignoring SENDRA_CONNECT_TIMEOUT_MS= 500" + notANumber + "10000"},
      {"SENDRA_CONNECT_TIMEOUT_MS", "500 ", 10000,
       "ignoring SENDRA_CONNECT_TIMEOUT_MS=500 " + notANumber + "10000"},
      {"SENDRA_CONNECT_TIMEOUT_MS", "+500", 10000,
       "ignoring SENDRA_CONNECT_TIMEOUT_MS=+500" + notANumber + "10000"},
      {"SENDRA_FRAME_TIMEOUT_MS", "0x10", 10000,
       "ignoring SENDRA_FRAME_TIMEOUT_MS=0x10" + notANumber + "10000"},
      {"SENDRA_FRAME_TIMEOUT_MS", "1e3", 10000,
       "ignoring SENDRA_FRAME_TIMEOUT_MS=1e3" + notANumber + "10000"},
      {"SENDRA_FRAME_TIMEOUT_MS", "0070", 70, ""},
      {"SENDRA_MAX_THREADS", "0", 0, ""},
      {"SENDRA_MAX_THREADS", "\t8", 512, "ignoring SENDRA_MAX_THREADS=\t8" + notANumber + "512"},
      {"SENDRA_CLIENT_TIMEOUT_MS", "", 25000, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + "=" + c.value);
    {
      std::lock_guard<std::mutex> lock(mutex);
      records.clear();
    }
    ScopedEnv setting(c.name, c.value);
    EXPECT_EQ(field.at(c.name)(ReadSettings()), c.read);
    std::lock_guard<std::mutex> lock(mutex);
    if (c.report.empty()) {
      EXPECT_TRUE(records.empty()) << records.front().message;
      continue;
    }
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].kind, "warning");
    EXPECT_EQ(records[0].component, "SENDRA");
    EXPECT_EQ(records[0].code, 12002);
    EXPECT_EQ(records[0].message, c.report);
  }
  tovi::SetRecordSink(previous);
}

// A registration waits for the component's lock only as long as a connect may take, and says
// which lock it found held.
TEST_F(ConnectorTest, AHeldLockEndsTheRegistrationAtTheConnectTimeout) {
  ScopedEnv timeout("SENDRA_CONNECT_TIMEOUT_MS", "100");
  const std::string lockPath = dir.path() + "/TEST.lock";
  int held = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(held, 0);
  ASSERT_EQ(::flock(held, LOCK_EX), 0);
  connector->Register(state);
  EXPECT_FALSE(velt::hofkit::sendra::IsListening("TEST"));
  EXPECT_FALSE(IsSocket(SocketPath()));
  EXPECT_TRUE(log.Has("the lock " + lockPath + " is held"));
  EXPECT_TRUE(log.Has("within 100 ms (SENDRA_CONNECT_TIMEOUT_MS); not listening"));

  ::close(held);
  tovi::SetTraceLevel(1);
  connector->Register(state);
  tovi::SetTraceLevel(0);
  EXPECT_TRUE(velt::hofkit::sendra::IsListening("TEST"));
  EXPECT_EQ(Call(TestConnector::Make()->Connect(), 0, kEcho, {}, "x"), "x");
  // Where it listens, at trace level 1.
  EXPECT_TRUE(log.Has("listening at " + SocketPath() + " (runtime dir from SENDRA_RUNTIME_DIR)"));
}

TEST_F(ConnectorTest, AStaleSocketIsReplacedAndALiveOneIsNotStolen) {
  int stale = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, SocketPath().c_str(), sizeof address.sun_path - 1);
  ASSERT_EQ(::bind(stale, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ::close(stale);

  connector->Register(state);
  EXPECT_EQ(Call(TestConnector::Make()->Connect(), 0, kWho), "service");

  ServiceState intruderState("intruder");
  auto intruder = TestConnector::Make();
  intruder->Register(intruderState);
  EXPECT_TRUE(log.Has("already listens"));
  EXPECT_EQ(Call(TestConnector::Make()->Connect(), 0, kWho), "service");
  intruder.reset();  // must not take the first service's socket with it
  EXPECT_EQ(Call(TestConnector::Make()->Connect(), 0, kWho), "service");

  // Something that is not a socket is left alone.
  std::ofstream(dir.path() + "/OTHER.sock") << "data";
  auto other = TestConnector::Make();
  other->Register(intruderState, "OTHER");
  EXPECT_TRUE(log.Has("not a socket"));
  EXPECT_EQ(other->Connect("OTHER"), nullptr);
}

TEST_F(ConnectorTest, RegisteringAgainReplacesTheServerForWhatIsMadeFromThenOn) {
  connector->Register(state);
  Handler early = connector->Connect();
  Handler idle = connector->Connect();
  EXPECT_EQ(Call(early, 0, kWho), "service");
  ServiceState second("second");
  connector->Register(second);
  EXPECT_EQ(Call(early, 0, kWho), "service");  // its server stub was made before
  EXPECT_EQ(Call(idle, 0, kWho), "second");
  EXPECT_EQ(Call(connector->Connect(), 0, kWho), "second");
}

TEST_F(ConnectorTest, UnregisteringEndsTheConnectionsDropsTheirStubsAndRemovesTheSocket) {
  connector->UnregisterServerImpl();  // nothing registered: harmless
  connector->Register(state);
  Handler client = connector->Connect();
  Call(client, 0, kMakeObject, {0});
  EXPECT_EQ(state.alive.Get(), 1);
  connector->UnregisterServerImpl();
  EXPECT_EQ(state.alive.Get(), 0);
  EXPECT_FALSE(IsSocket(SocketPath()));
  EXPECT_EQ(Call(client, 0, kEcho, {}, "x"), "<none>");
  EXPECT_FALSE(IsConnected(client));
  EXPECT_EQ(connector->Connect(), nullptr);
  connector->UnregisterServerImpl();
  // And it can be registered once more.
  connector->Register(state);
  EXPECT_EQ(Call(connector->Connect(), 0, kEcho, {}, "back"), "back");
}

TEST_F(ConnectorTest, BadInputEndsOnlyThatConnection) {
  ScopedEnv limit("SENDRA_MAX_MESSAGE", "4096");
  connector->Register(state);
  Handler client = connector->Connect();
  ASSERT_NE(client, nullptr);

  struct Case {
    const char* name;
    std::string bytes;
    bool closeAfter;
    const char* logged;
  };
  const Case cases[] = {
      {"oversized frame", Frame(1u << 30, 1, 1), false, "exceeds the limit"},
      {"garbage", std::string(64, '\xAB'), false, "malformed frame"},
      {"unknown kind", Frame(0, 1, 9), false, "malformed frame"},
      {"truncated frame", Frame(100, 1, 1) + std::string(10, 'x'), true, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int fd = RawConnect(SocketPath());
    ASSERT_GE(fd, 0);
    std::string greeting;
    ASSERT_EQ(ReadFrame(fd, greeting), 4);
    WriteAll(fd, c.bytes);
    if (c.closeAfter) ::shutdown(fd, SHUT_WR);
    EXPECT_TRUE(ServiceClosed(fd));
    if (*c.logged != '\0') {
      EXPECT_TRUE(log.Has(c.logged));
    }
    ::close(fd);
    EXPECT_EQ(Call(client, 0, kEcho, {}, "others"), "others");
  }

  // A client that connects and says nothing holds up nobody, not even the end of the service.
  int silent = RawConnect(SocketPath());
  ASSERT_GE(silent, 0);
  EXPECT_EQ(Call(connector->Connect(), 0, kEcho, {}, "meanwhile"), "meanwhile");

  // A stray reply is dropped; the same raw connection is then served as usual.
  int raw = RawConnect(SocketPath());
  std::string body;
  ASSERT_EQ(ReadFrame(raw, body), 4);
  WriteAll(raw, Frame(0, 99, 2) + EchoRequest(5, "abc"));
  ASSERT_EQ(ReadFrame(raw, body), 2);
  EXPECT_EQ(body, U32(3) + "abc");
  ::close(raw);

  connector->UnregisterServerImpl();
  EXPECT_TRUE(ServiceClosed(silent));
  ::close(silent);
}

// Requests read in one go do not wait for each other: the second is answered while the first
// still runs.
TEST_F(ConnectorTest, RequestsReadTogetherDoNotWaitForEachOther) {
  connector->Register(state);
  int raw = RawConnect(SocketPath());
  ASSERT_GE(raw, 0);
  std::string body;
  ASSERT_EQ(ReadFrame(raw, body), 4);
  // A first call leaves the connection with a thread waiting for the next bytes.
  WriteAll(raw, EchoRequest(1, "first"));
  ASSERT_EQ(ReadFrame(raw, body), 2);
  WriteAll(raw, BlockRequest(2) + EchoRequest(1, "next"));
  ASSERT_EQ(ReadFrame(raw, body), 2);
  EXPECT_EQ(body, U32(4) + "next");
  EXPECT_EQ(state.blocked.Get(), 1);
  state.release.Set();
  ASSERT_EQ(ReadFrame(raw, body), 2);
  EXPECT_EQ(body, U32(8) + "released");
  ::close(raw);
}

// A peer that ends its sending while a request of its runs still gets that request's answer;
// the connection ends after it.
TEST_F(ConnectorTest, APeerThatEndsItsSendingStillGetsTheAnswersOfWhatRuns) {
  connector->Register(state);
  int raw = RawConnect(SocketPath());
  ASSERT_GE(raw, 0);
  std::string body;
  ASSERT_EQ(ReadFrame(raw, body), 4);
  WriteAll(raw, BlockRequest(1) + EchoRequest(2, "echo"));
  ::shutdown(raw, SHUT_WR);
  // The echo was read past the running request, so the end behind it is read while that runs.
  ASSERT_EQ(ReadFrame(raw, body), 2);
  EXPECT_EQ(body, U32(4) + "echo");
  state.blocked.WaitFor(1);
  std::this_thread::sleep_for(std::chrono::milliseconds(20));  // room for the end to be seen
  state.release.Set();
  ASSERT_EQ(ReadFrame(raw, body), 2);
  EXPECT_EQ(body, U32(8) + "released");
  EXPECT_TRUE(ServiceClosed(raw));
  ::close(raw);
}

// While one caller's long frame waits for the peer to read, the small frames of other callers go
// whole behind it, and each caller gets its own reply.
TEST_F(ConnectorTest, SmallFramesGoWholeBehindALongOneThatWaits) {
  // A service stand-in that greets and then reads nothing until every call is on its way.
  int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, SocketPath().c_str(), sizeof address.sun_path - 1);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(listener, 1), 0);
  Handler client;
  std::thread connecting([&] { client = connector->Connect(); });
  int raw = ::accept(listener, nullptr, nullptr);
  ASSERT_GE(raw, 0);
  WriteAll(raw, Frame(0, 0, 4));
  connecting.join();
  ASSERT_NE(client, nullptr);

  const std::string big(3 << 20, 'b');
  std::string bigAnswer;
  std::thread large([&] { bigAnswer = Call(client, 0, kEcho, {}, big); });
  pollfd ready{raw, POLLIN, 0};
  ASSERT_EQ(::poll(&ready, 1, -1), 1);  // far more than the socket holds: its writer waits
  constexpr int kSmall = 4;
  std::vector<std::string> answers(kSmall);
  std::vector<std::thread> small;
  for (int i = 0; i < kSmall; ++i)
    small.emplace_back(
        [&, i] { answers[i] = Call(client, 0, kEcho, {}, "s" + std::to_string(i)); });
  // Every request arrives whole: object, module, method, then its text, which is answered.
  for (int n = 0; n < kSmall + 1; ++n) {
    std::string body;
    std::uint32_t callId = 0;
    ASSERT_EQ(ReadFrame(raw, body, &callId), 1);
    ASSERT_GE(body.size(), 13u);
    const std::string text = body.substr(13);
    EXPECT_EQ(body.substr(0, 9), U32(0) + '\0' + U32(kEcho));
    EXPECT_EQ(GetU32(reinterpret_cast<const unsigned char*>(body.data()) + 9), text.size());
    const std::string reply = U32(static_cast<std::uint32_t>(text.size())) + text;
    WriteAll(raw, Frame(static_cast<std::uint32_t>(reply.size()), callId, 2) + reply);
  }
  large.join();
  for (auto& thread : small) thread.join();
  EXPECT_TRUE(bigAnswer == big);
  for (int i = 0; i < kSmall; ++i) EXPECT_EQ(answers[i], "s" + std::to_string(i));
  client.reset();
  ::close(raw);
  ::close(listener);
}

// With every thread of a connection held in a request and more requests read ahead, a request
// that arrives then is announced together with the wake-up for those read ahead: whoever takes
// them must still look at the socket.
TEST_F(ConnectorTest, ARequestArrivingWhileEveryThreadIsHeldIsServedToo) {
  connector->Register(state);
  int raw = RawConnect(SocketPath());
  ASSERT_GE(raw, 0);
  std::string body;
  ASSERT_EQ(ReadFrame(raw, body), 4);
  constexpr int kHeld = velt::hofkit::sendra::detail::kMaxPoolThreads;
  std::string burst;  // in one write, so that the service reads it in one go
  for (int i = 1; i <= kHeld + 2; ++i) burst += BlockRequest(static_cast<std::uint32_t>(i));
  WriteAll(raw, burst);
  state.blocked.WaitFor(kHeld);
  WriteAll(raw, EchoRequest(1000, "late"));
  state.release.Set();
  int released = 0;
  bool lateAnswered = false;
  while (released < kHeld + 2 || !lateAnswered) {
    ASSERT_EQ(ReadFrame(raw, body), 2);
    if (body == U32(4) + "late") {
      lateAnswered = true;
    } else {
      ++released;
    }
  }
  ::close(raw);
}

TEST(Peers, TheAdmissionRule) {
  const uid_t self = ::geteuid();
  const uid_t other = self + 12345;
  EXPECT_TRUE(IsPeerAdmitted(self, 4242, ""));
  EXPECT_FALSE(IsPeerAdmitted(other, 4242, ""));
  EXPECT_TRUE(IsPeerAdmitted(other, 4242, "4242"));
  EXPECT_FALSE(IsPeerAdmitted(other, 4243, "4242"));
  EXPECT_FALSE(IsPeerAdmitted(other, 4242, "no-such-group-here"));
  if (group* root = ::getgrgid(0)) {
    EXPECT_TRUE(IsPeerAdmitted(other, 0, root->gr_name));
  }
  // Membership also through the groups of the peer's user, not only its primary group.
  if (passwd* daemon = ::getpwnam("daemon")) {
    if (daemon->pw_uid != self) {
      EXPECT_TRUE(IsPeerAdmitted(daemon->pw_uid, 4242, std::to_string(daemon->pw_gid)));
    }
  }
}

// Becomes another user in a child; keeps root's file access if asked, so that the service's own
// check of the peer is what decides.
bool BecomeOtherUser(bool keepFileAccess) {
  if (::setgroups(0, nullptr) != 0 || ::setresgid(4242, 4242, 0) != 0 ||
      ::setresuid(4343, 4343, 0) != 0) {
    return false;
  }
  if (keepFileAccess) {
    ::setfsuid(0);
    ::setfsgid(0);
  }
  return true;
}

TEST(Peers, AClientOfAnotherUserIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "acting as another user needs root";
  TempRuntimeDir dir;
  const std::string socketPath = dir.path() + "/TEST.sock";
  // A raw connect: the runtime's own client would refuse the root's dir before the service could.
  Child child([&socketPath](Child& self) {
    if (self.Hear() != 1 || !BecomeOtherUser(true)) return 10;
    int fd = RawConnect(socketPath);
    if (fd < 0) return 11;
    std::string body;
    return ReadFrame(fd, body) == 0 ? 0 : 1;
  });
  LogCapture log;
  ServiceState state;
  auto connector = TestConnector::Make();
  connector->Register(state);
  child.Tell(1);
  EXPECT_EQ(child.Wait(), 0);
  EXPECT_TRUE(log.Has("refused a client of user 4343"));
  connector.reset();
  velt::hofkit::sendra::WaitForRuntimeThreads(0);
}

TEST(Peers, AMemberOfTheAdmittedGroupIsServed) {
  if (::geteuid() != 0) GTEST_SKIP() << "acting as another user needs root";
  TempRuntimeDir dir;
  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
  const std::string runtimeDir = dir.path() + "/run";
  ScopedEnv where("SENDRA_RUNTIME_DIR", runtimeDir);
  ScopedEnv group("SENDRA_ALLOW_GROUP", "4242");
  Child child([](Child& self) {
    if (self.Hear() != 1 || !BecomeOtherUser(false)) return 10;
    return Call(TestConnector::Make()->Connect(), 0, kEcho, {}, "member") == "member" ? 0 : 1;
  });
  ServiceState state;
  auto connector = TestConnector::Make();
  connector->Register(state);
  struct stat info;
  ASSERT_EQ(::stat(runtimeDir.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0710u);
  EXPECT_EQ(info.st_gid, 4242u);
  ASSERT_EQ(::stat((runtimeDir + "/TEST.sock").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0660u);
  EXPECT_EQ(info.st_gid, 4242u);
  child.Tell(1);
  EXPECT_EQ(child.Wait(), 0);
  connector.reset();
  velt::hofkit::sendra::WaitForRuntimeThreads(0);
}

}  // namespace
}  // namespace rt
