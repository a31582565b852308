// What the default sink writes: one line per record, and repeats of the same record collapsed.
#ifndef TOVI_SRC_REPEATS_H
#define TOVI_SRC_REPEATS_H

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <unordered_map>

#include "tovi/tovi.h"

namespace tovi {
namespace detail {

// A message longer than this is cut on its line, which says how much was left out.
constexpr std::size_t kMaxLineMessage = 4096;

// The record's line as the default sink writes it, ending in '\n'. Control characters of the
// texts are written escaped (\n, \t, \xNN), so that text from a peer cannot forge lines.
std::string FormatLine(const Record& record);

// Records of one source (the same kind, component, function, file and line; the message may
// differ, as it often carries an id or a count) share a budget: a burst, then a steady rate.
// Records beyond it are counted, not written; the count is told in one line "... (N more like
// this)" before the source's next line that is written, or by Flush once the source has been
// quiet for a while. So what one source writes in t seconds is at most burst + perSecond * t
// lines and as many count lines, whatever the number of records.
struct RepeatLimits {
  int burst = 10;
  double perSecond = 1.0;
  std::chrono::milliseconds quiet{1000};  // after this long without a repeat, Flush tells its count
  // The table of sources holds at most this many. When it is full, the source seen least recently
  // makes room if its budget is whole again (it is then like a new one; its count is told first);
  // else the new source shares one budget with every other source left out of the table.
  std::size_t maxSources = 512;
};

class RepeatLimiter {
 public:
  using Clock = std::chrono::steady_clock;

  explicit RepeatLimiter(RepeatLimits limits = RepeatLimits());

  // What to write for this record at time now: its line, after the count of its source's repeats
  // dropped before it; empty when the record is dropped. force writes the record whatever the
  // budget (a record that ends the process).
  std::string Admit(const Record& record, Clock::time_point now, bool force = false);

  // The counts not told yet of sources that have been quiet for limits.quiet (of every source with
  // everything), which are then cleared.
  std::string Flush(Clock::time_point now, bool everything = false);

  // Forgets the counts not told yet (a forked child leaves them to its parent).
  void ClearCounts();

  std::size_t SourceCount() const { return sources_.size(); }

 private:
  struct Source {
    std::string head;  // the start of the source's lines, up to the message
    double tokens = 0;
    Clock::time_point refilled;
    Clock::time_point lastSeen;
    Clock::time_point lastDropped;
    std::uint64_t dropped = 0;
  };

  static std::string CountLine(const Source& source);
  Source& Find(const Record& record, Clock::time_point now, std::string& out);
  static void Tell(Source& source, std::string& out);

  RepeatLimits limits_;
  std::unordered_map<std::string, Source> sources_;
  Source others_;  // the budget of the sources that found the table full
  Clock::time_point lastFlush_{};
};

}  // namespace detail
}  // namespace tovi

#endif
