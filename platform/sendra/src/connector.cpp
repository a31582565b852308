// Where a service lives: its socket, the accept thread and the connections it accepted.
#include "velt/hofkit/sendra/connector.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <new>
#include <sstream>
#include <system_error>
#include <thread>

#include "internal.h"
#include "velt/hofkit/sendra/runtime.h"

namespace velt {
namespace hofkit {
namespace sendra {

namespace Ipc {

DataConnection::DataConnection(std::shared_ptr<ConnectionHandler> handler)
    : handler_(std::move(handler)) {}
std::shared_ptr<ConnectionHandler> DataConnection::GetConnectionHandler() const { return handler_; }
IServerListener::~IServerListener() = default;

}  // namespace Ipc

IReceiver::~IReceiver() = default;

namespace detail {
namespace {

using Reason = ConnectFailure::Reason;

// What LastConnectFailure tells; each connect of the thread starts it afresh.
thread_local ConnectFailure lastConnectFailure;

// The connect under way on this thread, for the connection request that follows it.
struct Connecting {
  // Only its address is compared, to tell whether a connection passed in later is the one this
  // thread connected last. It owns nothing and is not dereferenced.
  const ConnectionHandler* connection = nullptr;
  std::string where;  // the socket and the setting that chose its dir
  int connectTimeoutMs = 0;
  // ConnectImpl sets it even when the timeout is 0, so it means something only together with
  // connectTimeoutMs > 0.
  std::chrono::steady_clock::time_point deadline;  // of the answer, with a connect timeout
};
// ConnectImpl fills this in as its last step, and RequestConnection and RefuseConnection read it.
// All of them must therefore run on the same thread. On another thread the socket is reported as
// unknown.
thread_local Connecting connecting;

// Logs the message and keeps it for LastConnectFailure. If a thread reports several failures in
// one connect, the last one stays.
void ConnectFailed(Reason reason, const char* file, const char* function, int line,
                   const std::string& message) {
  // The message goes in as an argument, not as the format, because paths and component ids in it
  // may contain a percent sign.
  LogFailure(file, function, line, "%s", message.c_str());
  lastConnectFailure.reason = reason;
  lastConnectFailure.message = message;
}

// Reports the failure of a connect with the caller's place in the source.
#define SENDRA_CONNECT_FAILED(reason, message) \
  ::velt::hofkit::sendra::detail::ConnectFailed(reason, __FILE__, __func__, __LINE__, message)

// Copies the text at once, since strerror may reuse its buffer on a later call.
std::string Errno(int error) { return std::strerror(error); }

// A protocol checksum as a peer sent it, for a record: quoted, at most 64 characters, bytes that
// are not printable as \xNN.
std::string ShownChecksum(const std::string& checksum) {
  if (checksum.empty()) return "empty";
  constexpr std::size_t kShown = 64;
  std::string text = "\"";
  // The limit counts bytes of input, not of output. An escaped byte takes four characters, so 64
  // unprintable bytes give 256 characters between the quotes.
  for (std::size_t i = 0; i < checksum.size() && i < kShown; ++i) {
    // Without the cast, a byte from 0x80 up could be negative where char is signed, and would
    // print as more than two hex digits.
    const unsigned char c = static_cast<unsigned char>(checksum[i]);
    // Quote and backslash are escaped too, so the closing quote stays unambiguous. For example,
    // the three bytes a, newline, quote are shown as "a\x0a\x22".
    if (c >= 0x20 && c < 0x7f && c != '"' && c != '\\') {
      text += static_cast<char>(c);
    } else {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\x%02x", c);
      text += escaped;
    }
  }
  text += '"';
  if (checksum.size() > kShown) text += " (cut; " + std::to_string(checksum.size()) + " bytes)";
  return text;
}

// The id becomes a file name in the runtime dir. A slash would lead out of that dir, and a zero
// byte would cut the path short when it is passed as a C string. Length is not checked here but in
// FillAddress, on the whole path.
bool SafeComponentId(const std::string& componentId) {
  return !componentId.empty() && componentId != "." && componentId != ".." &&
         componentId.find('/') == std::string::npos && componentId.find('\0') == std::string::npos;
}

// False when the path does not fit; the caller reports.
bool FillAddress(const std::string& path, sockaddr_un& address) {
  std::memset(&address, 0, sizeof address);
  address.sun_family = AF_UNIX;
  // Equality is refused as well, because the terminating zero needs a place. With the 108 bytes
  // that Linux gives sun_path, the longest path is 107 bytes. The memset above supplies the zero,
  // so the copy leaves it out.
  if (path.size() >= sizeof address.sun_path) return false;
  std::memcpy(address.sun_path, path.c_str(), path.size());
  return true;
}

// The runtime dir, made 0700 (0710 with the admitted group) if it is missing. One that exists must
// be one that a client of this user would trust.
bool EnsureDirectory(const RuntimeLocation& location, const AllowedGroup& group) {
  const std::string& dir = location.dir;
  const bool groupMode = !group.name.empty();
  const mode_t mode = groupMode ? kGroupDirMode : 0700;
  // Tries to make the dir first and looks at an existing one only after EEXIST, so no gap opens
  // between a check and the creation. Only the last path component is made; a missing parent ends
  // in the failure below.
  if (::mkdir(dir.c_str(), mode) == 0) {
    // The umask may have taken bits away from the mode given to mkdir, so it is set again
    // explicitly. A uid of -1 leaves the owner as it is and changes the group alone.
    if (::chmod(dir.c_str(), mode) != 0 ||
        (groupMode && ::chown(dir.c_str(), static_cast<uid_t>(-1), group.gid) != 0)) {
      SENDRA_FAIL("cannot set the mode of %s: %s", dir.c_str(), std::strerror(errno));
      return false;
    }
    return true;
  }
  if (errno != EEXIST) {
    SENDRA_FAIL("cannot make the runtime dir %s (%s): %s; not listening", dir.c_str(),
                location.origin.c_str(), std::strerror(errno));
    return false;
  }
  struct stat info;
  // Uses lstat so that a symbolic link is judged as a link and not as the dir it points to.
  if (::lstat(dir.c_str(), &info) != 0) {
    SENDRA_FAIL("cannot look at the runtime dir %s (%s): %s; not listening", dir.c_str(),
                location.origin.c_str(), std::strerror(errno));
    return false;
  }
  // An empty string means that nothing speaks against the dir; otherwise the text is the reason
  // and goes straight into the log.
  const std::string distrust = DistrustOfDir(dir, info, group, false);
  if (!distrust.empty()) {
    SENDRA_FAIL("%s (%s); not listening%s", distrust.c_str(), location.origin.c_str(),
                FallbackAdvice(location).c_str());
    return false;
  }
  return true;
}

// connect() that gives up at the connect timeout (0: none); 0 or the errno, ETIMEDOUT when the
// time ran out. At a full listen queue a blocking connect() on a Unix socket waits until the
// service accepts, and a non-blocking one fails at once with nothing to poll for; so the kernel
// waits, bounded by SO_SNDTIMEO, which is then cleared again for the channel's blocking writes.
int ConnectWithin(int fd, const sockaddr_un& address, int timeoutMs) {
  using Clock = std::chrono::steady_clock;
  // One deadline covers all tries, so a connect that signals keep interrupting does not get a
  // fresh allowance each time.
  const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    if (timeoutMs > 0) {
      const long long left =
          std::chrono::duration_cast<std::chrono::microseconds>(deadline - Clock::now()).count();
      // This must come before the option is set: a zero timeval in SO_SNDTIMEO means no limit, so
      // a used-up allowance would turn into an endless wait.
      if (left <= 0) return ETIMEDOUT;
      timeval limit{};
      // The rest is split into whole seconds and microseconds. With 1500000 microseconds left,
      // tv_sec is 1 and tv_usec is 500000.
      limit.tv_sec = static_cast<time_t>(left / 1000000);
      limit.tv_usec = static_cast<suseconds_t>(left % 1000000);
      if (::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit) != 0) return errno;
    }
    // EISCONN counts as success, because a try repeated after an interruption may find the socket
    // already connected.
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 ||
        errno == EISCONN) {
      break;
    }
    if (errno == EINTR) continue;
    // When SO_SNDTIMEO runs out, the kernel reports one of these codes rather than ETIMEDOUT. They
    // are mapped to one value so that callers need to test only for that.
    return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINPROGRESS ? ETIMEDOUT : errno;
  }
  if (timeoutMs > 0) {
    // An all-zero timeval lifts the limit again. If that fails, the errno is returned although the
    // socket is connected, and the caller closes it like any other failure.
    timeval none{};
    if (::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &none, sizeof none) != 0) return errno;
  }
  return 0;
}

// flock() that gives up at the timeout (0: none); 0 or the errno, ETIMEDOUT when the time ran out.
// flock has no timeout of its own: a try that does not block, again after growing pauses.
int LockWithin(int fd, int timeoutMs) {
  // Without a limit the kernel does the waiting, and only an interrupted call is repeated.
  if (timeoutMs <= 0) {
    while (::flock(fd, LOCK_EX) != 0) {
      if (errno != EINTR) return errno;
    }
    return 0;
  }
  using Clock = std::chrono::steady_clock;
  const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  std::chrono::milliseconds pause(1);
  for (;;) {
    // The try comes before the look at the clock, so a free lock is taken even if the allowance is
    // tiny, and there is one more try after the last pause.
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return 0;
    if (errno == EINTR) continue;
    if (errno != EWOULDBLOCK) return errno;
    const Clock::duration left = deadline - Clock::now();
    if (left <= Clock::duration::zero()) return ETIMEDOUT;
    // The pauses run 1, 2, 4, 8, 16, 32 and then 50 ms. The last is cut to the time left, so the
    // wait does not run a whole pause past the deadline.
    std::this_thread::sleep_for(std::min<Clock::duration>(pause, left));
    pause = std::min(pause * 2, std::chrono::milliseconds(50));
  }
}

// The process that holds a flock() of the file open at fd, as /proc/locks tells; 0 when unknown.
pid_t LockHolder(int fd) {
  struct stat info;
  if (::fstat(fd, &info) != 0) return 0;
  char id[64];
  // Builds the file's name as /proc/locks writes it: major and minor device number in hex, the
  // inode in decimal. Device 8:1 with inode 5678 gives "08:01:5678".
  std::snprintf(id, sizeof id, "%02x:%02x:%lu", static_cast<unsigned>(major(info.st_dev)),
                static_cast<unsigned>(minor(info.st_dev)), static_cast<unsigned long>(info.st_ino));
  // If the file cannot be read, the loop does not run and the answer is 0, unknown. The result
  // serves only to word a log message.
  std::ifstream locks("/proc/locks");
  for (std::string line; std::getline(locks, line);) {
    // "1: FLOCK  ADVISORY  WRITE 1234 08:01:5678 0 EOF"; waiters' lines have "->" second.
    std::istringstream fields(line);
    std::string number, type, mode, access, pid, file;
    fields >> number >> type >> mode >> access >> pid >> file;
    // In a waiter's line the arrow lands in type, so only the line of a holder can match.
    if (type == "FLOCK" && file == id) return static_cast<pid_t>(std::atol(pid.c_str()));
  }
  return 0;
}

// A socket connected to the component's service, or -1 (logged). Only a service that this user
// can trust is connected to: one in a runtime dir of this user closed to others whose server runs
// as this user, or, with SENDRA_ALLOW_GROUP, one that another user set up for that group and runs
// as that user. Nothing is written on the socket.
int ConnectToService(const std::string& componentId, int timeoutMs, std::string& where) {
  // The checks run from the outside in: path length, dir, socket file, connect, then the peer's
  // credentials. Each failure records its own reason for LastConnectFailure, and the caller owns
  // the descriptor that is returned on success.
  const RuntimeLocation location = FindRuntimeDir();
  AllowedGroup group;
  // A client goes on after an unknown group name, whereas RegisterServerImpl refuses to listen
  // with one.
  if (!ReadAllowedGroup(group) && FirstTimeBad("SENDRA_ALLOW_GROUP", group.unknown)) {
    SENDRA_WARN(
        "ignoring SENDRA_ALLOW_GROUP=%s: it names no group; only services of this user "
        "are trusted",
        group.unknown.c_str());
  }
  // RegisterServerImpl builds the same path from the same parts. Both must change together, or
  // clients look where no service listens.
  const std::string path = location.dir + "/" + componentId + ".sock";
  // Every report names the socket and the setting that chose its dir.
  where = path + " (" + location.origin + ")";
  sockaddr_un address;
  if (!FillAddress(path, address)) {
    SENDRA_CONNECT_FAILED(Reason::Other, "cannot connect to " + where + ": the path is too long");
    return -1;
  }
  struct stat dirInfo;
  struct stat socketInfo;
  if (::lstat(location.dir.c_str(), &dirInfo) != 0) {
    // errno is saved first, since building the message allocates and may call functions that
    // change it.
    const int error = errno;
    if (error == ENOENT) {
      SENDRA_CONNECT_FAILED(Reason::NoRuntimeDir,
                            "no service at " + where + ": the runtime dir does not exist");
    } else {
      SENDRA_CONNECT_FAILED(Reason::Other, "no service at " + where +
                                               ": cannot look at the runtime dir: " + Errno(error));
    }
    return -1;
  }
  // The socket is looked at only once the dir has passed: in a dir that others can write to, what
  // lstat says about a file could change at any moment.
  std::string distrust = DistrustOfDir(location.dir, dirInfo, group, true);
  if (distrust.empty()) {
    if (::lstat(path.c_str(), &socketInfo) != 0) {
      const int error = errno;
      SENDRA_CONNECT_FAILED(error == ENOENT ? Reason::NoSocket : Reason::Other,
                            "no service at " + where + ": " +
                                (error == ENOENT ? std::string("no socket there") : Errno(error)));
      return -1;
    }
    distrust = DistrustOfSocket(path, socketInfo, dirInfo, group);
  }
  // Covers both checks above; whichever found a reason left its text in distrust.
  if (!distrust.empty()) {
    SENDRA_CONNECT_FAILED(Reason::NotTrusted, "not connecting to " + where + ": " + distrust +
                                                  FallbackAdvice(location));
    return -1;
  }
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    SENDRA_CONNECT_FAILED(Reason::Other,
                          "cannot connect to " + where + ": no socket: " + Errno(errno));
    return -1;
  }
  const int error = ConnectWithin(fd, address, timeoutMs);
  if (error != 0) {
    // ConnectWithin returns ETIMEDOUT also for its mapped codes, so a full listen queue is
    // reported as no answer, while ECONNREFUSED means that the file has outlived its listener.
    if (error == ETIMEDOUT) {
      SENDRA_CONNECT_FAILED(Reason::NoAnswer,
                            "the service at " + where + " did not take the connection within " +
                                std::to_string(timeoutMs) + " ms (SENDRA_CONNECT_TIMEOUT_MS)");
    } else if (error == ECONNREFUSED) {
      SENDRA_CONNECT_FAILED(Reason::NobodyListens,
                            "no service at " + where +
                                ": a socket is there but nobody listens on it (a service that "
                                "ended without removing it)");
    } else {
      SENDRA_CONNECT_FAILED(Reason::Other, "cannot connect to " + where + ": " + Errno(error));
    }
    ::close(fd);
    return -1;
  }
  // The socket's file could have been replaced since it was looked at; the kernel's record of
  // who listens cannot.
  ucred peer{};
  socklen_t length = sizeof peer;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0) {
    SENDRA_CONNECT_FAILED(Reason::Other,
                          "cannot tell who serves at " + where + ": " + Errno(errno));
    ::close(fd);
    return -1;
  }
  // The comparison is with the dir's owner, not with this process's user, because a service
  // admitted through the group may belong to another user. If the dir belongs to user 1000 and the
  // server runs as 1001, the connection is dropped.
  if (peer.uid != dirInfo.st_uid) {
    SENDRA_CONNECT_FAILED(Reason::NotTrusted,
                          "not connecting: the service at " + where + " runs as user " +
                              std::to_string(peer.uid) + ", not as user " +
                              std::to_string(dirInfo.st_uid) + ", the owner of its runtime dir" +
                              FallbackAdvice(location));
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

// What a Connector shares with its accept thread and with the callbacks of its connections. The
// thread holds a strong reference and the callbacks a weak one, so the state outlives the thread
// but is not kept alive by its own connections. The mutex guards the fields below it; work that
// can block or call back is done outside it.
class ConnectorState : public std::enable_shared_from_this<ConnectorState> {
 public:
  void AcceptLoop(int listenFd, int wakeFd);
  void Forget(Connection* connection);

  std::mutex mutex;
  std::string checksum;
  // One object is handed to all accepted connections. Registering again under the same id calls
  // Set on it instead of replacing it.
  std::shared_ptr<ServerRegistration> registration;
  // Copied for each accepted client, so a change reaches only clients that connect later.
  std::vector<std::string> modules;
  // Strong references. An entry leaves through Forget when its connection is lost, or with the
  // whole list when the server is unregistered.
  std::vector<std::shared_ptr<Connection>> connections;
  std::string componentId;
  std::string socketPath;
  std::string allowGroup;
  // Device and inode identify the socket file that this connector made, so that unregistering does
  // not remove a successor at the same path.
  dev_t socketDevice = 0;
  ino_t socketInode = 0;
  int listenFd = -1;
  // A pipe: the accept thread polls the read end, and UnregisterServerImpl writes one byte to the
  // other end to stop it.
  int wakeFds[2] = {-1, -1};
  std::thread acceptThread;
  // The process that registered. After a fork the child sees a different getpid() and knows by it
  // that the accept thread is not its own.
  pid_t pid = 0;
  // Stays true when the accept thread ends by itself after an error, so IsListening asks for
  // accepting as well.
  bool listening = false;
  bool accepting = false;  // the accept thread runs
  // Set while unregistering, so that a client accepted at that moment is closed instead of being
  // added to the list.
  bool stopping = false;
};

namespace {

// Every connector of the process, for the question whether one listens under a component id.
std::mutex& ConnectorsMutex() {
  static std::mutex* const mutex = new std::mutex;  // never destroyed: connectors may outlive it
  return *mutex;
}
// Holds weak references, so the list keeps no connector alive. Touch it only with ConnectorsMutex
// held.
std::vector<std::weak_ptr<ConnectorState>>& Connectors() {
  static auto* const connectors = new std::vector<std::weak_ptr<ConnectorState>>;
  return *connectors;
}

void Enlist(const std::shared_ptr<ConnectorState>& state) {
  std::lock_guard<std::mutex> lock(ConnectorsMutex());
  auto& connectors = Connectors();
  // Expired entries are dropped here, at each new connector, which keeps the list from growing
  // with every connector that ever existed.
  connectors.erase(
      std::remove_if(connectors.begin(), connectors.end(),
                     [](const std::weak_ptr<ConnectorState>& entry) { return entry.expired(); }),
      connectors.end());
  connectors.push_back(state);
}

}  // namespace

// Called through the callback set in AcceptLoop. An unknown pointer is ignored, as happens once
// UnregisterServerImpl has emptied the list.
void ConnectorState::Forget(Connection* connection) {
  // Declared before the lock so that it is destroyed after the unlock. If this is the last
  // reference, the connection's destructor then runs without the mutex.
  std::shared_ptr<Connection> gone;
  {
    std::lock_guard<std::mutex> lock(mutex);
    for (auto it = connections.begin(); it != connections.end(); ++it) {
      if (it->get() == connection) {
        gone = std::move(*it);
        connections.erase(it);
        break;
      }
    }
  }
}

void ConnectorState::AcceptLoop(int listenFd, int wakeFd) {
  std::string admitted;
  {
    // RegisterServerImpl starts this thread while it holds the mutex, so this lock also waits
    // until all fields are filled in. The group is read once and holds for as long as the thread
    // runs.
    std::lock_guard<std::mutex> lock(mutex);
    admitted = allowGroup;
  }
  // Clears accepting on every way out of the loop, so IsListening stops saying yes also after an
  // error.
  struct Ended {
    ConnectorState& state;
    ~Ended() {
      std::lock_guard<std::mutex> lock(state.mutex);
      state.accepting = false;
    }
  } ended{*this};
  for (;;) {
    pollfd ready[2] = {{listenFd, POLLIN, 0}, {wakeFd, POLLIN, 0}};
    if (::poll(ready, 2, -1) < 0) {
      if (errno == EINTR) continue;
      SENDRA_FAIL("waiting for clients failed: %s", std::strerror(errno));
      return;
    }
    // Checked before the listening socket, so a stop wins over clients that are still queued. The
    // byte is not read, so the pipe stays readable and later polls see it too.
    if (ready[1].revents != 0) return;
    if ((ready[0].revents & POLLIN) == 0) {
      if ((ready[0].revents & (POLLERR | POLLHUP | POLLNVAL)) != 0) {
        SENDRA_FAIL("the listening socket failed; no more clients are accepted");
        return;
      }
      continue;
    }
    int fd = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      // An interruption, or a client that gave up while it was queued, concerns only that one try.
      if (errno == EINTR || errno == EAGAIN || errno == ECONNABORTED) continue;
      SENDRA_FAIL("accepting a client failed: %s", std::strerror(errno));
      if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
        // Out of descriptors: back off rather than spin; the wake pipe still ends the wait.
        ::poll(&ready[1], 1, 100);
        continue;
      }
      return;
    }
    ucred peer{};
    socklen_t length = sizeof peer;
    // Decided on the kernel's credentials before anything is sent. A refused client gets no
    // greeting, only the end of the connection.
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0 ||
        !IsPeerAdmitted(peer.uid, peer.gid, admitted)) {
      SENDRA_FAIL(
          "refused a client of user %u: neither this service's user nor admitted by "
          "SENDRA_ALLOW_GROUP",
          static_cast<unsigned>(peer.uid));
      ::close(fd);
      continue;
    }
    std::shared_ptr<Connection> connection;
    bool stop = false;
    bool taken = false;  // Create owns the socket, also when it throws
    std::string greeting;
    try {
      std::shared_ptr<ServerRegistration> current;
      std::vector<std::string> names;
      {
        // Takes a consistent set of values under the lock and creates the connection outside it.
        std::lock_guard<std::mutex> lock(mutex);
        current = registration;
        names = modules;
        greeting = checksum;
      }
      // Set before the call, because a throw from within Create must not lead to a second close of
      // the same descriptor below.
      taken = true;
      connection = Connection::Create(fd, true, std::move(names), std::move(current));
      // A strong reference here would form a ring: state, connection list, callback, state. The
      // raw pointer avoids the same with the connection itself, and Forget uses it only as a key.
      std::weak_ptr<ConnectorState> self = shared_from_this();
      Connection* raw = connection.get();
      connection->SetOnLost([self, raw] {
        if (std::shared_ptr<ConnectorState> state = self.lock()) state->Forget(raw);
      });
      std::lock_guard<std::mutex> lock(mutex);
      // The test and the insertion share one lock, so a connection is not added once stopping has
      // been seen.
      stop = stopping;
      if (!stop) connections.push_back(connection);
    } catch (const std::bad_alloc&) {
      // This client is turned away; the service and its other clients go on.
      SENDRA_FAIL("no memory to accept a client; closing its connection");
      // Three cases: a finished connection closes itself, a failed Create has already dealt with
      // the socket, and before Create the descriptor still belongs to this loop.
      if (connection) {
        connection->Close();
      } else if (!taken) {
        ::close(fd);
      }
      continue;
    }
    // Runs after the lock above is released, since the lost callback leads to Forget, which takes
    // the same mutex.
    if (stop || !connection->Open(greeting)) connection->Close();
    if (stop) return;
  }
}

}  // namespace detail

