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
// Pool threads of the process, over every connection.
std::atomic<int> gPoolThreads{0};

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

std::shared_ptr<ByteStream> ChargedStream(const std::shared_ptr<Budget>& budget,
                                          std::size_t charge, std::uint32_t capacity,
                                          bool unfilled) {
  try {
    ChargeAllocator<ByteStream> allocator(budget, charge);
    if (unfilled) return std::allocate_shared<ByteStream>(allocator, capacity, ByteStream::Unfilled{});
    return std::allocate_shared<ByteStream>(allocator, capacity);
  } catch (...) {
    budget->held.fetch_sub(charge, std::memory_order_relaxed);
    throw;
  }
}

void Budget::Credit(std::size_t bytes) {
  held.fetch_sub(bytes, std::memory_order_release);
  if (!paused.load(std::memory_order_acquire)) return;
  if (std::shared_ptr<Channel> owner = channel.lock()) owner->ResumeReading();
}

bool Channel::ServingHere() const { return tServing == this; }

void Channel::ResumeReading() {
  Wake next = nullptr;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!budget_->paused.load(std::memory_order_relaxed)) return;
    budget_->paused.store(false, std::memory_order_release);
    if (!reading_ && WantReaderLocked()) next = ReleaseLocked(Next::Returns);
  }
  WakeWaiter(next);
}

Channel::Channel(int fd, const Settings& settings, bool server)
    : fd_(fd),
      settings_(settings),
      peerTimeoutMs_(settings.callTimeoutMs > 0 ? settings.callTimeoutMs
                     : server                   ? settings.clientTimeoutMs
                                                : 0),
      pid_(::getpid()),
      budget_(std::make_shared<Budget>(2 * static_cast<std::size_t>(settings.maxMessage))),
      maxHandedOver_(std::max(kKeptHandOverRoom,
                              std::min<std::size_t>(kMaxHandedOver, settings.maxMessage))) {}

