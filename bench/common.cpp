/*
 * Builds the test list for the large call and wraps a few Linux calls. The transfer loops turn
 * partial reads and writes into an all-or-nothing result, and the process figures are parsed from
 * /proc. No state is kept between calls.
 */
#include "common.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>

namespace bench {

// Every value follows from the index alone, so two calls with the same count give equal lists.
// Element 7 has only its last flag set and Lab (57, -13, 3).
tincta::SpotColorDataList MakeSpotColorList(int count) {
  tincta::SpotColorDataList list;
  list.reserve(static_cast<std::size_t>(count));
  for (int i = 0; i < count; ++i) {
    // Even a ten-digit index fits: 5 + 10 characters and the terminating zero make 16.
    char name[16];
    std::snprintf(name, sizeof name, "Spot %07d", i);  // 12 characters
    tincta::CMYKContextList cmyk;
    for (int tint = 0; tint < 3; ++tint) {
      cmyk.emplace_back("CMSet-Coated", "Stochastic", 100 - tint * 25,
                        tincta::CMYKType(i % 101, (i * 3) % 101, (i * 7) % 101, tint * 10));
    }
    list.emplace_back(name, i % 2 == 0, i % 3 == 0, i % 5 == 0, i % 7 == 0,
                      tincta::Lab(50.0 + i % 50, -20.0 + i % 40, 10.0 - i % 20),
                      tincta::RgbColor(i % 256, (i * 5) % 256, (i * 11) % 256), std::move(cmyk));
  }
  return list;
}

std::string RuntimeDirectory() {
  const char* dir = std::getenv("SENDRA_RUNTIME_DIR");
  return dir != nullptr ? dir : "";
}

bool WriteAll(int fd, const void* bytes, std::size_t size) {
  const char* at = static_cast<const char*>(bytes);
  while (size > 0) {
    ssize_t written = ::write(fd, at, size);
    if (written < 0) {
      // Interrupted before any byte moved, so the same range is tried again.
      if (errno == EINTR) continue;
      return false;
    }
    at += written;
    size -= static_cast<std::size_t>(written);
  }
  return true;
}

bool ReadAll(int fd, void* bytes, std::size_t size) {
  char* at = static_cast<char*>(bytes);
  while (size > 0) {
    ssize_t got = ::read(fd, at, size);
    if (got < 0 && errno == EINTR) continue;
    // Zero means end of stream, a failure here even when part of the data has arrived.
    if (got <= 0) return false;
    at += got;
    size -= static_cast<std::size_t>(got);
  }
  return true;
}

namespace {

// The number after "<key>:" in /proc/<pid>/status.
long long StatusField(pid_t pid, const char* key) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  const std::size_t keyLength = std::strlen(key);
  while (std::getline(status, line)) {
    // Requiring the colon keeps a key from matching a longer field name that starts with it.
    if (line.compare(0, keyLength, key) == 0 && line.size() > keyLength && line[keyLength] == ':') {
      return std::atoll(line.c_str() + keyLength + 1);
    }
  }
  return -1;
}

}  // namespace

long long ResidentBytes(pid_t pid) {
  long long kib = StatusField(pid, "VmRSS");
  // The kernel gives the figure in units of 1024 bytes; -1 must pass through unscaled.
  return kib < 0 ? -1 : kib * 1024;
}

int ThreadCount(pid_t pid) { return static_cast<int>(StatusField(pid, "Threads")); }

}  // namespace bench