// Enlisted from the start, before it listens; IsListening sorts out the idle ones by their flags.
Connector::Connector() : state_(std::make_shared<detail::ConnectorState>()) {
  detail::Enlist(state_);
}

// Waits for the accept thread and closes the accepted connections, so destroying a connector that
// listens can block for a moment.
Connector::~Connector() { UnregisterServerImpl(); }

bool Connector::LogCall(unsigned int, unsigned int, std::shared_ptr<ConnectionHandler>) {
  return false;
}

std::shared_ptr<ByteStream> Connector::Receive(std::shared_ptr<ByteStream>,
                                               std::shared_ptr<ConnectionHandler>) {
  return nullptr;
}

void Connector::Disconnected(std::shared_ptr<ConnectionHandler>) {}
void Connector::ClientConnected(std::shared_ptr<Ipc::DataConnection>) {}
void Connector::Disconnected() {}

// Serves both roles: a service sends it as its greeting, and a client compares it with what it is
// greeted with. Accepted clients keep the greeting they got. Left empty on the client side, it
// turns the comparison off.
void Connector::SetProtocolChecksum(const std::string& checksum) {
  std::lock_guard<std::mutex> lock(state_->mutex);
  state_->checksum = checksum;
}

// Connects, waits for the greeting and compares checksums. Null means failure, with the reason in
// LastConnectFailure. The second parameter is not used.
std::shared_ptr<ConnectionHandler> Connector::ConnectImpl(std::string componentId, std::string,
                                                          std::vector<std::string> modules) {
  detail::lastConnectFailure = ConnectFailure();
  // Cleared up front, so that after a failed connect no later request is matched with the socket
  // of an earlier one.
  detail::connecting = detail::Connecting();
  if (!detail::SafeComponentId(componentId)) {
    SENDRA_CONNECT_FAILED(detail::Reason::Other, "not a component id: \"" + componentId + "\"");
    return nullptr;
  }
  const int timeoutMs = detail::ReadSettings().connectTimeoutMs;
  std::string where;
  int fd = detail::ConnectToService(componentId, timeoutMs, where);
  if (fd < 0) return nullptr;
  std::shared_ptr<detail::Connection> connection =
      detail::Connection::Create(fd, false, std::move(modules), nullptr);
  // The clock starts after the socket has connected, so greeting and request share an allowance of
  // their own. With a timeout of 5000 ms, the connect may take up to 5000 ms and the deadline
  // still lies 5000 ms after it.
  const auto start = std::chrono::steady_clock::now();
  std::string why;
  using Hello = detail::Channel::Hello;
  // Each result maps to a reason that callers can tell apart: Late to NoAnswer, Closed to Closed,
  // Bad to BadGreeting and Failed to Other.
  switch (connection->ReceiveGreeting(why)) {
    case Hello::Ok:
      break;
    case Hello::Late:
      SENDRA_CONNECT_FAILED(detail::Reason::NoAnswer,
                            "the service at " + where + " did not accept the connection: " + why);
      return nullptr;
    case Hello::Closed:
      SENDRA_CONNECT_FAILED(detail::Reason::Closed,
                            "the service at " + where + " did not accept the connection: " + why +
                                " (a service admits only its own user and the group of its "
                                "SENDRA_ALLOW_GROUP; or it ended)");
      return nullptr;
    case Hello::Bad:
      SENDRA_CONNECT_FAILED(detail::Reason::BadGreeting, "not connecting to the service at " +
                                                             where + ": a bad greeting: " + why);
      return nullptr;
    case Hello::Failed:
      SENDRA_CONNECT_FAILED(detail::Reason::Other, "cannot connect to " + where + ": " + why);
      return nullptr;
  }
  std::string expected;
  {
    std::lock_guard<std::mutex> lock(state_->mutex);
    expected = state_->checksum;
  }
  // Nothing goes to a service of another revision: the same method ids would name other methods.
  const std::string greeted = connection->GetProtocolChecksum();
  // An empty expectation accepts any service. The reverse does not hold: a service that greets
  // with an empty checksum is refused by a client that has one.
  if (!expected.empty() && greeted != expected) {
    SENDRA_CONNECT_FAILED(detail::Reason::DefinitionDiffers,
                          "not connecting to the service at " + where +
                              ": the interface definitions differ (the service's protocol "
                              "checksum is " +
                              detail::ShownChecksum(greeted) + ", this program's is \"" + expected +
                              "\"); a client and its service must be built from the same "
                              "interface definition");
    return nullptr;
  }
  // Recorded only now that nothing can fail any more, for the RequestConnection or
  // RefuseConnection that follows on this thread.
  detail::connecting.connection = connection.get();
  detail::connecting.where = where;
  detail::connecting.connectTimeoutMs = timeoutMs;
  detail::connecting.deadline = start + std::chrono::milliseconds(timeoutMs);
  return connection;
}

