// The writing side of a channel: one writer at a time, small frames handed over to it.
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "channel_parts.h"
#include "internal.h"

namespace velt {
namespace hofkit {
namespace sendra {
namespace detail {

bool Channel::WriteFrame(FrameKind kind, std::uint32_t callId, const unsigned char* body,
                         std::uint32_t size) {
  unsigned char header[kHeaderSize];
  PutU32(header, size);
  PutU32(header + 4, callId);
  header[8] = static_cast<unsigned char>(kind);
  header[9] = 'S';
  header[10] = 'N';
  header[11] = 1;

  std::unique_lock<std::mutex> lock(writeMutex_);
  if (Closed()) return false;
  bool looked = false;  // whether it made sure that somebody reads while it waits
  while (writing_) {
    // The first pool thread to find the writer busy waits for it, which leaves the round trips
    // staggered; once one waits, more frames would only queue on the lock, so they go with the
    // writer's instead. A caller's frame always does, so that it waits for no peer that does not
    // read while it runs the peer's requests.
    const std::size_t frameSize = kHeaderSize + size;
    if (size <= kHandOverLimit && (waitingWriters_ > 0 || !OwnPoolThread()) &&
        handedOver_.size() + frameSize <= maxHandedOver_) {
      // Without room it waits for the writer like a large frame.
      if (handedOver_.capacity() - handedOver_.size() >= frameSize ||
          handedOver_.Reserve(std::max(handedOver_.size() + frameSize,
                                       std::min(2 * handedOver_.capacity(), maxHandedOver_)))) {
        handedOver_.Append(header, kHeaderSize);
        handedOver_.Append(body, size);
        return true;
      }
    }
    if (!looked) {
      // Reading never waits for writing: before this thread waits, somebody reads.
      looked = true;
      lock.unlock();
      ReadWhileWriting();
      lock.lock();
      if (Closed()) return false;
      continue;
    }
    ++waitingWriters_;
    const bool stalled = !WaitForWriter(lock);
    --waitingWriters_;
    if (stalled) {
      lock.unlock();
      LoseStalledWriter();
      return false;
    }
    if (Closed()) {
      // Each waiter is woken by the one before it, so the end is passed on.
      const bool more = waitingWriters_ > 0;
      lock.unlock();
      if (more) writerCv_.notify_one();
      return false;
    }
    break;
  }
  writing_ = true;
  lock.unlock();
  iovec iov[2];
  iov[0].iov_base = header;
  iov[0].iov_len = kHeaderSize;
  iov[1].iov_base = const_cast<unsigned char*>(body);
  iov[1].iov_len = size;
  // A caller may leave the rest to a pool thread, which then writes on for it.
  bool handed = false;
  const bool sent = SendAll(iov, size != 0 ? 2 : 1, OwnPoolThread() ? nullptr : &handed);
  if (handed) return true;
  return FinishWriting(lock, sent);
}

// The writer has sent its frame (or failed): it sends what was handed over meanwhile and stops.
bool Channel::FinishWriting(std::unique_lock<std::mutex>& lock, bool sent) {
  lock.lock();
  while (sent && !handedOver_.empty()) {
    sending_.Swap(handedOver_);
    lock.unlock();
    iovec batch{sending_.data(), sending_.size()};
    sent = SendAll(&batch, 1);
    sending_.Clear();
    lock.lock();
  }
  handedOver_.Clear();  // left only when sending failed: the connection is lost
  if (handedOver_.capacity() > kKeptHandOverRoom) handedOver_.Free();
  if (sending_.capacity() > kKeptHandOverRoom) sending_.Free();
  writing_ = false;
  const bool wake = waitingWriters_ > 0;
  lock.unlock();
  if (wake) writerCv_.notify_one();
  if (Closed()) {
    std::lock_guard<std::mutex> state(mutex_);
    CloseIfUnusedLocked();
  }
  return sent;
}

// A pool thread takes over the writing that a caller handed to it: the rest of the caller's frame
// first, then what was handed over meanwhile.
void Channel::FlushHandedWriting() {
  // The writer's alone while writing_ is set; filled before flushWanted_ was, under mutex_.
  iovec batch{carry_.data(), carry_.size()};
  const bool sent = SendAll(&batch, 1);
  carry_.Free();
  std::unique_lock<std::mutex> lock(writeMutex_, std::defer_lock);
  if (!FinishWriting(lock, sent)) Lose("sending failed", !Closed());
}

// The peer took no more of a caller's frame: what is left goes to a pool thread, which sends it
// and writes on, if one is there or can start, and what is left is small.
bool Channel::HandWritingToPool(const msghdr& left) {
  std::size_t bytes = 0;
  for (std::size_t i = 0; i < left.msg_iovlen; ++i) bytes += left.msg_iov[i].iov_len;
  if (bytes > kCarryLimit) return false;
  std::lock_guard<std::mutex> lock(mutex_);
  if (!background_ || closedLocked_ || flushWanted_ ||
      (idleThreads_ == 0 && !StartPoolThreadLocked()))
    return false;
  {
    std::lock_guard<std::mutex> writer(writeMutex_);
    if (!carry_.Reserve(bytes)) return false;
    for (std::size_t i = 0; i < left.msg_iovlen; ++i)
      carry_.Append(static_cast<const unsigned char*>(left.msg_iov[i].iov_base),
                    left.msg_iov[i].iov_len);
  }
  flushWanted_ = true;
  if (idleThreads_ > 0) WakeIdleLocked();
  return true;
}

bool Channel::WaitForWriter(std::unique_lock<std::mutex>& lock) {
  const auto free = [this] { return !writing_; };
  if (peerTimeoutMs_ <= 0) {
    writerCv_.wait(lock, free);
    return true;
  }
  // The writer ends a stalled connection itself; this only keeps a waiter from outliving it.
  const auto bound = std::chrono::milliseconds(peerTimeoutMs_);
  std::uint64_t seen = writerProgress_.load(std::memory_order_relaxed);
  while (!writerCv_.wait_until(lock, Clock::now() + bound, free)) {
    const std::uint64_t now = writerProgress_.load(std::memory_order_relaxed);
    if (now == seen) return false;
    seen = now;
  }
  return true;
}

void Channel::LoseStalledWriter() {
  char why[128];
  std::snprintf(
      why, sizeof why, "sending timed out: the peer took no bytes for %d ms (%s)", peerTimeoutMs_,
      settings_.callTimeoutMs > 0 ? "SENDRA_CALL_TIMEOUT_MS" : "SENDRA_CLIENT_TIMEOUT_MS");
  Lose(why, true);
}

bool Channel::SendAll(iovec* iov, int count, bool* handedOff) {
  msghdr message{};
  message.msg_iov = iov;
  message.msg_iovlen = static_cast<std::size_t>(count);
  // The socket is not blocked on: a peer which stops reading is found where there is a bound,
  // and before this thread waits for the peer somebody reads (ReadWhileWriting).
  const bool bounded = peerTimeoutMs_ > 0;
  const int flags = MSG_NOSIGNAL | MSG_DONTWAIT;
  // The bound runs from the last time bytes moved: a peer that keeps reading is never cut.
  Clock::time_point deadline;
  bool moved = true;
  while (message.msg_iovlen > 0) {
    ssize_t written = ::sendmsg(fd_, &message, flags);
    if (written < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        if (moved) ReadWhileWriting();  // once each time the peer's room runs out
        if (handedOff != nullptr && HandWritingToPool(message)) {
          *handedOff = true;
          return true;
        }
        if (!bounded) {
          pollfd ready{fd_, POLLOUT, 0};
          if (::poll(&ready, 1, -1) >= 0 || errno == EINTR) continue;
          return false;
        }
        if (moved) {
          deadline = Clock::now() + std::chrono::milliseconds(peerTimeoutMs_);
          moved = false;
        }
        const int wait = MillisecondsUntil(deadline);
        if (wait > 0) {
          pollfd ready{fd_, POLLOUT, 0};
          if (::poll(&ready, 1, wait) >= 0 || errno == EINTR) continue;
          return false;
        }
        // The writer ends the connection itself, or nothing wakes the threads behind it.
        LoseStalledWriter();
        return false;
      }
      return false;
    }
    moved = true;
    writerProgress_.fetch_add(1, std::memory_order_relaxed);
    std::size_t advance = static_cast<std::size_t>(written);
    while (advance > 0 || (message.msg_iovlen > 0 && message.msg_iov->iov_len == 0)) {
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

}  // namespace detail
}  // namespace sendra
}  // namespace hofkit
}  // namespace velt
