// Inside of the runtime: settings, logging, the framed channel and the connection with its tables.
#ifndef VELT_HOFKIT_SENDRA_SRC_INTERNAL_H
#define VELT_HOFKIT_SENDRA_SRC_INTERNAL_H

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/uio.h>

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

#include "mapped_buffers.h"
#include "velt/hofkit/sendra/connection_handler.h"

namespace velt {
namespace hofkit {
namespace sendra {
namespace detail {

// ---- settings --------------------------------------------------------------------------------

struct Settings {
  std::uint32_t maxMessage = 64u * 1024u * 1024u;  // SENDRA_MAX_MESSAGE, bytes of a frame's body
  int callTimeoutMs = 0;  // SENDRA_CALL_TIMEOUT_MS: bounds a wait for a reply and a write; 0: none
  int connectTimeoutMs = 10000;  // SENDRA_CONNECT_TIMEOUT_MS, for the greeting
  // SENDRA_MAX_THREADS: pool threads of the process beyond the first of each connection.
  int maxThreads = 512;
  int frameTimeoutMs = 10000;  // SENDRA_FRAME_TIMEOUT_MS: a frame begun must end within it; 0: none
  // SENDRA_CLIENT_TIMEOUT_MS: on a service's connections, where no call timeout is set, bounds a
  // call into the client and a write to it that make no progress; 0: none.
  int clientTimeoutMs = 25000;
};
Settings ReadSettings();

// SENDRA_RUNTIME_DIR, else $XDG_RUNTIME_DIR/sendra, else /tmp/sendra-<uid> (a setting that is
// empty counts as unset). The last one is weaker: any user may make it before this one does.
struct RuntimeLocation {
  std::string dir;
  bool fallback = false;
  std::string chosenBy;  // "SENDRA_RUNTIME_DIR", "XDG_RUNTIME_DIR" or "fallback"
  std::string origin;    // for people: which setting chose the dir, and why not the ones before
};
RuntimeLocation FindRuntimeDir();

// The gid that a group name or number stands for.
bool LookUpGroup(const std::string& name, gid_t& gid);

// SENDRA_ALLOW_GROUP, the group admitted besides the user of this process. False when the setting
// names no group; group.name is then empty and group.unknown holds the setting. The caller reports.
struct AllowedGroup {
  std::string name;  // empty: only this user
  gid_t gid = 0;
  std::string unknown;  // the setting, when it names no group
};
bool ReadAllowedGroup(AllowedGroup& group);

// Whether a bad value of a setting is to be reported: once per process for each setting and
// value, again when the value changes.
bool FirstTimeBad(const std::string& name, const std::string& value);

// The group forms that a service gives its runtime dir and socket, so that members reach them.
constexpr mode_t kGroupDirMode = 0710;
constexpr mode_t kGroupSocketMode = 0660;

// Why a runtime dir, as lstat() saw it, is not to be trusted; empty when it is. Trusted: a
// directory (not a link) of this user that others cannot enter (mode 0700 or less, or the group
// form 0710, which lets nobody else write in it). With otherOwner and a group admitted, also a
// directory of another user in the group form of that group.
std::string DistrustOfDir(const std::string& dir, const struct stat& info,
                          const AllowedGroup& group, bool otherOwner);
// The same for the service's socket in a trusted dir: a socket of the dir's owner, of the group
// form where that owner is another user.
std::string DistrustOfSocket(const std::string& path, const struct stat& info,
                             const struct stat& dirInfo, const AllowedGroup& group);
// What to do about a distrusted fallback dir; empty for the other places.
std::string FallbackAdvice(const RuntimeLocation& location);

// ---- logging ---------------------------------------------------------------------------------

// A runtime failure, as a record of component "SENDRA".
void LogFailure(const char* file, const char* function, int line, const char* format, ...)
    __attribute__((format(printf, 4, 5)));
// Something wrong that the runtime works around, such as a setting ignored: a record of kind
// "warning", which is no failure.
void LogWarning(const char* file, const char* function, int line, const char* format, ...)
    __attribute__((format(printf, 4, 5)));
// An event worth a trace (level 1), such as a connection that ended.
void LogTrace(const char* file, const char* function, int line, const char* format, ...)
    __attribute__((format(printf, 4, 5)));

#define SENDRA_FAIL(...) \
  ::velt::hofkit::sendra::detail::LogFailure(__FILE__, __func__, __LINE__, __VA_ARGS__)
#define SENDRA_WARN(...) \
  ::velt::hofkit::sendra::detail::LogWarning(__FILE__, __func__, __LINE__, __VA_ARGS__)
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

class Connection;
class Channel;
struct Budget;

// A large request's share of its connection's budget, given back once the request has ended (its
// reply sent, or the request refused or dropped), whatever its object keeps of it meanwhile.
// Given back outside the channel's lock: giving back may resume reading.
class Charge {
 public:
  Charge() = default;
  Charge(std::shared_ptr<Budget> budget, std::size_t bytes)
      : budget_(std::move(budget)), bytes_(bytes) {}
  Charge(Charge&& other) noexcept
      : budget_(std::move(other.budget_)), bytes_(std::exchange(other.bytes_, 0)) {}
  Charge& operator=(Charge&& other) noexcept {
    if (this != &other) {
      Release();
      budget_ = std::move(other.budget_);
      bytes_ = std::exchange(other.bytes_, 0);
    }
    return *this;
  }
  ~Charge() { Release(); }
  void Release();

