// The leader/follower threads of one connection: who reads, who waits, who runs a request.
#include <linux/futex.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/timerfd.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>
#include <system_error>
#include <thread>

#include "channel_parts.h"
#include "internal.h"

namespace velt {
namespace hofkit {
namespace sendra {
namespace detail {
namespace {

constexpr int kMaxIdleThreads = 4;
// Nested requests that a thread waiting in a call runs on its own stack; deeper ones are left
// to the pool threads, so that no peer can drive a thread's stack past its end.
constexpr int kMaxNesting = 8;
// What an epoll event stands for.
constexpr std::uint32_t kSocketEvent = 0;
constexpr std::uint32_t kWakeEvent = 1;
constexpr std::uint32_t kTimerEvent = 2;
constexpr unsigned kSocketBit = 1u << kSocketEvent;
constexpr unsigned kTimerBit = 1u << kTimerEvent;
constexpr unsigned kHangUpBit = 1u << 3;
// How long frames already read may wait behind the request that the thread which read them runs,
// before an idle thread takes them over; most requests end sooner, and so need no hand-off.
constexpr long kDeferralNs = 500 * 1000;

// Requests that the current thread runs, nested in one another.
thread_local int tNesting = 0;
// The channel whose request the current thread runs (the innermost one), if any.
thread_local const void* tServing = nullptr;
// The channel whose pool thread the current thread is, if any.
thread_local Channel* tPool = nullptr;
// Pool threads of the process that run requests, beyond the first of each connection: what
// SENDRA_MAX_THREADS bounds. Threads that wait for bytes are not counted.
std::atomic<int> gBusyExtraThreads{0};
// How often callers that sleep, or lead, look whether nothing moves while requests wait.
constexpr int kStallCheckMs = 250;
constexpr const char* kNothingMoved =
    "nothing moved on the connection for 2 s while it waited for a thread";
static_assert(kStallMs == 2000, "the refusal says how long nothing moved");

static_assert(sizeof(std::atomic<int>) == sizeof(int), "a waiter's signal is a futex word");

// Wakes the waiter asleep on the signal, if it still sleeps; the signal's memory is not touched.
void WakeWaiter(std::atomic<int>* signal) {
  if (signal != nullptr)
    ::syscall(SYS_futex, reinterpret_cast<int*>(signal), FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr,
              0);
}

// Sleeps while the signal holds the value, until the deadline when there is one; what it holds.
int SleepWhile(std::atomic<int>& signal, int value,
               const std::chrono::steady_clock::time_point* deadline) {
  for (;;) {
    const int seen = signal.load(std::memory_order_acquire);
    if (seen != value) return seen;
    timespec until{};
    if (deadline != nullptr) {
      if (std::chrono::steady_clock::now() >= *deadline) return seen;
      // steady_clock is CLOCK_MONOTONIC, the clock of an absolute FUTEX_WAIT_BITSET.
      const auto ns =
          std::chrono::duration_cast<std::chrono::nanoseconds>(deadline->time_since_epoch())
              .count();
      until.tv_sec = static_cast<time_t>(ns / 1000000000);
      until.tv_nsec = static_cast<long>(ns % 1000000000);
    }
    ::syscall(SYS_futex, reinterpret_cast<int*>(&signal), FUTEX_WAIT_BITSET_PRIVATE, value,
              deadline != nullptr ? &until : nullptr, nullptr, FUTEX_BITSET_MATCH_ANY);
  }
}

}  // namespace

TestHooks testHooks;

namespace {

// Gives a stream's charge back when its control block (and the stream) goes.
template <class T>
struct ChargeAllocator {
  using value_type = T;
  ChargeAllocator(std::shared_ptr<Budget> owner, std::size_t bytes)
      : budget(std::move(owner)), charge(bytes) {}
  template <class U>
  ChargeAllocator(const ChargeAllocator<U>& other) : budget(other.budget), charge(other.charge) {}
  T* allocate(std::size_t n) { return std::allocator<T>().allocate(n); }
  void deallocate(T* p, std::size_t n) {
    std::allocator<T>().deallocate(p, n);
    budget->Credit(charge);
  }
  template <class U>
  bool operator==(const ChargeAllocator<U>& other) const {
    return budget == other.budget;
  }
  template <class U>
  bool operator!=(const ChargeAllocator<U>& other) const {
    return !(*this == other);
  }
  std::shared_ptr<Budget> budget;
  std::size_t charge;
};

}  // namespace

std::shared_ptr<ByteStream> ChargedStream(const std::shared_ptr<Budget>& budget, std::size_t charge,
                                          std::uint32_t capacity, bool unfilled) {
  try {
    ChargeAllocator<ByteStream> allocator(budget, charge);
    if (unfilled)
      return std::allocate_shared<ByteStream>(allocator, capacity, ByteStream::Unfilled{});
    return std::allocate_shared<ByteStream>(allocator, capacity);
  } catch (...) {
    budget->held.fetch_sub(charge, std::memory_order_relaxed);
    throw;
  }
}

void Charge::Release() {
  if (budget_ && bytes_ != 0) budget_->Credit(bytes_);
  budget_.reset();
  bytes_ = 0;
}

void Budget::Credit(std::size_t bytes) {
  held.fetch_sub(bytes);
  if (waitingForRoom.load() > 0) {
    std::lock_guard<std::mutex> lock(roomMutex);
    ++credits;
    roomGiven.notify_all();
  }
  if (!paused.load(std::memory_order_acquire)) return;
  if (std::shared_ptr<Channel> owner = channel.lock()) owner->ResumeReading();
}

bool Budget::ChargeWhenRoom(std::size_t bytes) {
  if (TryCharge(bytes)) return true;
  if (bytes > limit) return false;
  // Counted before it looks again, so that room given back after that look is told to it.
  ++waitingForRoom;
  bool charged = false;
  {
    std::unique_lock<std::mutex> lock(roomMutex);
    for (;;) {
      if ((charged = TryCharge(bytes))) break;
      const std::uint64_t seen = credits;
      if (!roomGiven.wait_for(lock, std::chrono::milliseconds(kStallMs),
                              [&] { return credits != seen; }))
        break;
    }
  }
  --waitingForRoom;
  return charged;
}

bool Channel::ServingHere() const { return tServing == this; }

bool Channel::OwnPoolThread() const { return tPool == this; }

void Channel::ResumeReading() {
  Wake next = nullptr;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!budget_->paused.load(std::memory_order_relaxed)) return;
    budget_->paused.store(false, std::memory_order_release);
    headBlocked_ = false;
    ++progress_;
    if (!reading_) next = ReleaseLocked(Next::Returns);
  }
  WakeWaiter(next);
}

Channel::Channel(int fd, const Settings& settings, bool server)
    : fd_(fd),
      settings_(settings),
      server_(server),
      peerTimeoutMs_(settings.callTimeoutMs > 0 ? settings.callTimeoutMs
                     : server                   ? settings.clientTimeoutMs
                                                : 0),
      pid_(::getpid()),
      budget_(std::make_shared<Budget>(2 * static_cast<std::size_t>(settings.maxMessage))),
      maxHandedOver_(std::max(kKeptHandOverRoom,
                              std::min<std::size_t>(kMaxHandedOver, settings.maxMessage))) {}

Channel::~Channel() {
  if (!fdsClosed_) ::close(fd_);
  if (epollFd_ >= 0) ::close(epollFd_);
  if (wakeFd_ >= 0) ::close(wakeFd_);
  if (timerFd_ >= 0) ::close(timerFd_);
}

void Channel::CloseIfUnusedLocked() {
  if (!closedLocked_ || fdsClosed_ || reading_ || idleThreads_ > 0 || startingThreads_ > 0) return;
  {
    // A writer that finds the channel closed never starts; one that writes now closes it after.
    std::lock_guard<std::mutex> writer(writeMutex_);
    if (writing_) return;
    fdsClosed_ = true;
  }
  ::close(fd_);
  for (int* fd : {&epollFd_, &wakeFd_, &timerFd_}) {
    if (*fd >= 0) ::close(*fd);
    *fd = -1;
  }
}

std::shared_ptr<ByteStream> Channel::Call(std::shared_ptr<ByteStream> request, bool expectReply) {
  if (!expectReply) {
    if (!WriteFrame(FrameKind::Request, 0, request->Data(), request->Size()))
      Lose("sending failed", !Closed());
    return nullptr;
  }
  // A pool thread that waits here takes no request of its own connection meanwhile.
  struct PoolWait {
    Channel* pool = tPool;
    PoolWait() {
      if (pool != nullptr) pool->PoolThreadWaits();
    }
    ~PoolWait() {
      if (pool != nullptr) pool->PoolThreadStops();
    }
  } poolWait;
  Waiter waiter;
  waiter.mayRun = MayRunHere();
  std::uint32_t callId;
  bool noRoom = false;
  bool first = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (closedLocked_ || ending_) return nullptr;
    do {
      callId = nextCallId_++;
    } while (callId == 0 || FindLocked(callId) != waiters_.end());
    try {
      waiters_.emplace_back(callId, &waiter);
    } catch (const std::bad_alloc&) {
      noRoom = true;
    }
    first = firstCallLimited_;
    firstCallLimited_ = false;
  }
  if (noRoom) {
    SENDRA_FAIL("no memory to wait for a reply; the call fails");
    return nullptr;
  }
  // The wait for the peer: the peer timeout, and for the connection request the connect one.
  Clock::time_point deadline;
  const Clock::time_point* until = nullptr;
  waiter.timedOut = settings_.callTimeoutMs > 0 ? "call timed out (SENDRA_CALL_TIMEOUT_MS)"
                                                : "the client did not answer a call in time "
                                                  "(SENDRA_CLIENT_TIMEOUT_MS)";
  if (peerTimeoutMs_ > 0) {
    deadline = Clock::now() + std::chrono::milliseconds(peerTimeoutMs_);
    until = &deadline;
  }
  if (first && (until == nullptr || firstCallDeadline_ < deadline)) {
    deadline = firstCallDeadline_;
    until = &deadline;
    waiter.timedOut =
        "the service did not answer the connection request in time "
        "(SENDRA_CONNECT_TIMEOUT_MS)";
  }
  if (!WriteFrame(FrameKind::Request, callId, request->Data(), request->Size()))
    Lose("sending failed", !Closed());
  request.reset();  // sent: its memory and its charge are not held while the reply is waited for

