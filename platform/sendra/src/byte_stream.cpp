#include "velt/hofkit/sendra/byte_stream.h"

#include <pthread.h>
#include <sys/mman.h>
#include <unistd.h>

#include <mutex>
#include <new>

#include "mapped_buffers.h"

namespace velt {
namespace hofkit {
namespace sendra {

namespace {
// Covers every primitive read; const, so no caller can make it non-zero.
alignas(16) const unsigned char kZeros[256] = {};

// Buffers from this size on are mappings of their own. From the heap, a freed multi-MiB buffer
// stays in the allocator's arena of the thread that freed it, and every one freed raises the size
// from which the allocator maps by itself, so a process that once carried large messages would
// keep their memory for good. Smaller ones stay on the heap, whose reuse of them keeps its small
// allocations fast (without them, it merges its free chunks far more often).
constexpr std::size_t kMapFrom = 1024 * 1024;
// Mappings freed lately and kept for the next large buffers, so that a run of large messages
// neither maps nor faults in its pages again for each one: at most so many, and so many bytes.
constexpr int kKeptMappings = 4;
constexpr std::size_t kKeptBytes = 32u << 20;

// ThreadSanitizer does not follow a mapping that mremap moves: it would take the history of the
// old addresses for accesses at the new ones. Under it, a mapping grows by copying.
#if defined(__SANITIZE_THREAD__)
constexpr bool kMoveMappings = false;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
constexpr bool kMoveMappings = false;
#else
constexpr bool kMoveMappings = true;
#endif
#else
constexpr bool kMoveMappings = true;
#endif

std::size_t PageSize() {
  static const std::size_t page = [] {
    const long size = ::sysconf(_SC_PAGESIZE);
    return size > 0 ? static_cast<std::size_t>(size) : std::size_t{4096};
  }();
  return page;
}

// Mappings from this length on are made of whole huge pages and asked to be backed by them where
// the system offers them: a fresh mapping's first touch costs far less in 2 MiB pages than in
// 4 KiB ones, each of which is a fault of its own.
constexpr std::size_t kHugePage = 2u << 20;

std::size_t MappingLength(std::size_t bytes) {
  const std::size_t unit = bytes >= kHugePage ? kHugePage : PageSize();
  return (bytes + unit - 1) / unit * unit;
}

void AskForHugePages(void* at, std::size_t length) {
  if (length >= kHugePage) ::madvise(at, length, MADV_HUGEPAGE);  // only a hint
}

class KeptMappings {
 public:
  static KeptMappings& Instance() {
    // Never destroyed: streams may be freed while the process exits.
    static KeptMappings* kept = new KeptMappings;
    return *kept;
  }

  // The smallest kept mapping that holds length bytes, null when none does. With bounded, at most
  // twice as long, so that a buffer that will not grow holds little more than it was asked for.
  void* Take(std::size_t length, bool bounded, std::size_t& taken) {
    std::lock_guard<std::mutex> lock(mutex_);
    int best = -1;
    for (int i = 0; i < count_; ++i) {
      const std::size_t have = kept_[i].length;
      if (have >= length && (!bounded || have / 2 <= length) &&
          (best < 0 || have < kept_[best].length))
        best = i;
    }
    if (best < 0) return nullptr;
    const Mapping found = kept_[best];
    for (int i = best; i + 1 < count_; ++i) kept_[i] = kept_[i + 1];
    --count_;
    bytes_ -= found.length;
    taken = found.length;
    return found.at;
  }

  // Keeps a freed mapping, in place of the oldest ones where there is no room; what does not
  // stay is unmapped.
  void Give(void* at, std::size_t length) {
    Mapping dropped[kKeptMappings + 1];
    int drops = 0;
    if (length > kKeptBytes) {
      dropped[drops++] = Mapping{at, length};
    } else {
      std::lock_guard<std::mutex> lock(mutex_);
      int oldest = 0;
      while (count_ - oldest == kKeptMappings || bytes_ + length > kKeptBytes) {
        dropped[drops++] = kept_[oldest];
        bytes_ -= kept_[oldest].length;
        ++oldest;
      }
      for (int i = oldest; i < count_; ++i) kept_[i - oldest] = kept_[i];
      count_ -= oldest;
      kept_[count_++] = Mapping{at, length};
      bytes_ += length;
    }
    for (int i = 0; i < drops; ++i) ::munmap(dropped[i].at, dropped[i].length);
  }