 private:
  std::shared_ptr<Budget> budget_;
  std::size_t bytes_ = 0;
};

struct Frame {
  FrameKind kind = FrameKind::Request;
  std::uint32_t callId = 0;
  std::shared_ptr<ByteStream> body;
  Charge charge;  // a large request's, from its header until it has ended
  // Lets the body and the charge go; outside the channel's lock, as giving back may resume reading.
  void Release() {
    body.reset();
    charge.Release();
  }
};

// How long nothing may move on a connection (no reply arrives, no request ends, no room is given
// back) while requests wait for a thread or for room, before they are refused: waiting that long
// means a deadlock, such as a chain of callbacks deeper than the threads can hold.
constexpr int kStallMs = 2000;

// Bodies from this size on are counted against the budget of their connection.
constexpr std::uint32_t kChargedBody = 64 * 1024;

// What one peer makes this process hold on its connection: the large requests read and not yet
// ended, and the large messages made for it while its requests run. At most `limit` (twice
// SENDRA_MAX_MESSAGE); a request that would take more is not read until some is given back (it is
// refused only when nothing moves on the connection meanwhile), and a message that would is
// refused.
struct Budget {
  explicit Budget(std::size_t most) : limit(most) {}
  bool TryCharge(std::size_t bytes) {
    std::size_t now = held.load(std::memory_order_relaxed);
    do {
      if (bytes > limit || now > limit - bytes) return false;
    } while (!held.compare_exchange_weak(now, now + bytes, std::memory_order_relaxed));
    return true;
  }
  // Gives back; reading and messages that waited for it go on.
  void Credit(std::size_t bytes);
  // For a message made for the peer: waits for room while some is given back now and then; false
  // once none has been for kStallMs, or when the bytes exceed the limit.
  bool ChargeWhenRoom(std::size_t bytes);

