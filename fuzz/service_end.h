// The service end that the frame fuzz target and the seed tool talk to: a real listening service
// of the runtime, in a runtime dir of its own, whose server stub and objects are the library's
// over default implementations; plus the socket plumbing both need.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <velt/hofkit/sendra/sendra.h>

#include "testkit.h"

namespace fuzzkit {

namespace sendra = velt::hofkit::sendra;
namespace tincta = velt::iface::tincta;
namespace tk = velt::iface::tincta::testkit;

// Every object a request can reach is a live default implementation.
class Configuration : public tk::DefaultConfiguration {
 public:
  // Like the getters below, makes a new object on every call. The caller gets the only reference,
  // and nothing set through one object shows in the next.
  std::shared_ptr<tincta::ICurvePresets> getCurvePresets() override {
    return std::make_shared<tk::DefaultCurvePresets>();
  }
  std::shared_ptr<tincta::ICMSets> getCMSets() override {
    return std::make_shared<tk::DefaultCMSets>();
  }
  std::shared_ptr<tincta::IProfiles> getInputProfiles() override {
    return std::make_shared<tk::DefaultProfiles>();
  }
  std::shared_ptr<tincta::IProfiles> getOutputProfiles() override {
    return std::make_shared<tk::DefaultProfiles>();
  }
  std::shared_ptr<tincta::IColorModes> getColorModes() override {
    return std::make_shared<tk::DefaultColorModes>();
  }
  std::shared_ptr<tincta::ISpotcolors> getSpotcolors() override {
    return std::make_shared<tk::DefaultSpotcolors>();
  }
  std::shared_ptr<tincta::IColorMappings> getColorMappings() override {
    return std::make_shared<tk::DefaultColorMappings>();
  }
  std::shared_ptr<tincta::IColorBars> getColorBars() override {
    return std::make_shared<tk::DefaultColorBars>();
  }
  std::shared_ptr<tincta::IInformationBars> getInformationBars() override {
    return std::make_shared<tk::DefaultInformationBars>();
  }
  std::shared_ptr<tincta::IColorDefaults> getColorDefaults() override {
    return std::make_shared<tk::DefaultColorDefaults>();
  }
  std::shared_ptr<tincta::ITrappingPresets> getTrappingPresets() override {
    return std::make_shared<tk::DefaultTrappingPresets>();
  }
  std::shared_ptr<tincta::IConversionData> getConversionData() override {
    return std::make_shared<tk::DefaultConversionData>();
  }
  std::shared_ptr<tincta::IProcedureConfiguration> getProcedureConfiguration() override {
    return std::make_shared<tk::DefaultProcedureConfiguration>();
  }
  std::shared_ptr<tincta::IColorValidation> getColorValidation() override {
    return std::make_shared<tk::DefaultColorValidation>();
  }
};

// The entry object of the service. Both methods ignore their arguments, so any name or flag in a
// request leads to a live object.
class Root : public tk::DefaultServer {
 public:
  std::shared_ptr<tincta::ISettings> getSettingsServer(const std::string&) override {
    return std::make_shared<tk::DefaultSettings>();
  }
  std::shared_ptr<tincta::IConfiguration> openConfiguration(const std::string&, bool,
                                                            bool) override {
    // The class above and not the plain default, so that the getters behind it return objects as
    // well.
    return std::make_shared<Configuration>();
  }
};

// Also the name of the socket file, <dir>/fuzzservice.sock. The clean-up list in UseOwnRuntimeDir
// spells the name out and must change with it.
constexpr const char* kServiceComponent = "fuzzservice";

class ServiceConnector : public sendra::Connector {
 public:
  void Register(std::shared_ptr<tincta::IServer> root,
                std::shared_ptr<tincta::InterfaceBrokers> brokers) {
    // The runtime is given only a bare address. The `root` captured by the lambda below is what
    // keeps the object alive for as long as the registration holds the lambda.
    void* object = root.get();
    RegisterServerImpl(kServiceComponent, false, "Server", object,
                       [root, brokers](void* address, int objectId,
                                       std::shared_ptr<sendra::ConnectionHandler> handler) {
                         // Each stub gets its own shared reference to the root besides the
                         // address, so it does not depend on the registration for the object's
                         // life.
                         return brokers->broker->makeServerStub(address, objectId,
                                                                std::move(handler), brokers, root);
                       },
                       {"tincta", "vendaro"});
  }
  void Unregister() { UnregisterServerImpl(); }
};

// Makes a runtime dir of its own for this process and points the runtime at it; it goes with
// its sockets when the process exits.
inline std::string UseOwnRuntimeDir() {
  // Static because mkdtemp writes the chosen name over the X's and the exit handler reads it
  // later. Call this function once per process: a second call would find no X's left, mkdtemp
  // would fail and the process would abort.
  static char dir[] = "/tmp/tincta-fuzz-XXXXXX";
  if (::mkdtemp(dir) == nullptr) std::abort();
  ::setenv("SENDRA_RUNTIME_DIR", dir, 1);
  // rmdir removes only an empty directory, so the files go first. A name that was never created
  // just makes unlink fail, which is ignored. Any new file in the directory needs an entry here.
  std::atexit([] {
    for (const char* name : {"/TINCTA.sock", "/fuzzservice.sock", "/fuzzservice.lock"}) {
      ::unlink((std::string(dir) + name).c_str());
    }
    ::rmdir(dir);
  });
  return dir;
}

// Returns a connected blocking socket that the caller must close. Failure ends the process, so
// callers have no error to check.
inline int ConnectTo(const std::string& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // Copies at most one byte less than the field holds; the zeroed struct supplies the terminator.
  // A longer path would be cut short, so paths must stay below the size of sun_path.
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  if (fd < 0 || ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
    std::abort();
  return fd;
}

// Returns a listening socket that the caller must close, or ends the process on failure.
inline int ListenAt(const std::string& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  ::unlink(path.c_str());
  // bind refuses a path that already exists, so the unlink above must come first. Once listen has
  // returned, clients can connect before anyone calls accept.
  if (fd < 0 || ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(fd, 16) != 0)
    std::abort();
  return fd;
}

// Reads the first frame, the service's greeting, whole.
inline bool ReadGreeting(int fd) {
  unsigned char header[12];
  std::size_t have = 0;
  // A stream socket may hand over fewer bytes than asked for, so reading goes on until the header
  // is whole.
  while (have < sizeof header) {
    ssize_t got = ::read(fd, header + have, sizeof header - have);
    // End of stream and errors both give false, and FeedService then sends nothing.
    if (got <= 0) return false;
    have += static_cast<std::size_t>(got);
  }
  // The first four header bytes are the length of what follows the header, lowest byte first: 10
  // 01 00 00 (hex) gives 16 + 256 = 272. The top byte is widened before its shift so that it
  // cannot reach the sign bit of an int.
  std::size_t body =
      header[0] | header[1] << 8 | header[2] << 16 | static_cast<std::size_t>(header[3]) << 24;
  // The content is thrown away; it is read only to leave the socket at the start of the next
  // frame. A length of 0 skips the loop.
  std::vector<unsigned char> rest(body);
  have = 0;
  while (have < body) {
    ssize_t got = ::read(fd, rest.data() + have, body - have);
    if (got <= 0) return false;
    have += static_cast<std::size_t>(got);
  }
  return true;
}

// Writes the bytes, ends the writing side and reads until the peer closes, all at once, so that
// neither side can block the other on a full socket.
inline void Exchange(int fd, const unsigned char* data, std::size_t size,
                     std::vector<unsigned char>* received = nullptr) {
  std::size_t written = 0;
  bool writing = true;
  // With nothing to send, the peer gets its end of input at once and only the reading is left.
  if (size == 0) {
    ::shutdown(fd, SHUT_WR);
    writing = false;
  }
  for (;;) {
    // POLLOUT is asked for only while there is data left. A socket is writable most of the time,
    // so asking for it longer would make poll return at once and the loop spin.
    pollfd ready{fd, static_cast<short>(POLLIN | (writing ? POLLOUT : 0)), 0};
    if (::poll(&ready, 1, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (writing && (ready.revents & (POLLOUT | POLLERR | POLLHUP)) != 0) {
      // MSG_NOSIGNAL turns a write to a closed peer into an error instead of a SIGPIPE that would
      // end the process. A send may take only part: of 100,000 bytes it may accept 60,000, and the
      // next round goes on with the other 40,000.
      ssize_t sent = ::send(fd, data + written, size - written, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (sent > 0) written += static_cast<std::size_t>(sent);
      // On a lasting error the rest is given up by counting it as written. The next test then ends
      // the writing side, and reading goes on.
      if (sent < 0 && errno != EAGAIN && errno != EINTR) written = size;
      if (written == size) {
        ::shutdown(fd, SHUT_WR);
        writing = false;
      }
    }
    if ((ready.revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
      unsigned char chunk[65536];
      ssize_t got = ::recv(fd, chunk, sizeof chunk, MSG_DONTWAIT);
      if (got > 0) {
        if (received) received->insert(received->end(), chunk, chunk + got);
        // Back to poll after each chunk, so that writing gets its turn between reads.
        continue;
      }
      // 0 means the peer has closed, the normal end. EAGAIN and EINTR only mean nothing was read
      // this time; other errors end the exchange. The descriptor stays open for the caller to
      // close.
      if (got == 0 || (errno != EAGAIN && errno != EINTR)) return;
    }
  }
}

}  // namespace fuzzkit
