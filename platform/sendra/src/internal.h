// Inside of the runtime: settings, logging, the framed channel and the connection with its tables.
#ifndef VELT_HOFKIT_SENDRA_SRC_INTERNAL_H
#define VELT_HOFKIT_SENDRA_SRC_INTERNAL_H

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "velt/hofkit/sendra/connection_handler.h"

namespace velt {
namespace hofkit {
namespace sendra {
namespace detail {

// ---- settings --------------------------------------------------------------------------------

struct Settings {
  std::uint32_t maxMessage = 64u * 1024u * 1024u;  // SENDRA_MAX_MESSAGE, bytes of a frame's body
  int callTimeoutMs = 0;                           // SENDRA_CALL_TIMEOUT_MS, 0: wait for ever
  int connectTimeoutMs = 10000;                    // SENDRA_CONNECT_TIMEOUT_MS, for the greeting
};
Settings ReadSettings();

// SENDRA_RUNTIME_DIR, else $XDG_RUNTIME_DIR/sendra, else /tmp/sendra-<uid>.
std::string RuntimeDir();
std::string SocketPath(const std::string& componentId);

// The gid that a group name or number stands for.
bool LookUpGroup(const std::string& name, gid_t& gid);

// ---- logging ---------------------------------------------------------------------------------

// A runtime failure, as a record of component "SENDRA".
void LogFailure(const char* file, const char* function, int line, const char* format, ...)
    __attribute__((format(printf, 4, 5)));
// An event worth a trace (level 1), such as a connection that ended.
void LogTrace(const char* file, const char* function, int line, const char* format, ...)
    __attribute__((format(printf, 4, 5)));

#define SENDRA_FAIL(...) \
  ::velt::hofkit::sendra::detail::LogFailure(__FILE__, __func__, __LINE__, __VA_ARGS__)
#define SENDRA_TRACE(...) \
  ::velt::hofkit::sendra::detail::LogTrace(__FILE__, __func__, __LINE__, __VA_ARGS__)

// ---- threads ---------------------------------------------------------------------------------

void ThreadStarted();
void ThreadEnded();

// ---- frames ----------------------------------------------------------------------------------

// Every frame: body length (u32 LE), call id (u32 LE; 0 on a request that wants no reply),
// kind (u8), then the marker 'S' 'N' and the format version 1, then the body.
constexpr std::size_t kHeaderSize = 12;
enum class FrameKind : std::uint8_t { Request = 1, Reply = 2, NoReply = 3, Hello = 4 };

struct Frame {
  FrameKind kind = FrameKind::Request;
  std::uint32_t callId = 0;
  std::shared_ptr<ByteStream> body;
};

class Connection;

// The socket of one connection and the threads on it, by leader/follower: at most one thread (the
// leader) reads at a time. A caller waiting for its reply leads when nobody reads; a leader that
// reads another waiter's reply hands it over and reads on; a leader that reads a request drops the
// lead and runs the request itself. Who reads next needs no wake-up in the common case: one idle
// pool thread watches the socket with poll() (without reading) and takes the lead when bytes
// arrive while nobody leads. On a server's connections another pool thread also waits in read().
// A connection without stubs on the client side has no pool threads at all.
class Channel : public std::enable_shared_from_this<Channel> {
 public:
  Channel(int fd, const Settings& settings);
  ~Channel();
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  void SetOwner(std::weak_ptr<Connection> owner) { owner_ = std::move(owner); }

  // Before the channel is shared with other threads: the first frame, which must be a greeting.
  bool ReadHello(std::string& checksum);
  bool SendHello(const std::string& checksum);

  // Sends the body as a request; with expectReply waits for the reply (empty: no reply or lost).
  std::shared_ptr<ByteStream> Call(const unsigned char* body, std::uint32_t size, bool expectReply);

  // Whether requests may come while no caller waits (stubs to serve): keeps a watching thread.
  void SetBackground(bool wanted);
  // A server's connection: requests are the common traffic, so a pool thread also waits in read().
  void ServeRequests();

  // Ends the connection: every waiter returns empty, later calls fail at once. Calls the owner's
  // OnLost once, outside every lock of the channel.
  void Lose(const char* why, bool failure);
  bool Closed() const { return closed_.load(std::memory_order_acquire); }

 private:
  struct Waiter {
    std::condition_variable cv;
    std::shared_ptr<ByteStream> reply;
    bool done = false;
    bool blocked = false;  // waiting on cv, so it can be woken to take over the reading
  };
  enum class ReadResult { Ok, Closed, Timeout, Bad };
  using Clock = std::chrono::steady_clock;

  void Lead(Waiter* self, std::unique_lock<std::mutex>& lock, const Clock::time_point* deadline);
  void PromoteLocked();
  bool WantReaderLocked() const { return background_ && !closedLocked_; }
  bool BufferedLocked() const { return readStart_ != readEnd_; }
  bool Watch();
  void StartPoolThreadLocked();
  void PoolMain();
  void Dispatch(Frame& frame);
  bool WriteFrame(FrameKind kind, std::uint32_t callId, const unsigned char* body,
                  std::uint32_t size);
  ReadResult ReadFrame(Frame& frame, const Clock::time_point* deadline);
  ReadResult Fill(const Clock::time_point* deadline);