  std::unique_lock<std::mutex> lock(mutex_);
  Wake wake = nullptr;
  // Who reads: a waiter whenever nobody does, whatever its depth; what it may not run it hands
  // to the pool threads (Lead). Who runs a request: a waiter that may takes one handed to it, or
  // one that waits for a thread, even when its reply has come meanwhile.
  while (!waiter.done || waiter.handed) {
    Frame frame;
    Wake next = nullptr;
    bool run = false;
    if (waiter.handed) {
      frame = std::move(waiter.request);
      waiter.handed = false;
      run = true;
    } else if (waiter.mayRun && !waiter.done) {
      run = TakeHandedLocked(frame, next);
    }
    if (run) {
      // Somebody reads meanwhile: a lead handed to this waiter goes on to another thread.
      if (!reading_ && next == nullptr) next = ReleaseLocked(Next::Runs);
      // The peer's deadline counts its silence, not the time this thread runs its requests.
      const Clock::time_point began = until != nullptr ? Clock::now() : Clock::time_point();
      RunLocked(frame, lock, next);
      if (until != nullptr) deadline += Clock::now() - began;
      continue;
    }
    if (!reading_ && !ReadersBlockedLocked()) {
      reading_ = true;
      wake = Lead(&waiter, lock, until);
      if (until != nullptr) deadline += waiter.ran;
      waiter.ran = Clock::duration::zero();
      if (wake != nullptr && !waiter.done) {
        lock.unlock();
        WakeWaiter(wake);
        wake = nullptr;
        lock.lock();
      }
      continue;
    }
    // Requests that wait for a thread or for room: this waiter looks now and then whether
    // anything still moves, and refuses them when nothing does.
    const bool stuck = StuckLocked();
    Clock::time_point look;
    const Clock::time_point* sleepUntil = until;
    if (stuck) {
      look = Clock::now() + std::chrono::milliseconds(kStallCheckMs);
      if (until == nullptr || look < deadline) sleepUntil = &look;
      ++lookers_;
    }
    waiter.blocked = true;
    waiter.signal.store(kAsleep, std::memory_order_relaxed);
    lock.unlock();
    // The thread that finishes a sleeping waiter has forgotten it already; one that hands it a
    // request or the lead has not. One that looks is counted until it has left.
    if (SleepWhile(waiter.signal, kAsleep, sleepUntil) == kDone && !stuck)
      return std::move(waiter.reply);
    lock.lock();
    if (stuck) --lookers_;
    waiter.blocked = false;
    if (waiter.done || waiter.handed) continue;
    if (until != nullptr && Clock::now() >= deadline) {
      lock.unlock();
      Lose(waiter.timedOut, true);
      lock.lock();
      continue;
    }
    if (stuck) {
      std::vector<Frame> refused;
      CheckStallLocked(refused);
      if (!refused.empty()) {
        lock.unlock();
        RefuseAll(refused, kNothingMoved);
        lock.lock();
      }
    }
  }
  const bool unserved = unserved_ && WantReaderLocked();
  // Whoever looked for a stall leaves: another caller that sleeps looks on.
  Wake looker = lookers_ == 0 && StuckLocked() ? SleeperLocked() : nullptr;
  if (closedLocked_) CloseIfUnusedLocked();
  lock.unlock();
  WakeWaiter(wake);
  WakeWaiter(looker);
  if (unserved) Lose("no thread could be started to serve the connection", true);
  return std::move(waiter.reply);
}

// A caller asleep in its call, woken to look at the connection again (to lead, or to sleep on
// while looking for a stall); null when none sleeps.
Channel::Wake Channel::SleeperLocked() {
  for (auto& entry : waiters_) {
    Waiter* waiter = entry.second;
    if (waiter->blocked && !waiter->handed) {
      waiter->blocked = false;
      waiter->signal.store(kLead, std::memory_order_release);
      return &waiter->signal;
    }
  }
  return nullptr;
}

// Whether the current thread may run a request of this channel on its own stack: not too deep,
// and not inside a request of another connection, whose peer would wait for this one's.
bool Channel::MayRunHere() const {
  return tNesting < kMaxNesting && (tServing == nullptr || tServing == this);
}

// Who runs a request that its reader may not run: a caller asleep in its call that may, else the
// pool threads, for which it waits (a new one starts where the limits allow). Null when it is
// handed over; else why it is refused: it cannot be kept (no memory), or nothing has moved since
// requests that waited so were refused.
const char* Channel::HandOverLocked(Frame& frame, Wake& runner) {
  // A caller asleep in its call that may run it takes it on its own stack.
  for (auto& entry : waiters_) {
    Waiter* waiter = entry.second;
    if (waiter->blocked && waiter->mayRun && !waiter->handed) {
      waiter->blocked = false;
      waiter->request = std::move(frame);
      waiter->handed = true;
      waiter->signal.store(kRun, std::memory_order_release);
      runner = &waiter->signal;
      return nullptr;
    }
  }
  if (StalledLocked() &&
      handedRequests_.size() >= static_cast<std::size_t>(FreePoolThreadsLocked()) &&
      !StartPoolThreadLocked())
    return kNothingMoved;
  try {
    handedRequests_.push_back(std::move(frame));
  } catch (const std::bad_alloc&) {
    return "no memory to keep it until a thread is free";
  }
  handedCount_.store(handedRequests_.size(), std::memory_order_relaxed);
  if (PoolMayRunLocked()) {
    if (static_cast<int>(handedRequests_.size()) > FreePoolThreadsLocked()) StartPoolThreadLocked();
    if (idleThreads_ > 0) WakeIdleLocked();
  }
  return nullptr;
}

// The oldest request that waits for a thread, for the current thread to run; next, a reader to
// wake once the lock is dropped, where taking it lets reading go on.
bool Channel::TakeHandedLocked(Frame& frame, Wake& next) {
  if (handedRequests_.empty() || closedLocked_) return false;
  const bool blocked = ReadersBlockedLocked();
  frame = std::move(handedRequests_.front());
  handedRequests_.erase(handedRequests_.begin());
  handedCount_.store(handedRequests_.size(), std::memory_order_relaxed);
  if (!handedRequests_.empty() && idleThreads_ > 0) WakeIdleLocked();
  if (blocked && !ReadersBlockedLocked() && !reading_) next = ReleaseLocked(Next::Returns);
  return true;
}

// Pool threads that will take a handed request: idle or starting ones where SENDRA_MAX_THREADS
// lets them run it, and busy ones without waiting.
int Channel::FreePoolThreadsLocked() const {
  const int busy = poolThreads_ - idleThreads_ - startingThreads_;
  return (PoolMayRunLocked() ? idleThreads_ + startingThreads_ : 0) +
         std::max(0, busy - poolWaiting_);
}

// Whether a pool thread of this connection that runs no request may begin one: the first of the
// connection always, others while SENDRA_MAX_THREADS is not spent.
bool Channel::PoolMayRunLocked() const {
  return busyPool_ == 0 || gBusyExtraThreads.load(std::memory_order_relaxed) < settings_.maxThreads;
}

// A pool thread of this channel begins to wait in a call: the requests handed over that counted
// on it get another thread where one may start; else they wait for the next thread that is free.
void Channel::PoolThreadWaits() {
  std::lock_guard<std::mutex> lock(mutex_);
  ++poolWaiting_;
  if (!closedLocked_ && PoolMayRunLocked() &&
      static_cast<int>(handedRequests_.size()) > FreePoolThreadsLocked())
    StartPoolThreadLocked();
}

void Channel::PoolThreadStops() {
  std::lock_guard<std::mutex> lock(mutex_);
  --poolWaiting_;
}

// A request that no thread can run: answered with no reply, so that its caller returns. Never
// called by the thread that leads: it may wait for the writer.
void Channel::Refuse(const Frame& frame, const char* why) {
  SENDRA_FAIL("refused a request (%s); answered with no reply", why);
  if (frame.callId != 0 && !WriteFrame(FrameKind::NoReply, frame.callId, nullptr, 0))
    Lose("sending a reply failed", !Closed());
}

// The leader gives up the lead to write, which may wait for the writer: another thread reads
// meanwhile. Returns with the lock dropped.
void Channel::DropLeadLocked(std::unique_lock<std::mutex>& lock) {
  reading_ = false;
  Wake next = ReleaseLocked(Next::Returns);
  lock.unlock();
  WakeWaiter(next);
}

// The leader refuses what it read, once it has given up the lead. Called and returns with the
// lock held.
void Channel::RefuseOutsideLead(Frame& frame, const char* why, std::unique_lock<std::mutex>& lock) {
  DropLeadLocked(lock);
  frame.Release();
  Refuse(frame, why);
  lock.lock();
}

void Channel::RefuseAll(std::vector<Frame>& refused, const char* why) {
  for (Frame& frame : refused) {
    frame.Release();
    Refuse(frame, why);
  }
  refused.clear();
}

// When a request is refused: requests wait for a thread or for room (StuckLocked), and nothing
// has moved on the connection for kStallMs. Those that no free thread would take are given to
// refused; a request beyond the budget's room is read past and refused by the next reader.
void Channel::CheckStallLocked(std::vector<Frame>& refused) {
  if (!StuckLocked() || closedLocked_) {
    stallSince_ = Clock::time_point();
    return;
  }
  const Clock::time_point now = Clock::now();
  if (stallSince_ == Clock::time_point() || stallSeen_ != progress_) {
    stallSeen_ = progress_;
    stallSince_ = now;
    return;
  }
  if (now - stallSince_ < std::chrono::milliseconds(kStallMs)) return;
  stallSince_ = Clock::time_point();
  stalled_ = true;
  stalledAt_ = progress_;
  const bool blocked = ReadersBlockedLocked();
  if (headBlocked_) {
    headBlocked_ = false;
    refuseHead_.store(true, std::memory_order_relaxed);
  }
  const std::size_t free = static_cast<std::size_t>(FreePoolThreadsLocked());
  while (handedRequests_.size() > free) {
    refused.push_back(std::move(handedRequests_.back()));
    handedRequests_.pop_back();
  }
  handedCount_.store(handedRequests_.size(), std::memory_order_relaxed);
  // Reading that stopped for them goes on: a caller that sleeps is woken to lead.
  if (blocked && !reading_) {
    if (Wake next = ReleaseLocked(Next::Returns)) {
      mutex_.unlock();
      WakeWaiter(next);
      mutex_.lock();
    }
  }
}

// A pool thread runs the oldest request handed over.
void Channel::RunHandedLocked(std::unique_lock<std::mutex>& lock) {
  Frame frame;
  Wake next = nullptr;
  if (TakeHandedLocked(frame, next)) RunLocked(frame, lock, next);
}

// Runs a request outside the lock; next, a waiter to wake once the lock is dropped. Counted as
// running from before the lock is dropped, so that a reader that finds the peer's end meanwhile
// leaves the connection open for its reply; the last request to end after that ends it. Its
// charge is given back once its reply has gone.
void Channel::RunLocked(Frame& frame, std::unique_lock<std::mutex>& lock, Wake next) {
  ++running_;
  // A pool thread that runs a request of its own counts against SENDRA_MAX_THREADS, beyond the
  // first that does so on its connection: the count is the sum over the connections of
  // busyPool_ - 1, changed as each begins and ends.
  const bool busy = tPool == this && tNesting == 0;
  if (busy && busyPool_++ > 0) gBusyExtraThreads.fetch_add(1, std::memory_order_relaxed);
  lock.unlock();
  WakeWaiter(next);
  Dispatch(frame);
  frame.Release();
  lock.lock();
  if (busy && --busyPool_ > 0) gBusyExtraThreads.fetch_sub(1, std::memory_order_relaxed);
  ++progress_;
  if (--running_ == 0 && handedRequests_.empty() && ending_ && !closedLocked_) {
    lock.unlock();
    Lose("peer closed the connection", false);
    lock.lock();
  }
}

// look: a pool thread consumed an edge (or was told of one), maybe together with the wake for
// frames already read, so it reads the socket before those frames, or its bytes would wait
// unannounced.
Channel::Wake Channel::Lead(Waiter* self, std::unique_lock<std::mutex>& lock,
                            const Clock::time_point* deadline, bool look) {
  // A caller waits in read() for its reply; idle pool threads would be woken by the same bytes.
  bool blocking = self != nullptr;
  if (blocking) ArmLocked(false);
  lock.unlock();
  for (;;) {
    // A pool thread reads only what is there. Bytes that come later wake an idle thread, unless
    // they are the rest of a frame begun, which it waits for like a caller.
    bool rearm = false;
    if (!blocking && (look || !FrameBuffered())) {
      look = false;
      ReadResult filled = TryFill();
      if (filled == ReadResult::Ok) continue;
      if (filled == ReadResult::NoMemory) {
        Lose("no memory to read the connection's frames", true);
        lock.lock();
        reading_ = false;
        CloseIfUnusedLocked();
        return nullptr;
      }
      if (filled == ReadResult::WouldBlock && !FrameBuffered()) {
        lock.lock();
        if (!BufferedLocked()) {
          reading_ = false;
          return ReleaseLocked(Next::Reads);
        }
        ArmLocked(false);
        lock.unlock();
        rearm = true;
      }
    }
    Frame frame;
    // What the budget allows: a pool thread reads no request of a peer that holds half of it, a
    // caller reads on up to all of it, and a request that does not fit waits unread until room is
    // given back; only when nothing has moved for long (refuseHead_) is it read past and refused.
    // A caller that leads while requests wait for a thread looks up now and then.
    const bool refuse = self != nullptr && refuseHead_.load(std::memory_order_relaxed) &&
                        refuseHead_.exchange(false, std::memory_order_relaxed);
    Clock::time_point lookAt;
    const Clock::time_point* idle = nullptr;
    if (self != nullptr && handedCount_.load(std::memory_order_relaxed) != 0) {
      lookAt = Clock::now() + std::chrono::milliseconds(kStallCheckMs);
      idle = &lookAt;
    }
    ReadResult result = ReadFrame(frame, deadline, 0, self == nullptr, refuse, idle);
    if (result == ReadResult::OverBudget) {
      lock.lock();
      if (self != nullptr && StalledLocked()) {
        // Nothing has moved since requests were refused for it: refused at once.
        refuseHead_.store(true, std::memory_order_relaxed);
        lock.unlock();
        continue;
      }
      budget_->paused.store(true, std::memory_order_release);
      // A caller found a request beyond the room itself: nobody reads it until room comes.
      if (self != nullptr) headBlocked_ = true;
      lock.unlock();
      // Room given back before the pause was seen resumes nobody: look once more.
      result = ReadFrame(frame, deadline, 0, self == nullptr, false, idle);
      if (result == ReadResult::OverBudget) {
        lock.lock();
        if (budget_->paused.load(std::memory_order_relaxed)) {
          ArmLocked(false);
          reading_ = false;
          // A pool thread that stopped for half the budget leaves the rest to a caller.
          return ReleaseLocked(Next::Reads);
        }
        lock.unlock();  // resumed meanwhile
        continue;
      }
      lock.lock();
      budget_->paused.store(false, std::memory_order_release);
      headBlocked_ = false;
      lock.unlock();
    }
    if (result == ReadResult::Idle) {
      std::vector<Frame> refused;
      lock.lock();
      CheckStallLocked(refused);
      if (refused.empty()) {
        lock.unlock();
        continue;
      }
      DropLeadLocked(lock);
      RefuseAll(refused, kNothingMoved);
      lock.lock();
      return nullptr;
    }
    if (result != ReadResult::Ok) {
      frame.Release();
      if (result == ReadResult::Closed) {
        lock.lock();
        // A client may have ended only its sending: requests that run or wait still answer it,
        // and the connection ends with the last of them. A service's end is the end at once.
        if (server_ && (running_ > 0 || !handedRequests_.empty()) && !closedLocked_) {
          reading_ = false;
          EndLocked();
          return nullptr;
        }
        lock.unlock();
        if (testHooks.afterPeerClosed != nullptr) testHooks.afterPeerClosed(*this);
      }
      // This thread still reads until the channel has ended, so nobody else takes over a socket
      // that is about to close.
      if (result == ReadResult::Timeout) {
        Lose(self != nullptr ? self->timedOut : "call timed out", true);
      } else if (result == ReadResult::Stalled) {
        Lose("a frame stopped arriving (SENDRA_FRAME_TIMEOUT_MS)", true);
      } else if (result == ReadResult::NoMemory) {
        Lose("no memory for a frame", false);  // reported with the frame's size
      } else {
        Lose(result == ReadResult::Bad ? "protocol error" : "peer closed the connection", false);
      }
      lock.lock();
      reading_ = false;
      CloseIfUnusedLocked();
      return nullptr;
    }
    if (frame.kind == FrameKind::Request && testHooks.afterRequestRead != nullptr)
      testHooks.afterRequestRead(*this);
    lock.lock();
    if (closedLocked_) {
      // Ended meanwhile: nothing is handed over or run for it.
      reading_ = false;
      CloseIfUnusedLocked();
      lock.unlock();
      frame.Release();
      lock.lock();
      return nullptr;
    }
    if (rearm && WantReaderLocked()) ArmLocked(true);
    if (frame.kind == FrameKind::Request && !frame.body) {
      // Read past after nothing moved for long.
      RefuseOutsideLead(frame,
                        "nothing moved on the connection while it waited for room: the peer holds "
                        "twice SENDRA_MAX_MESSAGE",
                        lock);
      return nullptr;
    }
    if (frame.kind == FrameKind::Request) {
      // Who runs a request: the reader where it may, else a caller that may or a pool thread; a
      // pool thread that SENDRA_MAX_THREADS does not let run it leaves it for its connection's
      // busy thread and reads on while fewer than kMaxQueuedRequests wait.
      if (self != nullptr ? !self->mayRun : !PoolMayRunLocked()) {
        Wake runner = nullptr;
        if (const char* why = HandOverLocked(frame, runner)) {
          RefuseOutsideLead(frame, why, lock);
          return nullptr;
        }
        // One more than may wait: nobody reads until a thread takes one.
        const bool stop = ReadersBlockedLocked();
        if (stop) reading_ = false;
        lock.unlock();
        WakeWaiter(runner);
        if (stop) {
          lock.lock();
          return nullptr;
        }
        continue;
      }
      reading_ = false;
      // Only a caller with a deadline needs to know how long it ran the request.
      const bool timed = self != nullptr && deadline != nullptr;
      const Clock::time_point began = timed ? Clock::now() : Clock::time_point();
      RunLocked(frame, lock, ReleaseLocked(Next::Runs));
      if (timed) self->ran += Clock::now() - began;
      return nullptr;
    }
    // Only the first greeting means anything; a reply that nobody waits for is dropped.
    Wake finished = nullptr;
    if (frame.kind != FrameKind::Hello) {
      auto found = FindLocked(frame.callId);
      if (found != waiters_.end()) {
        const bool own = found->second == self;
        finished =
            FinishLocked(found, frame.kind == FrameKind::Reply ? std::move(frame.body) : nullptr);
        if (own) {
          reading_ = false;
          return ReleaseLocked(Next::Returns);
        }
      } else {
        lock.unlock();
        SENDRA_TRACE("dropping a reply to call %u, which nobody waits for", frame.callId);
        lock.lock();
      }
    }
    lock.unlock();
    WakeWaiter(finished);
  }
}

// The peer sends no more: callers get no reply, nobody reads any more, and the requests that run
// may still write their replies.
void Channel::EndLocked() {
  ending_ = true;
  ArmLocked(false);
  std::vector<Wake> asleep = StopWaitingLocked();
  if (asleep.empty()) return;
  mutex_.unlock();
  for (Wake wake : asleep) WakeWaiter(wake);
  mutex_.lock();
}

// Once nothing more is read: every waiter is finished without a reply and the idle threads are
// told, one after another. The waiters asleep, to be woken once mutex_ is dropped.
std::vector<Channel::Wake> Channel::StopWaitingLocked() {
  std::vector<Wake> asleep;
  bool later = true;
  try {
    asleep.reserve(waiters_.size());
  } catch (const std::bad_alloc&) {
    later = false;  // woken at once then, into the held mutex
  }
  while (!waiters_.empty()) {
    if (Wake wake = FinishLocked(waiters_.begin(), nullptr)) {
      if (later) {
        asleep.push_back(wake);
      } else {
        WakeWaiter(wake);
      }
    }
  }
  if (idleThreads_ > 0 && ::getpid() == pid_) WakeIdleLocked();
  return asleep;
}

Channel::Waiters::iterator Channel::FindLocked(std::uint32_t callId) {
  return std::find_if(waiters_.begin(), waiters_.end(),
                      [callId](const Waiters::value_type& entry) { return entry.first == callId; });
}

// Hands the reply (or none) over and forgets the waiter; one asleep must be woken.
Channel::Wake Channel::FinishLocked(Waiters::iterator found, std::shared_ptr<ByteStream> reply) {
  Waiter* waiter = found->second;
  *found = waiters_.back();
  waiters_.pop_back();
  waiter->reply = std::move(reply);
  waiter->done = true;
  ++progress_;
  if (!waiter->blocked) return nullptr;  // it looks under mutex_ before it sleeps
  waiter->blocked = false;
  waiter->signal.store(kDone, std::memory_order_release);
  return &waiter->signal;
}

// The lead has just been dropped: who reads next.
Channel::Wake Channel::ReleaseLocked(Next next) {
  if (closedLocked_ || ReadersBlockedLocked()) return nullptr;
  // A caller waiting for its reply reads next, so that it reads its own reply itself.
  for (auto& entry : waiters_) {
    Waiter* waiter = entry.second;
    if (waiter->blocked) {
      waiter->blocked = false;
      waiter->signal.store(kLead, std::memory_order_release);
      return &waiter->signal;
    }
  }
  if (!WantReaderLocked()) return nullptr;
  if (next == Next::Runs) {
    // It comes back to read when its request ends, which is mostly soon: until then bytes already
    // read, or not announced because a caller was reading, wait for it, and only a request that
    // runs long hands them (and the socket) to an idle thread.
    if (!armed_ || WorkLocked()) DeferLocked();
  } else {
    // Arming reports bytes already in the socket; bytes already read, or told of to a thread
    // that did not lead, need a thread that looks for them.
    ArmLocked(true);
    if (next == Next::Returns && WorkLocked()) WakeIdleLocked();
  }
  // A new reader only where it could run what it reads: with SENDRA_MAX_THREADS spent, the
  // connection's busy thread reads again when its request ends.
  if (next != Next::Reads && idleThreads_ == 0 && PoolMayRunLocked()) StartPoolThreadLocked();
  return nullptr;
}

// Made once, before the first pool thread starts; false when the system refuses.
bool Channel::WatchLocked() {
  if (epollFd_ >= 0) return true;
  const int epollFd = ::epoll_create1(EPOLL_CLOEXEC);
  const int wakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  const int timerFd = ::timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK);
  epoll_event socketEvent{};
  socketEvent.events = EPOLLRDHUP | EPOLLET;  // without EPOLLIN: armed when nobody leads
  socketEvent.data.u32 = kSocketEvent;
  epoll_event wakeEvent{};
  wakeEvent.events = EPOLLIN | EPOLLET;
  wakeEvent.data.u32 = kWakeEvent;
  epoll_event timerEvent{};
  timerEvent.events = EPOLLIN | EPOLLET;
  timerEvent.data.u32 = kTimerEvent;
  if (epollFd < 0 || wakeFd < 0 || timerFd < 0 ||
      ::epoll_ctl(epollFd, EPOLL_CTL_ADD, fd_, &socketEvent) != 0 ||
      ::epoll_ctl(epollFd, EPOLL_CTL_ADD, wakeFd, &wakeEvent) != 0 ||
      ::epoll_ctl(epollFd, EPOLL_CTL_ADD, timerFd, &timerEvent) != 0) {
    SENDRA_FAIL("cannot watch the connection's socket: %s", std::strerror(errno));
    if (epollFd >= 0) ::close(epollFd);
    if (wakeFd >= 0) ::close(wakeFd);
    if (timerFd >= 0) ::close(timerFd);
    return false;
  }
  epollFd_ = epollFd;
  wakeFd_ = wakeFd;
  timerFd_ = timerFd;
  armed_ = false;
  return true;
}