// Sends the first request on a fresh connection and returns the reply. When Send gives nothing,
// the cause is worked out afterwards from whether the connection is still open and from the clock.
std::shared_ptr<ByteStream> Connector::RequestConnection(
    const std::shared_ptr<ConnectionHandler>& connection, std::shared_ptr<ByteStream> request) {
  using Clock = std::chrono::steady_clock;
  const detail::Connecting& context = detail::connecting;
  const std::string where = connection && context.connection == connection.get()
                                ? context.where
                                : std::string("an unknown socket");
  // The cast also yields null for a null connection, so this one test covers both cases.
  auto* own = dynamic_cast<detail::Connection*>(connection.get());
  if (own == nullptr) {
    SENDRA_CONNECT_FAILED(detail::Reason::Other,
                          "no connection request sent: not a connection of this runtime");
    return nullptr;
  }
  const detail::Settings settings = detail::ReadSettings();
  // The size may equal the limit: with a limit of 1024, a request of 1024 bytes is sent and one of
  // 1025 is not. The connection is closed in that case, since it is of no use without its request.
  if (!request || request->Failed() || request->Size() > settings.maxMessage) {
    const std::string limit = std::to_string(settings.maxMessage);
    const std::string what =
        request && !request->Failed()
            ? "it is " + std::to_string(request->Size()) +
                  " bytes, more than this program's SENDRA_MAX_MESSAGE=" + limit + " allows"
            : "it could not be made (this program's SENDRA_MAX_MESSAGE is " + limit + ")";
    SENDRA_CONNECT_FAILED(detail::Reason::Other,
                          "this program did not send the connection request to the service at " +
                              where + ": " + what);
    own->Close();
    return nullptr;
  }
  const Clock::time_point sent = Clock::now();
  std::shared_ptr<ByteStream> reply = own->Send(std::move(request), true);
  if (reply) return reply;
  // Read once, right after Send returns, so that both time checks judge the same moment and the
  // logging does not count.
  const Clock::time_point now = Clock::now();
  // Still open without a reply means that the service did answer, with a refusal. This has to be
  // asked before the time checks, or a late refusal would pass for a timeout.
  if (own->IsOpen()) {
    SENDRA_CONNECT_FAILED(detail::Reason::Other, "the service at " + where +
                                                     " refused the connection request (it "
                                                     "answered without a reply)");
    own->Close();
  } else if (context.connectTimeoutMs > 0 && now >= context.deadline) {
    SENDRA_CONNECT_FAILED(detail::Reason::NoAnswer,
                          "the service at " + where +
                              " did not answer the connection request: the greeting and the "
                              "answer did not come within " +
                              std::to_string(context.connectTimeoutMs) +
                              " ms (SENDRA_CONNECT_TIMEOUT_MS)");
  } else if (settings.callTimeoutMs > 0 &&
             now >= sent + std::chrono::milliseconds(settings.callTimeoutMs)) {
    // Reached only if the connect deadline does not explain the loss. With a call timeout of 200
    // ms, an end after 200 ms counts as no answer, and one after 50 ms falls through to the last
    // case.
    SENDRA_CONNECT_FAILED(
        detail::Reason::NoAnswer,
        "the service at " + where + " did not answer the connection request within " +
            std::to_string(settings.callTimeoutMs) + " ms (SENDRA_CALL_TIMEOUT_MS)");
  } else {
    // The service closed it, or sent what ended it (reported as the connection ended).
    SENDRA_CONNECT_FAILED(detail::Reason::Closed,
                          "the connection to the service at " + where +
                              " ended before the service answered the connection request");
  }
  return nullptr;
}