  const std::size_t limit;
  std::atomic<std::size_t> held{0};
  std::atomic<bool> paused{false};  // the channel stopped reading for it
  std::weak_ptr<Channel> channel;   // set once the channel is shared
  std::atomic<int> waitingForRoom{0};
  std::mutex roomMutex;
  std::condition_variable roomGiven;
  std::uint64_t credits = 0;  // under roomMutex, counted while messages wait for room
};

// A stream whose charge, already taken from the budget, is given back when the stream goes (or
// at once when it cannot be made: std::bad_alloc, as from make_shared).
std::shared_ptr<ByteStream> ChargedStream(const std::shared_ptr<Budget>& budget, std::size_t charge,
                                          std::uint32_t capacity, bool unfilled);

// Pool threads per connection; beyond them requests wait until one is free.
constexpr int kMaxPoolThreads = 32;
// Requests read that wait for a thread of their connection; beyond them the pool threads read no
// more requests, and a caller that reads one more stops reading until one has been taken.
constexpr std::size_t kMaxQueuedRequests = 32;
// A pool thread beyond the first of its connection that has had nothing to do for this long ends.
constexpr int kIdleEndMs = 2000;

// The socket of one connection and the threads on it, by leader/follower: at most one thread (the
// leader) reads at a time. The rules, each kept in one named place:
//
// Who reads (Lead, ReleaseLocked): whoever finds nobody reading while it has a reason to: a
// caller waiting for its reply (however deep it is nested), or a pool thread where requests may
// come while no caller waits. A leader that reads another waiter's reply hands it over and reads
// on. Reading stops only for a request that may not be taken yet (ReadersBlockedLocked): one
// beyond the budget's room, or one more than kMaxQueuedRequests waiting for a thread.
// Who writes (WriteFrame): one thread at a time; while it writes, small frames are handed to it
// and larger ones wait for it. Reading never waits for writing: the leader writes nothing (a
// refusal it must send waits until it has given up the lead), and a thread that is about to wait
// for the writer or for the peer to take bytes first makes sure that somebody reads
// (ReadWhileWriting), so that a reply that has arrived always reaches its caller. A caller that
// the peer's room stops with less than kCarryLimit left hands the rest, and the writing, to a pool
// thread (HandWritingToPool), so that it returns with its reply while the peer reads nothing.
// Who runs a request (Lead, HandOverLocked): the leader that read it, if it may (MayRunHere: fewer
// than kMaxNesting requests nested on its stack, and none of another connection); else a sleeping
// caller of this connection that may; else it waits for a pool thread (handedRequests_), a new one
// where the limits allow: at most kMaxPoolThreads a connection (StartPoolThreadLocked); of those
// that run requests, SENDRA_MAX_THREADS in the process beyond the first of each connection
// (PoolMayRunLocked); threads that wait for bytes are not counted. A caller that may run requests
// takes waiting ones before it sleeps (Call). Idle pool threads beyond the first of their
// connection end after kIdleEndMs.
// When a request is refused (CheckStallLocked, Refuse): only where waiting could never end:
// requests wait for a thread or for room, and nothing has moved on the connection for kStallMs.
// Load is no reason: a request that no thread can run now waits. Callers that sleep, and a caller
// that leads, look every kStallCheckMs while requests wait so.
// Who waits: callers for their replies, until the reply, the end of the connection or the peer
// timeout, which counts the peer's silence only: the time a caller spends running the peer's
// requests is added to its deadline; idle pool threads in epoll for bytes.
// When the connection ends: at a fault, or when the peer's sending ends; on a service's end
// requests still running or waiting are answered first (the client may have closed only its
// sending side), on a client's the service's end is the end at once.
// When the descriptors close: CloseIfUnusedLocked, once the connection has ended and no thread
// reads, writes or waits in epoll; only the thread that set reading_ clears it, after Lose.
// Nothing is started, watched or handed over for a connection that has ended.
//
// Where requests may come while no caller waits (a server's connections, a client holding stubs),
// idle pool threads wait for the socket in epoll_wait on one epoll instance, which the kernel wakes
// one thread at a time, so that whoever reads next needs no wake-up from another thread: the thread
// woken reads what is there without blocking, and when it reads a request it runs it while another
// idle thread waits for the next bytes. A caller that leads waits in read() instead and switches
// the socket's registration off meanwhile, so that its reply wakes it alone. Frames already read
// when the lead is dropped to run a request wait for that thread to come back for them; only when
// the request runs long does a timer wake an idle thread to take them over (the deferred wake).
// A connection without stubs on the client side has no pool threads until a request comes.
class Channel : public std::enable_shared_from_this<Channel> {
 public:
  // server: a service's end, whose calls into the client and writes to it are bounded by
  // SENDRA_CLIENT_TIMEOUT_MS where no call timeout is set.
  Channel(int fd, const Settings& settings, bool server);
  ~Channel();
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  void SetOwner(std::weak_ptr<Connection> owner) {
    owner_ = std::move(owner);
    budget_->channel = weak_from_this();
  }
  // Whether the current thread runs a request of this channel, so that what it allocates is a
  // reply to this channel's peer.
  bool ServingHere() const;
  // Whether the current thread is one of this channel's pool threads.
  bool OwnPoolThread() const;
  const std::shared_ptr<Budget>& GetBudget() const { return budget_; }
  // Reading that stopped for the budget goes on.
  void ResumeReading();