// Edge-triggered either way: an idle thread is woken once per arrival, never while bytes that it
// was told of merely stay unread.
void Channel::ArmLocked(bool armed) {
  if (epollFd_ < 0 || armed_ == armed || closedLocked_) return;
  epoll_event event{};
  event.events = (armed ? EPOLLIN : 0u) | EPOLLRDHUP | EPOLLET;
  event.data.u32 = kSocketEvent;
  if (::epoll_ctl(epollFd_, EPOLL_CTL_MOD, fd_, &event) != 0) {
    SENDRA_FAIL("cannot %s the connection's socket: %s", armed ? "watch" : "stop watching",
                std::strerror(errno));
    return;
  }
  armed_ = armed;
}

// Wakes one idle pool thread (the kernel picks one).
void Channel::WakeIdleLocked() {
  if (wakeFd_ < 0) return;
  std::uint64_t one = 1;
  if (::write(wakeFd_, &one, sizeof one) < 0) {
  }
}

// Wakes an idle pool thread later, unless a wake is already due; the thread that consumes the
// timer's event clears it.
void Channel::DeferLocked() {
  if (timerFd_ < 0 || timerArmed_) return;
  itimerspec when{};
  when.it_value.tv_nsec = kDeferralNs;
  if (::timerfd_settime(timerFd_, 0, &when, nullptr) == 0) {
    timerArmed_ = true;
  } else {
    WakeIdleLocked();
  }
}

