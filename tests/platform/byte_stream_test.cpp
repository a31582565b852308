// Large streams: their buffers are mappings that go back to the system when freed.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "velt/hofkit/sendra/byte_stream.h"

namespace sendra = velt::hofkit::sendra;

namespace {

constexpr unsigned int kMiB = 1u << 20;

unsigned char Pattern(std::size_t i, unsigned seed) {
  return static_cast<unsigned char>((i * 131 + seed) >> 3);
}

void Fill(sendra::ByteStream& stream, unsigned int count, unsigned seed) {
  unsigned char* room = stream.Extend(count);
  ASSERT_NE(room, nullptr);
  const std::size_t from = stream.Size() - count;
  for (std::size_t i = 0; i < count; ++i) room[i] = Pattern(from + i, seed);
}

// Whether the stream holds the pattern in all it has written.
bool Holds(const sendra::ByteStream& stream, unsigned seed) {
  for (std::size_t i = 0; i < stream.Size(); ++i)
    if (stream.Data()[i] != Pattern(i, seed)) return false;
  return true;
}

bool AllZero(const unsigned char* bytes, std::size_t count) {
  for (std::size_t i = 0; i < count; ++i)
    if (bytes[i] != 0) return false;
  return true;
}

long ResidentKiB() {
  std::ifstream status("/proc/self/status");
  std::string key;
  long value = 0;
  while (status >> key) {
    if (key == "VmRSS:" && status >> value) return value;
  }
  return -1;
}

long VirtualBytes() {
  std::ifstream status("/proc/self/status");
  std::string key;
  long value = 0;
  while (status >> key) {
    if (key == "VmSize:" && status >> value) return value * 1024;
  }
  return -1;
}

}  // namespace

// Around the size from which buffers are mapped and well beyond it, at sizes that are no multiple
// of a page: zeroed or not, a stream takes exactly its capacity, also where its buffer was used
// before and is longer.
TEST(LargeByteStream, TakesExactlyItsCapacityAndStartsZeroed) {
  const unsigned int sizes[] = {kMiB - 1, kMiB, kMiB + 1, 3 * kMiB + 5, 17 * kMiB + 3};
  for (unsigned int size : sizes) {
    for (bool zeroed : {true, false}) {
      SCOPED_TRACE(std::to_string(size) + (zeroed ? " zeroed" : " unfilled"));
      {
        // Leaves a buffer of old bytes, a little longer than the next stream, to be used again.
        sendra::ByteStream used(size + size / 3, sendra::ByteStream::Unfilled{});
        Fill(used, used.Capacity(), 1);
      }
      auto stream =
          zeroed ? std::make_unique<sendra::ByteStream>(size)
                 : std::make_unique<sendra::ByteStream>(size, sendra::ByteStream::Unfilled{});
      EXPECT_EQ(stream->Capacity(), size);
      if (zeroed) {
        EXPECT_TRUE(AllZero(stream->Data(), size));
      }
      Fill(*stream, size - 1, 2);
      Fill(*stream, 1, 2);
      EXPECT_TRUE(Holds(*stream, 2));
      unsigned char extra = 0;
      stream->Write(&extra, 1);
      EXPECT_TRUE(stream->Failed());
      EXPECT_EQ(stream->Size(), size);
      EXPECT_EQ(stream->Read(1)[0], 0);  // failed: from the zeros, not the buffer's old bytes
    }
  }
}

// From the heap into a mapping, and a mapping larger: what was written stays, the new room can be
// extended into exactly up to the new capacity, and a smaller capacity changes nothing.
TEST(LargeByteStream, ReserveGrowsKeepingTheBytes) {
  auto stream = std::make_unique<sendra::ByteStream>(1000, sendra::ByteStream::Unfilled{});
  Fill(*stream, 1000, 3);
  const unsigned int steps[] = {1001,         300 * 1024, 1 * kMiB, 1 * kMiB + 4096,
                                9 * kMiB + 7, 40 * kMiB};
  for (unsigned int capacity : steps) {
    SCOPED_TRACE(capacity);
    const unsigned int before = stream->Size();
    ASSERT_TRUE(stream->Reserve(capacity));
    EXPECT_EQ(stream->Capacity(), capacity);
    EXPECT_EQ(stream->Size(), before);
    Fill(*stream, capacity - before, 3);
    EXPECT_TRUE(Holds(*stream, 3));
    EXPECT_EQ(stream->Extend(1), nullptr);
    ASSERT_TRUE(stream->Failed());
    // That last Extend failed the stream; the next step goes on from a copy that is not failed.
    auto copy = std::make_unique<sendra::ByteStream>(capacity, sendra::ByteStream::Unfilled{});
    std::memcpy(copy->Extend(capacity), stream->Data(), capacity);
    stream = std::move(copy);
  }
  const unsigned char* data = stream->Data();
  EXPECT_TRUE(stream->Reserve(1 * kMiB));
  EXPECT_EQ(stream->Capacity(), 40 * kMiB);
  EXPECT_EQ(stream->Data(), data);
}