Channel::~Channel() {
  if (fdsClosed_) return;
  ::close(fd_);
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


std::shared_ptr<ByteStream> Channel::Call(const unsigned char* body, std::uint32_t size,
                                          bool expectReply) {
  if (!expectReply) {
    if (!WriteFrame(FrameKind::Request, 0, body, size)) Lose("sending failed", !Closed());
    return nullptr;
  }
  // A pool thread that waits here takes no request of its own connection meanwhile.
  struct PoolWait {
    Channel* pool = tPool;
    PoolWait() {
      if (pool == nullptr) return;
      pool->poolWaiting_.fetch_add(1, std::memory_order_relaxed);
      if (pool->handedCount_.load(std::memory_order_relaxed) != 0) pool->PoolThreadWaits();
    }
    ~PoolWait() {
      if (pool != nullptr) pool->poolWaiting_.fetch_sub(1, std::memory_order_relaxed);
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
    waiter.timedOut = "the service did not answer the connection request in time "
                      "(SENDRA_CONNECT_TIMEOUT_MS)";
  }
  if (!WriteFrame(FrameKind::Request, callId, body, size)) Lose("sending failed", !Closed());

  std::unique_lock<std::mutex> lock(mutex_);
  Wake wake = nullptr;
  // Who reads: a waiter whenever nobody does, whatever its depth; what it may not run it hands
  // to the pool threads (Lead).
  // A request handed to it is run even when its reply has come meanwhile.
  while (!waiter.done || waiter.handed) {
    if (waiter.handed) {
      // A reader that may not run a request gave it to this waiter, which may.
      Frame frame = std::move(waiter.request);
      waiter.handed = false;
      RunLocked(frame, lock);
      continue;
    }
    if (!reading_) {
      reading_ = true;
      wake = Lead(&waiter, lock, until);
      if (wake != nullptr && !waiter.done) {
        lock.unlock();
        WakeWaiter(wake);
        wake = nullptr;
        lock.lock();
      }
      continue;
    }
    waiter.blocked = true;
    waiter.signal.store(kAsleep, std::memory_order_relaxed);
    lock.unlock();
    // The thread that finishes a sleeping waiter has forgotten it already; one that hands it a
    // request or the lead has not.
    if (SleepWhile(waiter.signal, kAsleep, until) == kDone) return std::move(waiter.reply);
    lock.lock();
    waiter.blocked = false;
    if (until != nullptr && !waiter.done && Clock::now() >= deadline) {
      lock.unlock();
      Lose(waiter.timedOut, true);
      lock.lock();
    }
  }
  const bool unserved = unserved_ && WantReaderLocked();
  if (closedLocked_) CloseIfUnusedLocked();
  lock.unlock();
  WakeWaiter(wake);
  if (unserved) Lose("no thread could be started to serve the connection", true);
  return std::move(waiter.reply);
}

// Whether the current thread may run a request of this channel on its own stack: not too deep,
// and not inside a request of another connection, whose peer would wait for this one's.
bool Channel::MayRunHere() const {
  return tNesting < kMaxNesting && (tServing == nullptr || tServing == this);
}

// Who runs a request that its reader may not run: a pool thread that is idle, starting, or busy
// without waiting in a call, or a new one. False when there is none: the request is refused.
bool Channel::HandOverLocked(Frame& frame, Wake& runner) {
  // A caller asleep in its call that may run it takes it on its own stack.
  for (auto& entry : waiters_) {
    Waiter* waiter = entry.second;
    if (waiter->blocked && waiter->mayRun && !waiter->handed) {
      waiter->blocked = false;
      waiter->request = std::move(frame);
      waiter->handed = true;
      waiter->signal.store(kRun, std::memory_order_release);
      runner = &waiter->signal;
      return true;
    }
  }
  if (static_cast<int>(handedRequests_.size()) >= FreePoolThreadsLocked() &&
      !StartPoolThreadLocked())
    return false;
  try {
    handedRequests_.push_back(std::move(frame));
  } catch (const std::bad_alloc&) {
    return false;
  }
  handedCount_.store(handedRequests_.size(), std::memory_order_relaxed);
  if (idleThreads_ > 0) WakeIdleLocked();
  return true;
}

// Pool threads that will take a handed request: idle, starting, or busy without waiting.
int Channel::FreePoolThreadsLocked() const {
  const int busy = poolThreads_ - idleThreads_ - startingThreads_;
  const int waiting = poolWaiting_.load(std::memory_order_relaxed);
  return idleThreads_ + startingThreads_ + std::max(0, busy - waiting);
}

// A pool thread of this channel begins to wait in a call: the requests handed over that counted
// on it get another thread, or are refused.
void Channel::PoolThreadWaits() {
  std::vector<Frame> refused;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    while (static_cast<int>(handedRequests_.size()) > FreePoolThreadsLocked() &&
           !StartPoolThreadLocked()) {
      refused.push_back(std::move(handedRequests_.back()));
      handedRequests_.pop_back();
    }
    handedCount_.store(handedRequests_.size(), std::memory_order_relaxed);
    if (!handedRequests_.empty() && idleThreads_ > 0) WakeIdleLocked();
  }
  for (const Frame& frame : refused) Refuse(frame, "every thread that may run it waits");
}

// A request that no thread can run: answered with no reply, so that its caller returns.
void Channel::Refuse(const Frame& frame, const char* why) {
  SENDRA_FAIL("refused a request (%s); answered with no reply", why);
  if (frame.callId != 0 && !WriteFrame(FrameKind::NoReply, frame.callId, nullptr, 0))
    Lose("sending a reply failed", !Closed());
}

// A pool thread runs the oldest request handed over.
void Channel::RunHandedLocked(std::unique_lock<std::mutex>& lock) {
  Frame frame = std::move(handedRequests_.front());
  handedRequests_.erase(handedRequests_.begin());
  handedCount_.store(handedRequests_.size(), std::memory_order_relaxed);
  if (!handedRequests_.empty() && idleThreads_ > 0) WakeIdleLocked();
  RunLocked(frame, lock);
}

// Runs a request outside the lock; next, a waiter to wake once the lock is dropped. Counted as
// running from before the lock is dropped, so that a reader that finds the peer's end meanwhile
// leaves the connection open for its reply; the last request to end after that ends it.
void Channel::RunLocked(Frame& frame, std::unique_lock<std::mutex>& lock, Wake next) {
  ++running_;
  lock.unlock();
  WakeWaiter(next);
  Dispatch(frame);
  frame.body.reset();
  lock.lock();
  if (--running_ == 0 && ending_ && !closedLocked_) {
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
    // What the budget allows: a pool thread stops reading a peer that holds too much, a thread
    // that waits for a reply reads on and refuses what the budget has no room for.
    ReadResult result = ReadFrame(frame, deadline, 0, self == nullptr);
    if (result == ReadResult::OverBudget) {
      lock.lock();
      const bool pause = waiters_.empty() && !closedLocked_;
      if (pause) budget_->paused.store(true, std::memory_order_release);
      lock.unlock();
      // Room given back before the pause was seen resumes nobody: look once more.
      result = ReadFrame(frame, deadline, 0, pause);
      if (result == ReadResult::OverBudget) {
        lock.lock();
        if (budget_->paused.load(std::memory_order_relaxed)) {
          ArmLocked(false);
          reading_ = false;
          return nullptr;
        }
        lock.unlock();  // resumed meanwhile
        continue;
      }
      if (pause) {
        lock.lock();
        budget_->paused.store(false, std::memory_order_release);
        lock.unlock();
      }
    }
    if (result != ReadResult::Ok) {
      frame.body.reset();  // its charge is given back outside the lock
      if (result == ReadResult::Closed) {
        lock.lock();
        // The peer may have ended only its sending: requests that run still answer it, and the
        // connection ends with the last of them.
        if (running_ > 0 && !closedLocked_) {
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
    lock.lock();
    if (rearm && WantReaderLocked()) ArmLocked(true);
    if (frame.kind == FrameKind::Request && !frame.body) {
      lock.unlock();
      Refuse(frame, "the peer holds too much of this process's memory: twice SENDRA_MAX_MESSAGE");
      continue;
    }
    if (frame.kind == FrameKind::Request) {
      // Who runs a request: the reader where it may, else a pool thread, else nobody.
      if (self != nullptr && !self->mayRun) {
        Wake runner = nullptr;
        const bool handed = HandOverLocked(frame, runner);
        lock.unlock();
        WakeWaiter(runner);
        if (!handed) Refuse(frame, "every thread that may run it waits");
        continue;
      }
      reading_ = false;
      RunLocked(frame, lock, ReleaseLocked(Next::Runs));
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
  if (!waiter->blocked) return nullptr;  // it looks under mutex_ before it sleeps
  waiter->blocked = false;
  waiter->signal.store(kDone, std::memory_order_release);
  return &waiter->signal;
}

// The lead has just been dropped: who reads next.
Channel::Wake Channel::ReleaseLocked(Next next) {
  if (closedLocked_) return nullptr;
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
  if (next != Next::Reads && idleThreads_ == 0) StartPoolThreadLocked();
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

// Whether a new pool thread is on its way: started now, or starting already. None starts beyond
// kMaxPoolThreads, nor beyond SENDRA_MAX_THREADS in the process unless it is the connection's
// only one. unserved_ tells whether one is left to serve.
bool Channel::StartPoolThreadLocked() {
  if (startingThreads_ > 0) return true;
  if (poolThreads_ >= kMaxPoolThreads) return false;
  if (poolThreads_ > 0 && gPoolThreads.load(std::memory_order_relaxed) >= settings_.maxThreads)
    return false;
  if (!WatchLocked()) {
    unserved_ = poolThreads_ == 0;
    return false;
  }
  ++poolThreads_;
  ++startingThreads_;
  gPoolThreads.fetch_add(1, std::memory_order_relaxed);
  ThreadStarted();
  try {
    std::thread([self = shared_from_this()]() mutable {
      tPool = self.get();
      self->PoolMain();
      tPool = nullptr;
      self.reset();
      gPoolThreads.fetch_sub(1, std::memory_order_relaxed);
      ThreadEnded();
    }).detach();
  } catch (const std::exception& error) {
    --poolThreads_;
    --startingThreads_;
    gPoolThreads.fetch_sub(1, std::memory_order_relaxed);
    ThreadEnded();
    unserved_ = poolThreads_ == 0;
    SENDRA_FAIL("cannot start a reader thread: %s", error.what());
    return false;
  }
  unserved_ = false;
  return true;
}

// What reported something, as bits of the events' numbers; 0 when interrupted.
unsigned Channel::WaitForBytes() {
  epoll_event events[3];
  const int count = ::epoll_wait(epollFd_, events, 3, -1);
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
  for (;;) {
    if (!handedRequests_.empty() && !closedLocked_) {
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
    if (idleThreads_ >= kMaxIdleThreads) break;
    // A request that ran long (the timer woke this thread) left the socket unwatched: watch it;
    // arming reports bytes already there as a new edge.
    if (!reading_) ArmLocked(true);
    ++idleThreads_;
    lock.unlock();
    seen = WaitForBytes();
    lock.lock();
    --idleThreads_;
    if ((seen & kTimerBit) != 0) timerArmed_ = false;
    if ((seen & kHangUpBit) != 0) hungUp_ = true;
  }
  --poolThreads_;
  // The end is told to one idle thread at a time: pass it on.
  if (!WantReaderLocked() && idleThreads_ > 0) WakeIdleLocked();
  CloseIfUnusedLocked();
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
