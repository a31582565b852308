// The writer's bound on a peer: it runs from the last bytes that moved, for the writer and for
// the threads that wait for it. The runtime's end talks with a peer that this test plays by hand.
#include <gtest/gtest.h>
#include <malloc.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <ostream>
#include <thread>

#include "channel_parts.h"
#include "internal.h"
#include "support.h"

namespace rt {
namespace {

using velt::hofkit::sendra::detail::Connection;
using velt::hofkit::sendra::detail::GetU32;
using velt::hofkit::sendra::detail::kHeaderSize;
using velt::hofkit::sendra::detail::ServerRegistration;

constexpr int kBoundMs = 400;
// Two large frames, each far more than the socket holds.
constexpr unsigned int kFirst = 4u << 20;
constexpr unsigned int kSecond = 1u << 20;

unsigned char Pattern(std::size_t i, unsigned seed) {
  return static_cast<unsigned char>((i * 31 + seed) >> 2);
}

struct EndSetup {
  const char* name;
  bool server;                  // the runtime's end is a service's
  const char* callTimeoutMs;    // SENDRA_CALL_TIMEOUT_MS, or null for none
  const char* clientTimeoutMs;  // SENDRA_CLIENT_TIMEOUT_MS
  const char* setting;          // what a record of a stalled write names; null: no bound
};

std::ostream& operator<<(std::ostream& out, const EndSetup& setup) { return out << setup.name; }

// The runtime's end of a socket pair and the peer's descriptor.
class RawPeer {
 public:
  explicit RawPeer(const EndSetup& setup) {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) std::abort();
    fd_ = fds[1];
    std::unique_ptr<ScopedEnv> call;
    if (setup.callTimeoutMs != nullptr)
      call = std::make_unique<ScopedEnv>("SENDRA_CALL_TIMEOUT_MS", setup.callTimeoutMs);
    ScopedEnv client("SENDRA_CLIENT_TIMEOUT_MS", setup.clientTimeoutMs);
    end_ = Connection::Create(fds[0], setup.server, {"tincta"},
                              setup.server ? std::make_shared<ServerRegistration>() : nullptr);
    if (setup.server) {
      EXPECT_TRUE(end_->Open("sum"));
      unsigned char hello[kHeaderSize + 3];
      EXPECT_TRUE(ReadExactly(hello, sizeof hello));
    } else {
      unsigned char hello[kHeaderSize + 3] = {3, 0,   0,   0, 0,   0,   0,  0,
                                              4, 'S', 'N', 1, 's', 'u', 'm'};
      EXPECT_EQ(::write(fd_, hello, sizeof hello), static_cast<ssize_t>(sizeof hello));
      std::string why;
      EXPECT_EQ(end_->ReceiveGreeting(why), velt::hofkit::sendra::detail::Channel::Hello::Ok)
          << why;
    }
  }
  ~RawPeer() {
    end_.reset();
    ::close(fd_);
    velt::hofkit::sendra::WaitForRuntimeThreads(0);
  }

  // A one-way request of size bytes in the pattern of seed, sent from the runtime's end.
  void Send(unsigned int size, unsigned seed) {
    Stream body = end_->Allocate(static_cast<int>(size));
    unsigned char* room = body->Extend(size);
    for (std::size_t i = 0; i < size; ++i) room[i] = Pattern(i, seed);
    end_->Send(body, false);
  }