// Whether a new pool thread is on its way: started now, or starting already. None starts for a
// connection that has ended, nor beyond kMaxPoolThreads; SENDRA_MAX_THREADS bounds what they run
// (PoolMayRunLocked). unserved_ tells whether one is left to serve.
bool Channel::StartPoolThreadLocked() {
  if (closedLocked_ || fdsClosed_) return false;
  if (startingThreads_ > 0) return true;
  if (poolThreads_ >= kMaxPoolThreads) return false;
  if (!WatchLocked()) {
    unserved_ = poolThreads_ == 0;
    return false;
  }
  ++poolThreads_;
  ++startingThreads_;
  ThreadStarted();
  try {
    std::thread([self = shared_from_this()]() mutable {
      tPool = self.get();
      self->PoolMain();
      tPool = nullptr;
      self.reset();
      ThreadEnded();
    }).detach();
  } catch (const std::exception& error) {
    --poolThreads_;
    --startingThreads_;
    ThreadEnded();
    unserved_ = poolThreads_ == 0;
    SENDRA_FAIL("cannot start a reader thread: %s", error.what());
    return false;
  }
  unserved_ = false;
  return true;
}

// What reported something, as bits of the events' numbers; 0 when interrupted or when the
// timeout (in ms, -1 for none) ran out.
unsigned Channel::WaitForBytes(int timeoutMs) {
  epoll_event events[3];
  const int count = ::epoll_wait(epollFd_, events, 3, timeoutMs);
  unsigned seen = 0;
  for (int i = 0; i < count; ++i) {
    const std::uint32_t event = events[i].data.u32;
    seen |= 1u << event;
    // The peer's end comes as one edge with the bytes before it: whoever reads them must read on
    // to the end rather than wait for another edge.
    if (event == kSocketEvent && (events[i].events & (EPOLLRDHUP | EPOLLHUP | EPOLLERR)) != 0)
      seen |= kHangUpBit;
    std::uint64_t value;
    if (event == kWakeEvent && ::read(wakeFd_, &value, sizeof value) < 0) {
    }
    if (event == kTimerEvent && ::read(timerFd_, &value, sizeof value) < 0) {
    }
  }
  return seen;
}

