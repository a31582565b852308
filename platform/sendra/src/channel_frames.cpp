// Framing: reading frames from a channel's socket, and the greeting.
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>

#include "channel_parts.h"
#include "internal.h"

namespace velt {
namespace hofkit {
namespace sendra {
namespace detail {

// Moves what is left to the front of the buffer; the room behind it. The buffer is made on the
// first read, on a thread of the pool: when its memory cannot be had there is none (and no room),
// which ends this connection alone.
std::size_t Channel::MakeRoom() {
  if (!readBuffer_) {
    readBuffer_.reset(new (std::nothrow) unsigned char[kReadBufferSize]);
    if (!readBuffer_) return 0;
  }
  if (readStart_ == readEnd_) {
    readStart_ = readEnd_ = 0;
  } else if (readStart_ > 0) {
    std::memmove(readBuffer_.get(), readBuffer_.get() + readStart_, readEnd_ - readStart_);
    readEnd_ -= readStart_;
    readStart_ = 0;
  }
  return kReadBufferSize - readEnd_;
}

// Reads what comes next into the room, waiting no longer than the deadline when there is one: the
// number of bytes read, or 0 with why none came.
std::size_t Channel::ReadSome(unsigned char* into, std::size_t room,
                              const Clock::time_point* deadline, ReadResult& result) {
  for (;;) {
    // With a deadline, what is there is read at once and only an empty socket is waited for.
    const ssize_t got =
        deadline != nullptr ? ::recv(fd_, into, room, MSG_DONTWAIT) : ::read(fd_, into, room);
    if (got > 0) {
      result = ReadResult::Ok;
      return static_cast<std::size_t>(got);
    }
    if (got < 0 && errno == EINTR) continue;
    if (got < 0 && deadline != nullptr && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      for (;;) {
        const int wait = MillisecondsUntil(*deadline);
        if (wait == 0) {
          result = ReadResult::Timeout;
          return 0;
        }
        pollfd ready{fd_, POLLIN, 0};
        const int polled = ::poll(&ready, 1, wait);
        if (polled > 0) break;
        if (polled < 0 && errno != EINTR) {
          result = ReadResult::Closed;
          return 0;
        }
      }
      continue;
    }
    result = ReadResult::Closed;
    return 0;
  }
}

Channel::ReadResult Channel::Fill(const Clock::time_point* deadline) {
  const std::size_t room = MakeRoom();
  if (!readBuffer_) {
    SENDRA_FAIL("no memory to read the connection's frames; closing the connection");
    return ReadResult::NoMemory;
  }
  ReadResult result;
  const std::size_t got = ReadSome(readBuffer_.get() + readEnd_, room, deadline, result);
  if (got != 0) {
    readEnd_ += got;
    mayHoldMore_ = got == room;
  }
  return result;
}

// What the socket holds now, without waiting. A read shorter than the room empties the socket, so
// bytes that come later raise a new edge on the epoll registration.
Channel::ReadResult Channel::TryFill() {
  const std::size_t room = MakeRoom();
  if (!readBuffer_) return ReadResult::NoMemory;  // which the frame's read reports
  if (room == 0) return ReadResult::WouldBlock;   // a frame longer than the buffer
  for (;;) {
    ssize_t got = ::recv(fd_, readBuffer_.get() + readEnd_, room, MSG_DONTWAIT);
    if (got > 0) {
      readEnd_ += static_cast<std::size_t>(got);
      mayHoldMore_ = static_cast<std::size_t>(got) == room;
      return ReadResult::Ok;
    }
    if (got < 0 && errno == EINTR) continue;
    if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      mayHoldMore_ = false;
      return ReadResult::WouldBlock;
    }
    return ReadResult::Closed;
  }
}

// Whether ReadFrame can go on without reading the socket: a whole frame, or a header it refuses.
bool Channel::FrameBuffered() const {
  const std::size_t have = readEnd_ - readStart_;
  if (have < kHeaderSize) return false;
  const std::uint32_t size = GetU32(readBuffer_.get() + readStart_);
  return size > settings_.maxMessage || have - kHeaderSize >= size;
}

// limit: the largest body taken, SENDRA_MAX_MESSAGE when 0.
Channel::ReadResult Channel::ReadFrame(Frame& frame, const Clock::time_point* deadline,
                                       std::uint32_t limit, bool mayPause, bool mayRefuse,
                                       const Clock::time_point* idle) {
  if (limit == 0) limit = settings_.maxMessage;
  // Once a frame has begun, its rest must come within the frame timeout, whatever else the
  // reader waits for; the wait for a frame to begin is the caller's alone.
  Clock::time_point frameDeadline;
  const Clock::time_point* until = deadline;
  bool begun = false;
  const auto begin = [&] {
    if (begun || settings_.frameTimeoutMs <= 0) return;
    begun = true;
    frameDeadline = Clock::now() + std::chrono::milliseconds(settings_.frameTimeoutMs);
    if (deadline == nullptr || frameDeadline < *deadline) until = &frameDeadline;
  };
  const auto failed = [&](ReadResult result) {
    return result == ReadResult::Timeout && until == &frameDeadline ? ReadResult::Stalled : result;
  };
  while (readEnd_ - readStart_ < kHeaderSize) {
    if (readEnd_ != readStart_) begin();
    // Before a frame begins, the caller may want to look up now and then.
    const Clock::time_point* wait = until;
    if (idle != nullptr && !begun && (wait == nullptr || *idle < *wait)) wait = idle;
    ReadResult result = Fill(wait);
    if (result == ReadResult::Timeout && wait == idle) return ReadResult::Idle;
    if (result != ReadResult::Ok) return failed(result);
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
  if (size > limit) {
    SENDRA_FAIL("frame of %u bytes exceeds the limit of %u (%s); closing the connection", size,
                limit, limit == settings_.maxMessage ? "SENDRA_MAX_MESSAGE" : "a greeting's size");
    return ReadResult::Bad;
  }
  // A large request counts against the peer's budget from its header until it has ended. A pool
  // thread reads no request at all while the peer holds half of it, so that what the requests
  // already read make (their replies) cannot take the rest many times over.
  const bool request = kind == static_cast<unsigned char>(FrameKind::Request);
  if (request && mayPause && budget_->held.load(std::memory_order_relaxed) > budget_->limit / 2)
    return ReadResult::OverBudget;
  const bool charged = size >= kChargedBody && request;
  if (charged && !budget_->TryCharge(size)) {
    if (!mayRefuse) return ReadResult::OverBudget;
    readStart_ += kHeaderSize;
    frame.kind = FrameKind::Request;
    frame.callId = callId;
    frame.body.reset();
    begin();
    return failed(SkipBody(size, until));
  }
  readStart_ += kHeaderSize;
  frame.kind = static_cast<FrameKind>(kind);
  frame.callId = callId;
  std::size_t have = std::min<std::size_t>(readEnd_ - readStart_, size);
  std::uint32_t room = size > kFirstBodyStep ? kFirstBodyStep : size;
  unsigned char* out = nullptr;
  if (charged) frame.charge = Charge(budget_, size);
  try {
    // The stream's memory grows as the body arrives.
    frame.body = std::make_shared<ByteStream>(room, ByteStream::Unfilled{});
    out = frame.body->Extend(room);
  } catch (const std::bad_alloc&) {
    SENDRA_FAIL("no memory for a frame of %u bytes; closing the connection", size);
    return ReadResult::NoMemory;
  }
  if (have != 0) std::memcpy(out, readBuffer_.get() + readStart_, have);
  readStart_ += have;
  if (have < size) begin();
  // The rest of a long body goes straight into the stream, which grows as it fills.
  while (have < size) {
    if (have == room) {
      const std::uint32_t next = size - room > room ? room * 2 : size;
      if (!frame.body->Reserve(next)) {
        SENDRA_FAIL("no memory for a frame of %u bytes; closing the connection", size);
        frame.body.reset();
        return ReadResult::NoMemory;
      }
      out = frame.body->Extend(next - room) - room;
      room = next;
    }
    ReadResult result;
    const std::size_t got = ReadSome(out + have, room - have, until, result);
    if (got == 0) return failed(result);
    have += got;
  }
  return ReadResult::Ok;
}

// Reads past a body that is not kept, a buffer at a time.
Channel::ReadResult Channel::SkipBody(std::uint32_t size, const Clock::time_point* until) {
  std::size_t left = size;
  const std::size_t have = std::min<std::size_t>(readEnd_ - readStart_, left);
  readStart_ += have;
  left -= have;
  while (left > 0) {
    MakeRoom();
    ReadResult result;
    const std::size_t got =
        ReadSome(readBuffer_.get(), std::min(left, kReadBufferSize), until, result);
    if (got == 0) return result;
    left -= got;
  }
  return ReadResult::Ok;
}

namespace {

std::string Bytes(const unsigned char* bytes, std::size_t count) {
  std::string text;
  char hex[8];
  for (std::size_t i = 0; i < count; ++i) {
    std::snprintf(hex, sizeof hex, i == 0 ? "%02x" : " %02x", bytes[i]);
    text += hex;
  }
  return text;
}

const char* KindName(unsigned char kind) {
  switch (static_cast<FrameKind>(kind)) {
    case FrameKind::Request:
      return "a request";
    case FrameKind::Reply:
      return "a reply";
    case FrameKind::NoReply:
      return "a refusal";
    case FrameKind::Hello:
      return "a greeting";
  }
  return "a frame of no known kind";
}

}  // namespace

// The first frame of a connection lies at the start of the read buffer, header and all, whatever
// became of it.
Channel::Hello Channel::ReadHello(std::string& checksum, std::string& why) {
  Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(settings_.connectTimeoutMs);
  Frame frame;
  const ReadResult result =
      ReadFrame(frame, settings_.connectTimeoutMs > 0 ? &deadline : nullptr, kMaxGreeting);
  const std::size_t received = readEnd_;
  const unsigned char* header = readBuffer_ ? readBuffer_.get() : nullptr;
  const std::string got = std::to_string(received) + (received == 1 ? " byte" : " bytes");
  if (result == ReadResult::Ok && frame.kind == FrameKind::Hello) {
    checksum.assign(reinterpret_cast<const char*>(frame.body->Data()), frame.body->Size());
    return Hello::Ok;
  }
  switch (result) {
    case ReadResult::Ok:
      why = std::string("its first frame is ") + KindName(static_cast<unsigned char>(frame.kind)) +
            ", not a greeting";
      return Hello::Bad;
    case ReadResult::Timeout:
      if (received == 0) {
        why = "it did not greet within " + std::to_string(settings_.connectTimeoutMs) +
              " ms (SENDRA_CONNECT_TIMEOUT_MS)";
        return Hello::Late;
      }
      why = "its greeting stopped after " + got + " and did not end within " +
            std::to_string(settings_.connectTimeoutMs) + " ms (SENDRA_CONNECT_TIMEOUT_MS)";
      return Hello::Bad;
    case ReadResult::Stalled:
      why = "its greeting stopped after " + got + " and did not end within " +
            std::to_string(settings_.frameTimeoutMs) + " ms (SENDRA_FRAME_TIMEOUT_MS)";
      return Hello::Bad;
    case ReadResult::Closed:
      if (received == 0) {
        why = "it closed the connection without a greeting";
        return Hello::Closed;
      }
      why = "it closed the connection in the middle of its greeting, after " + got;
      if (received >= kHeaderSize) why += " (" + std::to_string(GetU32(header)) + " announced)";
      return Hello::Bad;
    case ReadResult::Bad:
      if (header != nullptr && received >= kHeaderSize) {
        if (header[9] != 'S' || header[10] != 'N' || header[11] != 1) {
          why = "its greeting is not a frame of this runtime (it began " +
                Bytes(header, kHeaderSize) + "; a frame's header ends in 53 4e 01)";
        } else if (header[8] != static_cast<unsigned char>(FrameKind::Hello)) {
          why = std::string("its first frame is ") + KindName(header[8]) + " of " +
                std::to_string(GetU32(header)) + " bytes, not a greeting";
        } else if (GetU32(header) > kMaxGreeting) {
          why = "its greeting announces " + std::to_string(GetU32(header)) +
                " bytes, more than a greeting may hold (" + std::to_string(kMaxGreeting) + ")";
        } else {
          why = "its greeting has a malformed header (" + Bytes(header, kHeaderSize) + ")";
        }
        return Hello::Bad;
      }
      why = "its greeting could not be read";
      return Hello::Bad;
    default:
      why = "no memory to read its greeting";
      return Hello::Failed;
  }
}

bool Channel::SendHello(const std::string& checksum) {
  return WriteFrame(FrameKind::Hello, 0, reinterpret_cast<const unsigned char*>(checksum.data()),
                    static_cast<std::uint32_t>(checksum.size()));
}

}  // namespace detail
}  // namespace sendra
}  // namespace hofkit
}  // namespace velt