// Large streams that were freed while small ones made before and after them live on: their
// memory is no longer resident, whereas the heap would keep the holes between the small ones.
TEST(LargeByteStream, FreedLargeBuffersGoBackToTheSystem) {
  constexpr int kLarge = 16;
  constexpr unsigned int kSize = 8 * kMiB;
  {
    // A large heap buffer freed first would make the heap take the next ones itself.
    sendra::ByteStream first(kSize);
  }
  std::vector<std::unique_ptr<sendra::ByteStream>> small;
  std::vector<std::unique_ptr<sendra::ByteStream>> large;
  for (int i = 0; i < kLarge; ++i) {
    small.push_back(std::make_unique<sendra::ByteStream>(64));
    large.push_back(std::make_unique<sendra::ByteStream>(kSize, sendra::ByteStream::Unfilled{}));
    std::memset(large.back()->Extend(kSize), 0x5A, kSize);
  }
  small.push_back(std::make_unique<sendra::ByteStream>(64));
  const long filled = ResidentKiB();
  large.clear();
  const long after = ResidentKiB();
  // What may stay: the few buffers kept for the next large streams (32 MiB), and some slack.
  EXPECT_GE(filled - after, static_cast<long>(kLarge) * kSize / 1024 - 48 * 1024)
      << "filled " << filled << " KiB, after " << after << " KiB";
}

// Under a limit of the address space: a stream that cannot be had throws bad_alloc, a Reserve
// that cannot be had is false and leaves the stream as it was, from the heap or mapped. Runs in a
// child, which alone has the limit.
TEST(LargeByteStream, MemoryThatCannotBeHadFailsCleanly) {
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    sendra::ByteStream small(1000, sendra::ByteStream::Unfilled{});
    Fill(small, 600, 4);
    sendra::ByteStream mapped(2 * kMiB, sendra::ByteStream::Unfilled{});
    Fill(mapped, kMiB, 5);
    // Room for what the process, or a sanitizer's runtime, maps for itself; far less than asked.
    const long used = VirtualBytes();
    if (used <= 0) ::_exit(10);
    const rlim_t limit = static_cast<rlim_t>(used) + (64u << 20);
    const rlimit bound{limit, limit};
    if (::setrlimit(RLIMIT_AS, &bound) != 0) ::_exit(11);
    constexpr unsigned int kTooMuch = 1u << 30;
    for (bool zeroed : {true, false}) {
      try {
        if (zeroed) {
          sendra::ByteStream stream(kTooMuch);
        } else {
          sendra::ByteStream stream(kTooMuch, sendra::ByteStream::Unfilled{});
        }
        ::_exit(12);
      } catch (const std::bad_alloc&) {
      }
    }
    struct Case {
      sendra::ByteStream* stream;
      unsigned seed;
    };
    int code = 20;
    for (const Case& c : {Case{&small, 4}, Case{&mapped, 5}}) {
      const unsigned char* data = c.stream->Data();
      const unsigned int size = c.stream->Size();
      const unsigned int capacity = c.stream->Capacity();
      if (c.stream->Reserve(kTooMuch)) ::_exit(code);
      if (c.stream->Data() != data || c.stream->Size() != size ||
          c.stream->Capacity() != capacity || !Holds(*c.stream, c.seed) || c.stream->Failed())
        ::_exit(code + 1);
      // Still a stream that takes what fits.
      if (c.stream->Extend(capacity - size) == nullptr || c.stream->Failed()) ::_exit(code + 2);
      code += 10;
    }
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status)) << "status " << status;
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the child's check that failed, by its code";
}