  // Before the channel is shared with other threads: the first frame, which must be a greeting.
  // Otherwise why says what was wrong, for the connect's report (the frame reader has reported
  // a header it refused already).
  enum class Hello { Ok, Late, Closed, Bad, Failed };
  Hello ReadHello(std::string& checksum, std::string& why);
  bool SendHello(const std::string& checksum);

  // The first call that waits for a reply (the connection request) ends by this deadline at the
  // latest; set before the channel is shared.
  void LimitFirstCall(std::chrono::steady_clock::time_point deadline) {
    firstCallDeadline_ = deadline;
    firstCallLimited_ = true;
  }
  // Sends the stream as a request, and lets it go once it is sent, so that what it took (and its
  // charge) is not held while the reply is waited for; with expectReply waits for the reply
  // (empty: no reply or lost).
  std::shared_ptr<ByteStream> Call(std::shared_ptr<ByteStream> request, bool expectReply);

  // Whether requests may come while no caller waits (stubs to serve): keeps idle pool threads.
  void SetBackground(bool wanted);
  // A server's connection: requests are its common traffic from the start.
  void ServeRequests() { SetBackground(true); }

  // Ends the connection: every waiter returns empty, later calls fail at once. Calls the owner's
  // OnLost once, outside every lock of the channel.
  void Lose(const char* why, bool failure);
  bool Closed() const { return closed_.load(std::memory_order_acquire); }
  // Whether a thread reads the socket, or may yet: for tests of who reads.
  bool Reading() {
    std::lock_guard<std::mutex> lock(mutex_);
    return reading_;
  }

 private:
  // A caller waiting for its reply. Asleep, it waits on signal, which other threads set under
  // mutex_ and wake only after dropping it, so that the waiter does not wake into a held mutex.
  // Waking a futex word never touches its memory: a waiter may return as soon as it sees kDone.
  using Clock = std::chrono::steady_clock;
  enum : int { kAsleep = 0, kDone = 1, kLead = 2, kRun = 3 };
  struct Waiter {
    std::atomic<int> signal{kAsleep};
    std::shared_ptr<ByteStream> reply;
    bool done = false;
    bool blocked = false;       // asleep on signal, so it can be woken to take over the reading
    const char* timedOut = "";  // why the connection ends when the wait runs out
    bool mayRun = false;        // may run a request of this channel on its stack (MayRunHere)
    bool handed = false;        // was given request to run
    Frame request;
    Clock::duration ran{};  // spent running requests while waiting, not the peer's silence
  };
  using Wake = std::atomic<int>*;  // a waiter's signal to wake once mutex_ is dropped, or null
  // By call id; a few at a time, so a vector that keeps its room serves calls without allocating.
  using Waiters = std::vector<std::pair<std::uint32_t, Waiter*>>;
  // Idle: no frame began before the caller's time to look at the connection's state.
  enum class ReadResult {
    Ok,
    Closed,
    Timeout,
    Stalled,
    NoMemory,
    Bad,
    WouldBlock,
    OverBudget,
    Idle
  };