// Records why the caller turns a connection down and then drops it. With a null connection there
// is nothing to disconnect, so only the report is made.
void Connector::RefuseConnection(const std::shared_ptr<ConnectionHandler>& connection,
                                 const std::string& what) {
  if (!connection) {
    detail::connecting = detail::Connecting();
    SENDRA_CONNECT_FAILED(detail::Reason::Other, "not connecting: " + what);
    return;
  }
  const detail::Connecting& context = detail::connecting;
  const std::string where =
      context.connection == connection.get() ? context.where : std::string("an unknown socket");
  SENDRA_CONNECT_FAILED(detail::Reason::Other,
                        "not connecting to the service at " + where + ": " + what);
  Disconnect(connection);
}

// Makes this connector serve the component, or swaps the served object if it already does.
// Failures are logged and not returned; IsListening tells the caller whether it worked. The
// unnamed parameters are not used.
void Connector::RegisterServerImpl(std::string componentId, bool, std::string, void* object,
                                   StubFactory serverStubFactory,
                                   std::vector<std::string> modules) {
  detail::ConnectorState& state = *state_;
  std::shared_ptr<detail::ServerRegistration> current;
  {
    std::lock_guard<std::mutex> lock(state.mutex);
    // The pid is part of the test because a forked child inherits listening == true but not the
    // thread that accepts.
    if (state.listening && state.componentId == componentId && state.pid == ::getpid()) {
      state.modules = modules;
      current = state.registration;
    }
  }
  if (current) {
    // Done on a copy of the pointer, after the mutex is released, so that Set does not run under
    // it.
    current->Set(object, std::move(serverStubFactory));
    return;
  }
  // Listening under another id, or a listener inherited through fork: start afresh.
  UnregisterServerImpl();

  if (!detail::SafeComponentId(componentId)) {
    SENDRA_FAIL("not a component id: \"%s\"", componentId.c_str());
    return;
  }
  // Settings, dir and path are all checked before the lock file is opened, so a bad setup fails
  // without making other registrants wait.
  detail::AllowedGroup group;
  // A group that does not exist is refused, so that a typing error cannot open the service.
  if (!detail::ReadAllowedGroup(group)) {
    SENDRA_FAIL("SENDRA_ALLOW_GROUP=%s names no group; not listening", group.unknown.c_str());
    return;
  }
  const std::string& allowGroup = group.name;
  const gid_t gid = group.gid;
  const detail::RuntimeLocation location = detail::FindRuntimeDir();
  const std::string& dir = location.dir;
  if (!detail::EnsureDirectory(location, group)) return;
  const int timeoutMs = detail::ReadSettings().connectTimeoutMs;
  const std::string path = dir + "/" + componentId + ".sock";
  sockaddr_un address;
  if (!detail::FillAddress(path, address)) {
    SENDRA_FAIL("socket path too long: %s (%s); not listening", path.c_str(),
                location.origin.c_str());
    return;
  }

  // Registrants of one component take turns from the check of the old socket to the listen. The
  // wait is bounded like the connect, so that a lock that another process keeps does not hang
  // the service without a word.
  const std::string lockPath = dir + "/" + componentId + ".lock";
  // The file is not removed afterwards. If it were, one registrant could hold the lock on the
  // removed file while another locks a new one of the same name. O_CLOEXEC keeps programs started
  // by exec from holding the lock on.
  int lockFd = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (lockFd < 0) {
    SENDRA_FAIL("cannot open the lock %s: %s; not listening", lockPath.c_str(),
                std::strerror(errno));
    return;
  }
  const int lockError = detail::LockWithin(lockFd, timeoutMs);
  if (lockError != 0) {
    if (lockError == ETIMEDOUT) {
      const pid_t holder = detail::LockHolder(lockFd);
      const std::string by = holder == 0            ? std::string()
                             : holder == ::getpid() ? std::string(" by this process")
                                                    : " by process " + std::to_string(holder);
      SENDRA_FAIL(
          "the lock %s is held%s and was not free within %d ms (SENDRA_CONNECT_TIMEOUT_MS); "
          "not listening",
          lockPath.c_str(), by.c_str(), timeoutMs);
    } else {
      SENDRA_FAIL("cannot lock %s: %s; not listening", lockPath.c_str(), std::strerror(lockError));
    }
    ::close(lockFd);
    return;
  }
  // Closing the descriptor gives up the flock, on every return from here on. The lock thus covers
  // the probe, the removal of a stale socket, the bind and the start of the accept thread.
  struct LockRelease {
    int fd;
    ~LockRelease() { ::close(fd); }
  } release{lockFd};

  struct stat info;
  // A failing lstat normally means that nothing is there. Any other trouble with the path shows up
  // in the bind below.
  if (::lstat(path.c_str(), &info) == 0) {
    if (!S_ISSOCK(info.st_mode)) {
      SENDRA_FAIL("%s is not a socket; left alone, not listening", path.c_str());
      return;
    }
    // Bounded, as the lock keeps every other registrant of the component waiting meanwhile.
    int probe = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // A connect is the test for life, as the file alone does not tell. Success means a live
    // service, a timeout means a full queue, and only ECONNREFUSED proves that nobody listens and
    // allows the removal.
    const int probeError = probe >= 0 ? detail::ConnectWithin(probe, address, timeoutMs) : errno;
    if (probe >= 0) ::close(probe);
    if (probeError == 0) {
      SENDRA_FAIL("a live service already listens at %s; not listening", path.c_str());
      return;
    }
    if (probeError == ETIMEDOUT) {
      SENDRA_FAIL(
          "a service listens at %s but did not take a connection within %d ms "
          "(SENDRA_CONNECT_TIMEOUT_MS); not listening",
          path.c_str(), timeoutMs);
      return;
    }
    if (probeError != ECONNREFUSED) {
      SENDRA_FAIL("cannot tell whether the service at %s is alive (%s); not listening",
                  path.c_str(), std::strerror(probeError));
      return;
    }
    SENDRA_TRACE("replacing the stale socket %s", path.c_str());
    // Needed because bind fails on a path that exists, even if its socket is dead.
    if (::unlink(path.c_str()) != 0) {
      SENDRA_FAIL("cannot remove the stale socket %s: %s", path.c_str(), std::strerror(errno));
      return;
    }
  }

  int listenFd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listenFd < 0) {
    SENDRA_FAIL("no socket: %s", std::strerror(errno));
    return;
  }
  const mode_t socketMode = allowGroup.empty() ? 0600 : detail::kGroupSocketMode;
  // The order matters. bind makes the file, but connects are refused until listen, so mode and
  // group are in place before the first client gets through. The stat comes last to record the
  // identity of the file just made.
  if (::bind(listenFd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      ::chmod(path.c_str(), socketMode) != 0 ||
      (!allowGroup.empty() && ::chown(path.c_str(), static_cast<uid_t>(-1), gid) != 0) ||
      ::listen(listenFd, 128) != 0 || ::stat(path.c_str(), &info) != 0) {
    SENDRA_FAIL("cannot listen at %s: %s", path.c_str(), std::strerror(errno));
    ::close(listenFd);
    return;
  }
  int wakeFds[2];
  if (::pipe2(wakeFds, O_CLOEXEC) != 0) {
    SENDRA_FAIL("no pipe: %s", std::strerror(errno));
    ::close(listenFd);
    ::unlink(path.c_str());
    return;
  }
  // Filled before it is published, so the accept thread does not meet a registration without its
  // object.
  auto registration = std::make_shared<detail::ServerRegistration>();
  registration->Set(object, std::move(serverStubFactory));

  // Held to the end of the function. The new thread takes this mutex first, so it does not see the
  // state half set, nor before acceptThread is assigned.
  std::lock_guard<std::mutex> lock(state.mutex);
  state.registration = std::move(registration);
  state.modules = std::move(modules);
  state.componentId = componentId;
  state.socketPath = path;
  state.socketDevice = info.st_dev;
  state.socketInode = info.st_ino;
  state.allowGroup = allowGroup;
  state.listenFd = listenFd;
  state.wakeFds[0] = wakeFds[0];
  state.wakeFds[1] = wakeFds[1];
  state.pid = ::getpid();
  state.listening = true;
  // Set before the thread exists. Set afterwards, it could overwrite the false that a quickly
  // ending thread leaves behind.
  state.accepting = true;
  state.stopping = false;
  // Called ahead of the thread's start and matched by exactly one ThreadEnded: at the end of the
  // thread, or in the handler below if it never started.
  detail::ThreadStarted();
  try {
    // The captured owner keeps the state alive while the thread runs. The descriptors go in by
    // value, because UnregisterServerImpl resets the fields while the loop may still be polling.
    state.acceptThread = std::thread([owner = state_, listenFd, wake = wakeFds[0]] {
      owner->AcceptLoop(listenFd, wake);
      detail::ThreadEnded();
    });
  } catch (const std::system_error& error) {
    detail::ThreadEnded();
    SENDRA_FAIL("cannot start the accept thread: %s; not listening", error.what());
    // Nobody would accept: clients must find no socket rather than one that never answers.
    state.accepting = false;
    // With this cleared, a later UnregisterServerImpl skips the descriptors already closed here
    // and only releases the registration.
    state.listening = false;
    for (int fd : {listenFd, wakeFds[0], wakeFds[1]}) ::close(fd);
    state.listenFd = state.wakeFds[0] = state.wakeFds[1] = -1;
    ::unlink(path.c_str());
    state.socketPath.clear();
    return;
  }
  SENDRA_TRACE("listening at %s (%s)", path.c_str(), location.origin.c_str());
}