  // Reads a little at a time with pauses far below the bound, as a slow but steady reader.
  void ReadSteadily(unsigned char* into, std::size_t count) {
    constexpr std::size_t kChunk = 32 * 1024;
    while (count > 0) {
      const std::size_t step = std::min(count, kChunk);
      if (!ReadExactly(into, step)) return;
      into += step;
      count -= step;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }

  // Whether the frame that comes next is a request of size bytes in the pattern of seed.
  ::testing::AssertionResult ReadsFrame(unsigned int size, unsigned seed) {
    std::vector<unsigned char> frame(kHeaderSize + size);
    ReadSteadily(frame.data(), frame.size());
    if (GetU32(frame.data()) != size || frame[8] != 1)
      return ::testing::AssertionFailure() << "a frame of " << GetU32(frame.data()) << " bytes";
    for (std::size_t i = 0; i < size; ++i) {
      if (frame[kHeaderSize + i] != Pattern(i, seed))
        return ::testing::AssertionFailure() << "byte " << i << " differs";
    }
    return ::testing::AssertionSuccess();
  }

  // Waits until the runtime's end has begun to write.
  bool Writing() {
    pollfd ready{fd_, POLLIN, 0};
    return ::poll(&ready, 1, 10000) == 1;
  }

  bool Open() const { return end_->IsOpen(); }
  void Close() { end_->Close(); }
  // Whether the connection ends; the limit only stops a hang.
  bool EndsWithin(std::chrono::seconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (Open() && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return !Open();
  }

 private:
  bool ReadExactly(unsigned char* into, std::size_t count) {
    while (count > 0) {
      const ssize_t got = ::read(fd_, into, count);
      if (got <= 0) return false;
      into += got;
      count -= static_cast<std::size_t>(got);
    }
    return true;
  }

  int fd_ = -1;
  std::shared_ptr<Connection> end_;
};

class Writer : public ::testing::TestWithParam<EndSetup> {
 protected:
  LogCapture log;
};

// A peer that reads steadily, for many times the bound in all: neither the writer nor the
// thread waiting behind it with a large frame of its own is cut, and both frames arrive whole.
TEST_P(Writer, APeerThatKeepsReadingIsNeverCut) {
  RawPeer peer(GetParam());
  std::thread first([&] { peer.Send(kFirst, 1); });
  ASSERT_TRUE(peer.Writing());
  std::thread second([&] { peer.Send(kSecond, 2); });
  EXPECT_TRUE(peer.ReadsFrame(kFirst, 1));
  EXPECT_TRUE(peer.ReadsFrame(kSecond, 2));
  first.join();
  second.join();
  EXPECT_TRUE(peer.Open());
  EXPECT_FALSE(log.Has("timed out"));
}

// A peer that stops reading: where a bound applies the connection ends, the writer and the thread
// waiting behind it return, and the record names the setting that chose the bound. Where none
// applies, the write waits for the peer, which then reads it all.
TEST_P(Writer, APeerThatStopsIsCutByTheBoundAlone) {
  const EndSetup& setup = GetParam();
  RawPeer peer(setup);
  std::thread first([&] { peer.Send(kFirst, 1); });
  ASSERT_TRUE(peer.Writing());
  std::thread second([&] { peer.Send(kSecond, 2); });
  if (setup.setting != nullptr) {
    const bool ended = peer.EndsWithin(std::chrono::seconds(60));
    peer.Close();  // where it did not end, lets the writers go
    first.join();
    second.join();
    EXPECT_TRUE(ended);
    EXPECT_TRUE(log.Has(std::string("sending timed out")));
    EXPECT_TRUE(log.Has(setup.setting));
    return;
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(3 * kBoundMs));
  EXPECT_TRUE(peer.Open());
  EXPECT_TRUE(peer.ReadsFrame(kFirst, 1));
  EXPECT_TRUE(peer.ReadsFrame(kSecond, 2));
  first.join();
  second.join();
  EXPECT_TRUE(peer.Open());
}

// kBoundMs in the settings that give a bound.
const EndSetup kSetups[] = {
    {"ServiceByItsClientTimeout", true, nullptr, "400", "SENDRA_CLIENT_TIMEOUT_MS"},
    {"ServiceByTheCallTimeout", true, "400", "0", "SENDRA_CALL_TIMEOUT_MS"},
    {"ClientByTheCallTimeout", false, "400", "400", "SENDRA_CALL_TIMEOUT_MS"},
    {"ClientWithoutCallTimeout", false, nullptr, "400", nullptr},
};

INSTANTIATE_TEST_SUITE_P(Ends, Writer, ::testing::ValuesIn(kSetups),
                         [](const ::testing::TestParamInfo<EndSetup>& info) {
                           return std::string(info.param.name);
                         });

// The writer's batch: it grows past the size from which it is mapped keeping every byte, and none
// of it comes from the heap's own mappings (freed, one would raise the size from which the C
// library maps for good).
TEST(WriterBatch, GrowsIntoAMappingOfItsOwnKeepingItsBytes) {
  using velt::hofkit::sendra::detail::ByteBatch;
  constexpr std::size_t kFrame = 4096 + kHeaderSize;
  constexpr std::size_t kMost = 2u << 20;
  unsigned char frame[kFrame];
  const std::size_t heapMapped = ::mallinfo2().hblkhd;
  ByteBatch batch;
  std::size_t frames = 0;
  while (batch.size() + kFrame <= kMost) {
    for (std::size_t i = 0; i < kFrame; ++i) frame[i] = Pattern(batch.size() + i, 5);
    ASSERT_TRUE(batch.Reserve(std::max(batch.size() + kFrame, std::min(2 * batch.capacity(), kMost))));
    batch.Append(frame, kFrame);
    ++frames;
  }
  EXPECT_GE(batch.capacity(), batch.size());
  EXPECT_EQ(::mallinfo2().hblkhd, heapMapped) << "the batch took a mapping of the C library's";
  ByteBatch other;
  other.Swap(batch);
  EXPECT_TRUE(batch.empty());
  ASSERT_EQ(other.size(), frames * kFrame);
  bool same = true;
  for (std::size_t i = 0; i < other.size(); ++i) same = same && other.data()[i] == Pattern(i, 5);
  EXPECT_TRUE(same);
  other.Clear();
  EXPECT_TRUE(other.empty());
  EXPECT_GE(other.capacity(), kMost / 2);
  other.Free();
  EXPECT_EQ(other.capacity(), 0u);
}

}  // namespace
}  // namespace rt