  Wake Lead(Waiter* self, std::unique_lock<std::mutex>& lock, const Clock::time_point* deadline,
            bool look = false);
  // What the thread that drops the lead does next.
  enum class Next {
    Reads,    // a pool thread: looks for bytes again itself
    Runs,     // runs a request it read, then looks for bytes again (or waits for its reply)
    Returns,  // a caller returns with its reply, or a thread that does not read at all
  };
  Wake ReleaseLocked(Next next);
  Waiters::iterator FindLocked(std::uint32_t callId);
  Wake FinishLocked(Waiters::iterator found, std::shared_ptr<ByteStream> reply);
  // Not while the budget has stopped the pool threads' reading (Budget::paused, set under mutex_),
  // nor while as many requests as may wait for a thread do.
  bool WantReaderLocked() const {
    return background_ && !closedLocked_ && !ending_ &&
           !budget_->paused.load(std::memory_order_relaxed) &&
           handedRequests_.size() < kMaxQueuedRequests;
  }
  // Nobody reads, callers neither: the next request cannot be taken until room is given back or a
  // thread takes a waiting request.
  bool ReadersBlockedLocked() const {
    return headBlocked_ || handedRequests_.size() > kMaxQueuedRequests;
  }
  // Requests wait for what may never come: a thread, or room in the budget.
  bool StuckLocked() const {
    return headBlocked_ ||
           handedRequests_.size() > static_cast<std::size_t>(FreePoolThreadsLocked());
  }
  void CheckStallLocked(std::vector<Frame>& refused);
  void RefuseAll(std::vector<Frame>& refused, const char* why);
  void RefuseOutsideLead(Frame& frame, const char* why, std::unique_lock<std::mutex>& lock);
  void DropLeadLocked(std::unique_lock<std::mutex>& lock);
  void ReadWhileWriting();
  bool TakeHandedLocked(Frame& frame, Wake& next);
  void EndLocked();
  std::vector<Wake> StopWaitingLocked();
  bool BufferedLocked() const { return readStart_ != readEnd_; }
  bool FrameBuffered() const;
  bool WatchLocked();
  void ArmLocked(bool armed);
  void WakeIdleLocked();
  void DeferLocked();
  bool WorkLocked() const {
    return flushWanted_ || missed_ || mayHoldMore_ || hungUp_ || BufferedLocked() ||
           (!handedRequests_.empty() && PoolMayRunLocked());
  }
  bool MayRunHere() const;
  const char* HandOverLocked(Frame& frame, Wake& runner);
  int FreePoolThreadsLocked() const;
  bool PoolMayRunLocked() const;
  void PoolThreadWaits();
  void PoolThreadStops();
  void Refuse(const Frame& frame, const char* why);
  void RunHandedLocked(std::unique_lock<std::mutex>& lock);
  void RunLocked(Frame& frame, std::unique_lock<std::mutex>& lock, Wake next = nullptr);
  unsigned WaitForBytes(int timeoutMs);
  bool StartPoolThreadLocked();
  void CloseIfUnusedLocked();
  void PoolMain();
  void Dispatch(Frame& frame);
  bool WriteFrame(FrameKind kind, std::uint32_t callId, const unsigned char* body,
                  std::uint32_t size);
  // handedOff: where the caller may hand what is left to a pool thread rather than wait for the
  // peer, set when it did.
  bool SendAll(iovec* iov, int count, bool* handedOff = nullptr);
  bool HandWritingToPool(const msghdr& left);
  void FlushHandedWriting();
  bool FinishWriting(std::unique_lock<std::mutex>& lock, bool sent);
  // mayPause (a pool thread): no request is read while the peer holds half the budget.
  // mayRefuse: a request beyond the budget is read past and comes with no body, to be refused;
  // else it is left unread (OverBudget). idle: when no frame has begun by then, Idle.
  ReadResult ReadFrame(Frame& frame, const Clock::time_point* deadline, std::uint32_t limit = 0,
                       bool mayPause = false, bool mayRefuse = false,
                       const Clock::time_point* idle = nullptr);
  ReadResult SkipBody(std::uint32_t size, const Clock::time_point* until);
  std::size_t MakeRoom();
  std::size_t ReadSome(unsigned char* into, std::size_t room, const Clock::time_point* deadline,
                       ReadResult& result);
  ReadResult Fill(const Clock::time_point* deadline);
  ReadResult TryFill();

  const int fd_;
  const Settings settings_;
  const bool server_;  // a service's end
  // How long a wait for the peer (a reply, a write) may go without progress; 0: for ever.
  const int peerTimeoutMs_;
  const pid_t pid_;  // a forked child must not shut down its parent's socket
  std::weak_ptr<Connection> owner_;
  const std::shared_ptr<Budget> budget_;
  // What may wait handed over to the writer: kMaxHandedOver, or less where the largest message is
  // smaller, so that what a peer that reads nothing costs follows SENDRA_MAX_MESSAGE.
  const std::size_t maxHandedOver_;

  std::atomic<bool> closed_{false};

  // One thread writes to the socket at a time. While another waits for it, a thread with a small
  // frame hands a copy of it to the writer instead, and the writer sends what it was handed before
  // it stops.
  std::mutex writeMutex_;
  std::condition_variable writerCv_;  // for threads that wait for the writer to stop
  bool writing_ = false;
  int waitingWriters_ = 0;
  ByteBatch handedOver_;
  ByteBatch sending_;  // the writer's: what it took over, while it sends it
  // The rest of a frame that a caller began to send and handed to a pool thread, which sends it
  // first and then writes on as the writer (writing_ stays set meanwhile).
  ByteBatch carry_;
  // Counts the writer's sends that moved bytes. A thread waiting for the writer waits on while
  // it counts on, and ends the connection once it stands still for peerTimeoutMs_.
  std::atomic<std::uint64_t> writerProgress_{0};
  bool WaitForWriter(std::unique_lock<std::mutex>& lock);  // false: the writer stalled
  void LoseStalledWriter();