// Takes everything out of the state under the lock, then stops the thread, then closes
// descriptors, socket file and connections. Does no harm when nothing listens, so the destructor
// and RegisterServerImpl call it without asking.
void Connector::UnregisterServerImpl() {
  detail::ConnectorState& state = *state_;
  std::thread acceptThread;
  std::shared_ptr<detail::ServerRegistration> registration;
  std::string path;
  dev_t device = 0;
  ino_t inode = 0;
  int fds[3] = {-1, -1, -1};
  bool forked;
  {
    std::lock_guard<std::mutex> lock(state.mutex);
    forked = state.listening && state.pid != ::getpid();
    if (state.listening) {
      state.stopping = true;
      // A forked child shares the pipe with its parent, so a byte written there would stop the
      // parent's accept thread.
      if (!forked) {
        char wake = 1;
        if (::write(state.wakeFds[1], &wake, 1) < 0) SENDRA_FAIL("cannot stop the accept thread");
      }
      acceptThread = std::move(state.acceptThread);
      path = std::move(state.socketPath);
      device = state.socketDevice;
      inode = state.socketInode;
      fds[0] = state.listenFd;
      fds[1] = state.wakeFds[0];
      fds[2] = state.wakeFds[1];
      state.listenFd = state.wakeFds[0] = state.wakeFds[1] = -1;
      state.listening = false;
    }
    // Taken even when not listening, since a failed thread start leaves a registration behind.
    registration = std::move(state.registration);
  }
  if (acceptThread.joinable()) {
    // Destroying a joinable std::thread ends the program, so in the child the handle is moved to
    // the heap and left there.
    if (forked) {
      // The parent's thread does not exist in this process; its handle can be neither joined nor
      // destroyed.
      new std::thread(std::move(acceptThread));
    } else {
      // Waits without the mutex, because the accept thread needs it to finish its last round and
      // to clear accepting.
      acceptThread.join();
    }
  }
  std::vector<std::shared_ptr<detail::Connection>> connections;
  {
    std::lock_guard<std::mutex> lock(state.mutex);
    // Swapped only after the join, when no more connections can be added.
    connections.swap(state.connections);
    state.stopping = false;
  }
  // Closed only after the join. Earlier, the number could be reused for another file while the
  // accept thread still polls it.
  for (int fd : fds) {
    if (fd >= 0) ::close(fd);
  }
  // Only our own socket: a service that replaced it meanwhile keeps its own.
  struct stat info;
  // The child of a fork leaves the file alone, as the parent still listens on it. Otherwise device
  // and inode must both match what was recorded at registration.
  if (!forked && !path.empty() && ::lstat(path.c_str(), &info) == 0 && info.st_dev == device &&
      info.st_ino == inode) {
    ::unlink(path.c_str());
  }
  // Runs without the mutex, as the lost callback may lead back to Forget, which locks it and then
  // finds an empty list.
  for (auto& connection : connections) connection->Close();
  connections.clear();
  // Releases what the factory held, outside every lock.
  if (registration) registration->Set(nullptr, {});
}

// A copy of this thread's record. ConnectImpl resets it at the start, so after a successful
// connect it holds the default value.
ConnectFailure LastConnectFailure() { return detail::lastConnectFailure; }

bool IsListening(const std::string& componentId) {
  // The references are collected under the list's lock and examined after its release, so the
  // list's mutex and a connector's mutex are not held together here. Declared outside that block,
  // they are also released outside it.
  std::vector<std::shared_ptr<detail::ConnectorState>> states;
  {
    std::lock_guard<std::mutex> lock(detail::ConnectorsMutex());
    for (auto& entry : detail::Connectors()) {
      if (auto state = entry.lock()) states.push_back(std::move(state));
    }
  }
  const pid_t self = ::getpid();
  for (auto& state : states) {
    std::lock_guard<std::mutex> lock(state->mutex);
    // All must hold: registered, the thread still accepting, and registered by this very process.
    // In a forked child the inherited flags alone would wrongly say yes.
    if (state->listening && state->accepting && state->pid == self &&
        state->componentId == componentId)
      return true;
  }
  return false;
}

}  // namespace sendra
}  // namespace hofkit
}  // namespace velt