void Channel::PoolMain() {
  std::unique_lock<std::mutex> lock(mutex_);
  --startingThreads_;
  unsigned seen = 0;  // what woke this thread
  bool idleEnded = false;
  for (;;) {
    // The writing that a caller handed over is finished first, also once the connection ended.
    if (flushWanted_) {
      flushWanted_ = false;
      lock.unlock();
      FlushHandedWriting();
      lock.lock();
      continue;
    }
    if (!handedRequests_.empty() && !closedLocked_ && PoolMayRunLocked()) {
      RunHandedLocked(lock);
      continue;
    }
    if (!WantReaderLocked()) break;
    // Woken by bytes, or with bytes waiting (back from a request, or told by a wake): lead.
    // Unless it knows the socket empty, the new leader reads it before the frames already read.
    const bool socket = (seen & kSocketBit) != 0;
    if (!reading_ && (socket || WorkLocked())) {
      const bool look = socket || missed_ || mayHoldMore_ || hungUp_ || !armed_;
      seen = 0;
      missed_ = false;
      reading_ = true;
      if (Wake next = Lead(nullptr, lock, nullptr, look)) {
        lock.unlock();
        WakeWaiter(next);
        lock.lock();
      }
      continue;
    }
    // The leader may have read before these bytes came: it looks again when it drops the lead.
    if (socket) missed_ = true;
    seen = 0;
    // Idle threads beyond the first end after a while, and never more than kMaxIdleThreads wait.
    if (idleThreads_ >= kMaxIdleThreads || (idleEnded && poolThreads_ > 1)) break;
    // A request that ran long (the timer woke this thread) left the socket unwatched: watch it;
    // arming reports bytes already there as a new edge.
    if (!reading_) ArmLocked(true);
    ++idleThreads_;
    const int timeoutMs = poolThreads_ > 1 ? kIdleEndMs : -1;
    lock.unlock();
    seen = WaitForBytes(timeoutMs);
    lock.lock();
    --idleThreads_;
    idleEnded = seen == 0 && timeoutMs >= 0;
    if ((seen & kTimerBit) != 0) timerArmed_ = false;
    if ((seen & kHangUpBit) != 0) hungUp_ = true;
  }
  --poolThreads_;
  // The end is told to one idle thread at a time: pass it on.
  if (!WantReaderLocked() && idleThreads_ > 0) WakeIdleLocked();
  CloseIfUnusedLocked();
}