  const int fd_;
  const int wakeFd_;  // eventfd: tells the watcher of bytes that poll() cannot see, already read
  const Settings settings_;
  const pid_t pid_;  // a forked child must not shut down its parent's socket
  std::weak_ptr<Connection> owner_;

  std::atomic<bool> closed_{false};
  std::mutex writeMutex_;

  // Only the leader touches the read buffer; leadership passes under mutex_.
  std::unique_ptr<unsigned char[]> readBuffer_;
  std::size_t readStart_ = 0;
  std::size_t readEnd_ = 0;

  std::mutex mutex_;
  bool closedLocked_ = false;
  bool reading_ = false;
  bool watching_ = false;
  bool background_ = false;
  bool eager_ = false;
  std::uint32_t nextCallId_ = 1;
  std::unordered_map<std::uint32_t, Waiter*> waiters_;
  std::condition_variable poolCv_;
  int poolThreads_ = 0;
  int idleThreads_ = 0;
  int startingThreads_ = 0;
};

// What object 0 is on a server's connections: shared with the connector, so that registering
// again reaches the connections whose object-0 stub is not made yet.
class ServerRegistration {
 public:
  void Set(void* object, StubFactory factory);
  void Get(void*& object, StubFactory& factory) const;

 private:
  mutable std::mutex mutex_;
  void* object_ = nullptr;
  StubFactory factory_;
};

class Connection final : public ConnectionHandler {
 public:
  // Takes the connected socket.
  static std::shared_ptr<Connection> Create(int fd, bool isServer, std::vector<std::string> modules,
                                            std::shared_ptr<ServerRegistration> registration);
  ~Connection() override;

  bool IsServer() const override { return isServer_; }
  std::shared_ptr<ByteStream> Allocate(int size) override;
  std::shared_ptr<ByteStream> Send(std::shared_ptr<ByteStream> request, bool expectReply) override;
  void Free(std::shared_ptr<ByteStream> stream) override;
  unsigned char GetModuleId(std::string moduleName) override;
  std::shared_ptr<IProxy> GetOrCreateProxy(int objectId, ProxyFactory factory) override;
  std::shared_ptr<IStub> GetOrCreateStub(void* object, std::string interfaceName,
                                         StubFactory factory) override;
  std::shared_ptr<IStub> GetStub(int objectId) override;
  void RemoveProxy(int objectId) override;
  void DecreaseStubReferenceCount(std::shared_ptr<IStub> stub, int count,
                                  std::string interfaceName) override;
  std::string GetProtocolChecksum() const override;

  // Client side, before the connection is shared: waits for the service's greeting.
  bool ReceiveGreeting();
  // Server side: greets the client and starts the reader.
  bool Open(const std::string& checksum);
  // Called once when the connection ends, outside every lock; may run on any thread.
  void SetOnLost(std::function<void()> onLost) { onLost_ = std::move(onLost); }
  void Close() { channel_->Lose("closed", false); }
  bool IsOpen() const { return !channel_->Closed(); }

  // From the channel: runs a request on the stub its object id names; the reply, or empty.
  std::shared_ptr<ByteStream> HandleRequest(std::shared_ptr<ByteStream> request);
  void OnLost();

 private:
  Connection(int fd, bool isServer, std::vector<std::string> modules,
             std::shared_ptr<ServerRegistration> registration, const Settings& settings);
  std::shared_ptr<IStub> ServerStub();
  void DropObjects();

  struct StubEntry {
    std::shared_ptr<IStub> stub;
    void* object;
    std::string interfaceName;
  };
  using StubKey = std::pair<void*, std::string>;

  const Settings settings_;
  const bool isServer_;
  const std::vector<std::string> modules_;
  const std::shared_ptr<ServerRegistration> registration_;
  std::shared_ptr<Channel> channel_;
  std::string checksum_;  // written before the connection is shared
  std::function<void()> onLost_;

  // countsMutex_ serialises the counts of the stubs with their removal, so that a stub found for
  // a new reference cannot leave the tables between lookup and increment. Order: countsMutex_,
  // then tablesMutex_. Only IncreaseReferenceCount and DecreaseReferenceCount run under
  // countsMutex_; nothing of a stub or proxy runs under tablesMutex_.
  std::mutex countsMutex_;
  mutable std::mutex tablesMutex_;
  std::map<StubKey, std::shared_ptr<IStub>> stubsByObject_;
  std::unordered_map<int, StubEntry> stubsById_;
  std::shared_ptr<IStub> serverStub_;
  std::unordered_map<int, std::weak_ptr<IProxy>> proxies_;
  int nextObjectId_ = 1;
  bool lost_ = false;
};

}  // namespace detail
}  // namespace sendra
}  // namespace hofkit
}  // namespace velt

#endif
