// Framing and the leader/follower threads of one connection.
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>
#include <thread>

#include "internal.h"

namespace velt {
namespace hofkit {
namespace sendra {
namespace detail {
namespace {

constexpr std::size_t kReadBufferSize = 64 * 1024;
constexpr int kMaxPoolThreads = 32;  // per connection; beyond it requests wait in the socket
constexpr int kMaxIdleThreads = 4;

void PutU32(unsigned char* out, std::uint32_t value) {
  out[0] = static_cast<unsigned char>(value);
  out[1] = static_cast<unsigned char>(value >> 8);
  out[2] = static_cast<unsigned char>(value >> 16);
  out[3] = static_cast<unsigned char>(value >> 24);
}

std::uint32_t GetU32(const unsigned char* in) {
  return static_cast<std::uint32_t>(in[0]) | static_cast<std::uint32_t>(in[1]) << 8 |
         static_cast<std::uint32_t>(in[2]) << 16 | static_cast<std::uint32_t>(in[3]) << 24;
}

// Milliseconds left until the deadline, rounded up so that a wait never ends early.
int MillisecondsUntil(std::chrono::steady_clock::time_point deadline) {
  auto left = deadline - std::chrono::steady_clock::now();
  if (left <= std::chrono::steady_clock::duration::zero()) return 0;
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(left).count() + 1;
  return ms > INT32_MAX ? INT32_MAX : static_cast<int>(ms);
}

}  // namespace

Channel::Channel(int fd, const Settings& settings)
    : fd_(fd),
      wakeFd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)),
      settings_(settings),
      pid_(::getpid()) {}

Channel::~Channel() {
  ::close(fd_);
  if (wakeFd_ >= 0) ::close(wakeFd_);
}

bool Channel::WriteFrame(FrameKind kind, std::uint32_t callId, const unsigned char* body,
                         std::uint32_t size) {
  unsigned char header[kHeaderSize];
  PutU32(header, size);
  PutU32(header + 4, callId);
  header[8] = static_cast<unsigned char>(kind);
  header[9] = 'S';
  header[10] = 'N';
  header[11] = 1;
  iovec iov[2];
  iov[0].iov_base = header;
  iov[0].iov_len = kHeaderSize;
  iov[1].iov_base = const_cast<unsigned char*>(body);
  iov[1].iov_len = size;
  msghdr message{};
  message.msg_iov = iov;
  message.msg_iovlen = size != 0 ? 2 : 1;

  std::lock_guard<std::mutex> lock(writeMutex_);
  if (Closed()) return false;
  std::size_t left = kHeaderSize + size;
  while (left > 0) {
    ssize_t written = ::sendmsg(fd_, &message, MSG_NOSIGNAL);
    if (written < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    left -= static_cast<std::size_t>(written);
    std::size_t advance = static_cast<std::size_t>(written);
    while (advance > 0) {
      if (advance >= message.msg_iov->iov_len) {
        advance -= message.msg_iov->iov_len;
        ++message.msg_iov;
        --message.msg_iovlen;
      } else {
        message.msg_iov->iov_base =
            static_cast<unsigned char*>(message.msg_iov->iov_base) + advance;
        message.msg_iov->iov_len -= advance;
        advance = 0;
      }
    }
  }
  return true;
}

Channel::ReadResult Channel::Fill(const Clock::time_point* deadline) {
  if (!readBuffer_) readBuffer_.reset(new unsigned char[kReadBufferSize]);
  if (readStart_ == readEnd_) {
    readStart_ = readEnd_ = 0;
  } else if (readStart_ > 0) {
    std::memmove(readBuffer_.get(), readBuffer_.get() + readStart_, readEnd_ - readStart_);
    readEnd_ -= readStart_;
    readStart_ = 0;
  }
  for (;;) {
    if (deadline != nullptr) {
      int wait = MillisecondsUntil(*deadline);
      if (wait == 0) return ReadResult::Timeout;
      pollfd ready{fd_, POLLIN, 0};
      int polled = ::poll(&ready, 1, wait);
      if (polled == 0) continue;
      if (polled < 0) {
        if (errno == EINTR) continue;
        return ReadResult::Closed;
      }
    }
    ssize_t got = ::read(fd_, readBuffer_.get() + readEnd_, kReadBufferSize - readEnd_);
    if (got > 0) {
      readEnd_ += static_cast<std::size_t>(got);
      return ReadResult::Ok;
    }
    if (got < 0 && errno == EINTR) continue;
    return ReadResult::Closed;
  }
}

Channel::ReadResult Channel::ReadFrame(Frame& frame, const Clock::time_point* deadline) {
  while (readEnd_ - readStart_ < kHeaderSize) {
    ReadResult result = Fill(deadline);
    if (result != ReadResult::Ok) return result;
  }
  const unsigned char* header = readBuffer_.get() + readStart_;
  const std::uint32_t size = GetU32(header);
  const std::uint32_t callId = GetU32(header + 4);
  const unsigned char kind = header[8];
  if (header[9] != 'S' || header[10] != 'N' || header[11] != 1 || kind < 1 || kind > 4 ||
      (kind == static_cast<unsigned char>(FrameKind::NoReply) && size != 0)) {
    SENDRA_FAIL("malformed frame header; closing the connection");
    return ReadResult::Bad;
  }
  // Refused before anything is allocated for it.
  if (size > settings_.maxMessage) {
    SENDRA_FAIL(
        "frame of %u bytes exceeds the limit of %u (SENDRA_MAX_MESSAGE); closing the connection",
        size, settings_.maxMessage);
    return ReadResult::Bad;
  }
  readStart_ += kHeaderSize;
  frame.kind = static_cast<FrameKind>(kind);
  frame.callId = callId;
  frame.body = std::make_shared<ByteStream>(size);
  unsigned char* out = frame.body->Extend(size);
  std::size_t have = std::min<std::size_t>(readEnd_ - readStart_, size);
  if (have != 0) std::memcpy(out, readBuffer_.get() + readStart_, have);
  readStart_ += have;
  // The rest of a long body goes straight into the stream.
  while (have < size) {
    if (deadline != nullptr) {
      int wait = MillisecondsUntil(*deadline);
      if (wait == 0) return ReadResult::Timeout;
      pollfd ready{fd_, POLLIN, 0};
      int polled = ::poll(&ready, 1, wait);
      if (polled == 0) continue;
      if (polled < 0) {
        if (errno == EINTR) continue;
        return ReadResult::Closed;
      }
    }
    ssize_t got = ::read(fd_, out + have, size - have);
    if (got > 0) {
      have += static_cast<std::size_t>(got);
      continue;
    }
    if (got < 0 && errno == EINTR) continue;
    return ReadResult::Closed;
  }
  return ReadResult::Ok;
}

bool Channel::ReadHello(std::string& checksum) {
  Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(settings_.connectTimeoutMs);
  Frame frame;
  ReadResult result = ReadFrame(frame, settings_.connectTimeoutMs > 0 ? &deadline : nullptr);
  if (result == ReadResult::Timeout) {
    SENDRA_FAIL("no greeting from the service within %d ms (SENDRA_CONNECT_TIMEOUT_MS)",
                settings_.connectTimeoutMs);
    return false;
  }
  if (result != ReadResult::Ok) return false;
  if (frame.kind != FrameKind::Hello) {
    SENDRA_FAIL("the service did not greet first");
    return false;
  }
  checksum.assign(reinterpret_cast<const char*>(frame.body->Data()), frame.body->Size());
  return true;
}

bool Channel::SendHello(const std::string& checksum) {
  return WriteFrame(FrameKind::Hello, 0, reinterpret_cast<const unsigned char*>(checksum.data()),
                    static_cast<std::uint32_t>(checksum.size()));
}

std::shared_ptr<ByteStream> Channel::Call(const unsigned char* body, std::uint32_t size,
                                          bool expectReply) {
  if (!expectReply) {
    if (!WriteFrame(FrameKind::Request, 0, body, size)) Lose("sending failed", !Closed());
    return nullptr;
  }
  Waiter waiter;
  std::uint32_t callId;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (closedLocked_) return nullptr;
    do {
      callId = nextCallId_++;
    } while (callId == 0 || waiters_.count(callId) != 0);
    waiters_.emplace(callId, &waiter);
  }
  Clock::time_point deadline;
  const Clock::time_point* until = nullptr;
  if (settings_.callTimeoutMs > 0) {
    deadline = Clock::now() + std::chrono::milliseconds(settings_.callTimeoutMs);
    until = &deadline;
  }
  if (!WriteFrame(FrameKind::Request, callId, body, size)) Lose("sending failed", !Closed());

  std::unique_lock<std::mutex> lock(mutex_);
  while (!waiter.done) {
    if (!reading_) {
      reading_ = true;
      Lead(&waiter, lock, until);
      continue;
    }
    waiter.blocked = true;
    if (until != nullptr) {
      if (waiter.cv.wait_until(lock, deadline) == std::cv_status::timeout && !waiter.done) {
        waiter.blocked = false;
        lock.unlock();
        Lose("call timed out (SENDRA_CALL_TIMEOUT_MS)", true);
        lock.lock();
        continue;
      }
    } else {
      waiter.cv.wait(lock);
    }
    waiter.blocked = false;
  }
  waiters_.erase(callId);
  return std::move(waiter.reply);
}

void Channel::Lead(Waiter* self, std::unique_lock<std::mutex>& lock,
                   const Clock::time_point* deadline) {
  lock.unlock();
  for (;;) {
    Frame frame;
    ReadResult result = ReadFrame(frame, deadline);
    if (result != ReadResult::Ok) {
      if (result == ReadResult::Timeout) {
        Lose("call timed out (SENDRA_CALL_TIMEOUT_MS)", true);
      } else {
        Lose(result == ReadResult::Bad ? "protocol error" : "peer closed the connection", false);
      }
      lock.lock();
      reading_ = false;
      return;
    }
    if (frame.kind == FrameKind::Request) {
      lock.lock();
      reading_ = false;
      PromoteLocked();
      lock.unlock();
      Dispatch(frame);
      lock.lock();
      return;
    }
    lock.lock();
    // Only the first greeting means anything; a reply that nobody waits for is dropped.
    if (frame.kind != FrameKind::Hello) {
      auto found = waiters_.find(frame.callId);
      if (found != waiters_.end() && !found->second->done) {
        Waiter* waiter = found->second;
        if (frame.kind == FrameKind::Reply) waiter->reply = std::move(frame.body);
        waiter->done = true;
        if (waiter == self) {
          reading_ = false;
          PromoteLocked();
          return;
        }
        waiter->cv.notify_one();
      } else {
        lock.unlock();
        SENDRA_TRACE("dropping a reply to call %u, which nobody waits for", frame.callId);
        lock.lock();
      }
    }
    // A pool thread reads on only where requests are the common traffic; elsewhere it leaves the
    // reading to the callers and goes back to watching.
    if (self == nullptr && (!eager_ || !WantReaderLocked()) && !BufferedLocked()) {
      reading_ = false;
      PromoteLocked();
      return;
    }
    lock.unlock();
  }
}

void Channel::PromoteLocked() {
  if (reading_ || closedLocked_) return;
  for (auto& entry : waiters_) {
    Waiter* waiter = entry.second;
    if (waiter->blocked && !waiter->done) {
      waiter->cv.notify_one();
      return;
    }
  }
  if (!WantReaderLocked()) return;
  if (watching_) {
    // The watcher takes over when the next bytes come; poll() cannot see bytes already read.
    if (BufferedLocked()) {
      std::uint64_t one = 1;
      if (::write(wakeFd_, &one, sizeof one) < 0) {
      }
    }
    return;
  }
  if (idleThreads_ > 0) {
    poolCv_.notify_one();
    return;
  }
  StartPoolThreadLocked();
}

void Channel::StartPoolThreadLocked() {
  if (startingThreads_ > 0 || poolThreads_ >= kMaxPoolThreads) return;
  ++poolThreads_;
  ++startingThreads_;
  ThreadStarted();
  try {
    std::thread([self = shared_from_this()]() mutable {
      self->PoolMain();
      self.reset();
      ThreadEnded();
    }).detach();
  } catch (const std::system_error& error) {
    --poolThreads_;
    --startingThreads_;
    ThreadEnded();
    SENDRA_FAIL("cannot start a reader thread: %s", error.what());
  }
}

bool Channel::Watch() {
  pollfd ready[2] = {{fd_, POLLIN, 0}, {wakeFd_, POLLIN, 0}};
  if (::poll(ready, wakeFd_ >= 0 ? 2 : 1, -1) < 0) return false;
  if ((ready[1].revents & POLLIN) != 0) {
    std::uint64_t count;
    if (::read(wakeFd_, &count, sizeof count) < 0) {
    }
  }
  if ((ready[0].revents & (POLLHUP | POLLERR | POLLNVAL)) != 0)
    return true;  // a reader sees the end
  if ((ready[0].revents & POLLIN) == 0) return false;
  int available = 0;
  return ::ioctl(fd_, FIONREAD, &available) != 0 || available > 0;
}

void Channel::PoolMain() {
  std::unique_lock<std::mutex> lock(mutex_);
  --startingThreads_;
  bool pending = false;  // bytes were waiting in the socket when last looked
  for (;;) {
    if (closedLocked_) break;
    if (!reading_ && WantReaderLocked() && (eager_ || pending || BufferedLocked())) {
      pending = false;
      reading_ = true;
      Lead(nullptr, lock, nullptr);
      continue;
    }
    if (!WantReaderLocked()) break;
    if (!watching_) {
      watching_ = true;
      lock.unlock();
      pending = Watch();
      lock.lock();
      watching_ = false;
      // With the lead free, the top decides; with it taken and nothing waiting, watch on.
      if (!reading_ || !pending) continue;
      // Bytes wait for the thread that leads: rest until the lead is free rather than spin.
      pending = false;
    }
    if (closedLocked_ || idleThreads_ >= kMaxIdleThreads) break;
    ++idleThreads_;
    poolCv_.wait(lock);
    --idleThreads_;
  }
  --poolThreads_;
}

void Channel::Dispatch(Frame& frame) {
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

void Channel::ServeRequests() {
  std::lock_guard<std::mutex> lock(mutex_);
  eager_ = true;
  background_ = true;
  PromoteLocked();
}

void Channel::SetBackground(bool wanted) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (background_ == wanted) return;
  background_ = wanted;
  if (wanted) {
    PromoteLocked();
  } else {
    poolCv_.notify_all();
  }
}

void Channel::Lose(const char* why, bool failure) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (closedLocked_) return;
    closedLocked_ = true;
    closed_.store(true, std::memory_order_release);
    for (auto& entry : waiters_) {
      Waiter* waiter = entry.second;
      if (!waiter->done) {
        waiter->done = true;
        waiter->cv.notify_one();
      }
    }
    poolCv_.notify_all();
  }
  if (failure) {
    SENDRA_FAIL("connection ended: %s", why);
  } else {
    SENDRA_TRACE("connection ended: %s", why);
  }
  // Wakes the thread blocked in read; the descriptor itself is closed with the last reference.
  if (::getpid() == pid_) ::shutdown(fd_, SHUT_RDWR);
  if (std::shared_ptr<Connection> owner = owner_.lock()) owner->OnLost();
}

}  // namespace detail
}  // namespace sendra
}  // namespace hofkit
}  // namespace velt