// Who reads while a thread waits for the writer or for the peer to take bytes: if nobody does and
// somebody may want to (a caller waits, or requests may come), a sleeping caller is woken to lead,
// or an idle pool thread, or a new one.
void Channel::ReadWhileWriting() {
  Wake next = nullptr;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (reading_ || closedLocked_ || ending_ || ReadersBlockedLocked()) return;
    if (waiters_.empty() && !WantReaderLocked()) return;
    next = ReleaseLocked(Next::Returns);
  }
  WakeWaiter(next);
}

void Channel::Dispatch(Frame& frame) {
  struct Level {
    const void* outer = tServing;
    explicit Level(const Channel* channel) {
      ++tNesting;
      tServing = channel;
    }
    ~Level() {
      --tNesting;
      tServing = outer;
    }
  } level(this);
  std::shared_ptr<Connection> owner = owner_.lock();
  std::shared_ptr<ByteStream> reply;
  if (owner) reply = owner->HandleRequest(std::move(frame.body));
  if (frame.callId != 0) {
    bool sent = reply ? WriteFrame(FrameKind::Reply, frame.callId, reply->Data(), reply->Size())
                      : WriteFrame(FrameKind::NoReply, frame.callId, nullptr, 0);
    if (!sent) Lose("sending a reply failed", !Closed());
  }
  // Dropping the last reference here may end the connection, which is why the reply went first.
  reply.reset();
  owner.reset();
}