 private:
  KeptMappings() {
    // A child forked while another thread takes or gives finds the lock free and the list whole.
    ::pthread_atfork([] { Instance().mutex_.lock(); }, [] { Instance().mutex_.unlock(); },
                     [] { Instance().mutex_.unlock(); });
  }

  struct Mapping {
    void* at;
    std::size_t length;
  };
  std::mutex mutex_;
  Mapping kept_[kKeptMappings] = {};  // oldest first
  int count_ = 0;
  std::size_t bytes_ = 0;
};

}  // namespace

namespace detail {

// A buffer that is not zeroed is one that its maker fills as bytes arrive and grows as it fills: a
// longer kept mapping spares it moving as it grows.
unsigned char* AcquireBuffer(std::size_t capacity, bool zeroed, std::size_t& mapped) {
  mapped = 0;
  if (capacity < kMapFrom) {
    return zeroed ? new (std::nothrow) unsigned char[capacity]()
                  : new (std::nothrow) unsigned char[capacity];
  }
  const std::size_t length = MappingLength(capacity);
  if (void* kept = KeptMappings::Instance().Take(length, zeroed, mapped)) {
    if (zeroed) std::memset(kept, 0, capacity);
    return static_cast<unsigned char*>(kept);
  }
  void* at = ::mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (at == MAP_FAILED) return nullptr;
  AskForHugePages(at, length);
  mapped = length;
  return static_cast<unsigned char*>(at);  // a new mapping reads as zeros
}

void ReleaseBuffer(unsigned char* buffer, std::size_t mapped) {
  if (mapped == 0) {
    delete[] buffer;
  } else {
    KeptMappings::Instance().Give(buffer, mapped);
  }
}

bool GrowBuffer(unsigned char*& buffer, std::size_t& mapped, std::size_t used,
                std::size_t capacity) {
  if (capacity <= mapped) return true;
  if (mapped != 0 && kMoveMappings) {
    // A mapping grows where it is if it can, else moves without its bytes being copied.
    const std::size_t length = MappingLength(capacity);
    void* grown = ::mremap(buffer, mapped, length, MREMAP_MAYMOVE);
    if (grown == MAP_FAILED) return false;
    AskForHugePages(grown, length);
    buffer = static_cast<unsigned char*>(grown);
    mapped = length;
    return true;
  }
  std::size_t largerMapped = 0;
  unsigned char* larger = AcquireBuffer(capacity, false, largerMapped);
  if (larger == nullptr) return false;
  if (used != 0) std::memcpy(larger, buffer, used);
  ReleaseBuffer(buffer, mapped);
  buffer = larger;
  mapped = largerMapped;
  return true;
}

}  // namespace detail

// Value-initialised: a stream sent before it is filled carries zeros, not old contents.
ByteStream::ByteStream(unsigned int capacity) : capacity_(capacity) {
  buffer_ = detail::AcquireBuffer(capacity, true, mapped_);
  if (buffer_ == nullptr) throw std::bad_alloc();
}

ByteStream::ByteStream(unsigned int capacity, Unfilled) : capacity_(capacity) {
  buffer_ = detail::AcquireBuffer(capacity, false, mapped_);
  if (buffer_ == nullptr) throw std::bad_alloc();
}

ByteStream::~ByteStream() { detail::ReleaseBuffer(buffer_, mapped_); }

bool ByteStream::Reserve(unsigned int capacity) {
  if (capacity <= capacity_) return true;
  if (!detail::GrowBuffer(buffer_, mapped_, size_, capacity)) return false;
  capacity_ = capacity;
  return true;
}

const unsigned char* ByteStream::ReadPastEnd(unsigned int byteCount) {
  MarkFailed();
  if (byteCount <= sizeof(kZeros)) return kZeros;
  if (scratch_.empty() || scratch_.back().size() < byteCount) scratch_.emplace_back(byteCount);
  return scratch_.back().data();
}

}  // namespace sendra
}  // namespace hofkit
}  // namespace velt