  // Only the leader touches the read buffer; leadership passes under mutex_.
  std::unique_ptr<unsigned char[]> readBuffer_;
  std::size_t readStart_ = 0;
  std::size_t readEnd_ = 0;
  bool mayHoldMore_ = false;  // the last read filled the buffer: the socket may hold more

  std::mutex mutex_;
  // Made with the first pool thread, then fixed: the epoll instance that idle pool threads wait
  // on, holding the socket (edge-triggered), an eventfd for the wake event and a timerfd for the
  // deferred one.
  int epollFd_ = -1;
  int wakeFd_ = -1;
  int timerFd_ = -1;
  bool timerArmed_ = false;
  bool armed_ = false;   // the socket's registration reports bytes
  bool missed_ = false;  // a pool thread was woken by bytes while another thread led
  bool hungUp_ = false;  // the peer's end was reported: read on until it is found
  bool closedLocked_ = false;
  // The descriptors close once the connection has ended and no thread reads, writes or waits in
  // epoll any more, however long proxies keep the channel itself.
  bool fdsClosed_ = false;
  bool ending_ = false;       // the peer's sending ended while requests ran: no more reading
  bool flushWanted_ = false;  // a pool thread is to finish the writing a caller handed over
  // The next request is beyond the budget's room: nobody reads until room is given back.
  bool headBlocked_ = false;
  // Nothing moved while it was so: the next reader reads past that request and refuses it.
  std::atomic<bool> refuseHead_{false};
  // Counts what moves on the connection: replies that arrive, requests that end, room given back.
  std::uint64_t progress_ = 0;
  // What a stall check last saw of progress_, and since when; since is zero while nothing waits.
  std::uint64_t stallSeen_ = 0;
  Clock::time_point stallSince_{};
  // Requests were refused for a stall, at this count of progress_: until something moves again,
  // what would wait the same way is refused at once (StalledLocked).
  bool stalled_ = false;
  std::uint64_t stalledAt_ = 0;
  bool StalledLocked() const { return stalled_ && progress_ == stalledAt_; }
  // Callers asleep that look for a stall every kStallCheckMs; while requests wait so, one does.
  int lookers_ = 0;
  Wake SleeperLocked();
  int running_ = 0;  // requests read and not yet answered
  bool reading_ = false;
  bool background_ = false;
  std::uint32_t nextCallId_ = 1;
  Waiters waiters_;
  int poolThreads_ = 0;
  int busyPool_ = 0;     // pool threads that run a request of their own (not nested in a call)
  int idleThreads_ = 0;  // in (or on the way into) epoll_wait
  int startingThreads_ = 0;
  bool unserved_ = false;  // no pool thread could be started and none is left to serve
  // Requests read by a thread that may not run them, for the pool threads; at most one for each
  // pool thread that may take one.
  std::vector<Frame> handedRequests_;
  // Pool threads of this connection that wait in a call (on any connection) and so take no
  // request before it ends; under mutex_, like handedRequests_.
  int poolWaiting_ = 0;
  std::atomic<std::size_t> handedCount_{0};  // handedRequests_.size(), to look without mutex_
  bool firstCallLimited_ = false;
  Clock::time_point firstCallDeadline_;
};

// Test hooks, null in use: called where a race would be widest.
struct TestHooks {
  // A leader found the peer's end, before it ends the channel.
  void (*afterPeerClosed)(Channel& channel) = nullptr;
  // A leader read a request, before it decides who runs it.
  void (*afterRequestRead)(Channel& channel) = nullptr;
};
extern TestHooks testHooks;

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
  // Takes the connected socket, which is closed also when Create throws.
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

  // Client side, before the connection is shared: waits for the service's greeting; why says
  // what was wrong where there was none.
  Channel::Hello ReceiveGreeting(std::string& why);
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
  Connection(std::shared_ptr<Channel> channel, bool isServer, std::vector<std::string> modules,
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