void Channel::SetBackground(bool wanted) {
  bool failed = false;
  Wake next = nullptr;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (background_ == wanted || closedLocked_) return;
    background_ = wanted;
    if (wanted) {
      failed = !WatchLocked();
      if (!failed) {
        if (!reading_) next = ReleaseLocked(Next::Returns);  // else the leader arms on dropping it
        if (idleThreads_ == 0) StartPoolThreadLocked();
        // Nobody would ever read the requests: the connection ends rather than hang.
        failed = unserved_ && !reading_ && waiters_.empty();
      }
    } else if (::getpid() == pid_) {
      // Idle threads end one after another; a caller reads without telling them.
      ArmLocked(false);
      if (idleThreads_ > 0) WakeIdleLocked();
    }
  }
  WakeWaiter(next);
  if (failed) Lose("requests could not be served", true);
}

void Channel::Lose(const char* why, bool failure) {
  std::vector<Wake> asleep;
  std::vector<Frame> unserved;  // their bodies go outside the lock
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (closedLocked_) return;
    closedLocked_ = true;
    closed_.store(true, std::memory_order_release);
    unserved.swap(handedRequests_);
    handedCount_.store(0, std::memory_order_relaxed);
    asleep = StopWaitingLocked();
    // Wakes the thread blocked in read; the descriptors close once no thread uses them.
    if (::getpid() == pid_) ::shutdown(fd_, SHUT_RDWR);
    CloseIfUnusedLocked();
  }
  for (Wake wake : asleep) WakeWaiter(wake);
  if (failure) {
    SENDRA_FAIL("connection ended: %s", why);
  } else {
    SENDRA_TRACE("connection ended: %s", why);
  }
  if (std::shared_ptr<Connection> owner = owner_.lock()) owner->OnLost();
}

}  // namespace detail
}  // namespace sendra
}  // namespace hofkit
}  // namespace velt
