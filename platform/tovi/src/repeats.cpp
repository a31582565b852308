/*
 * Turns records into escaped single lines and limits how many each source may write, using a token
 * budget per source. Admit finds the record's source, refills its budget by the time passed, and
 * either counts the record as dropped or returns its line, preceded by the count of earlier drops.
 * Flush reports counts that no later line has told. Text is only returned, never written here, and
 * nothing locks, so calls on one limiter must not overlap.
 */
#include "repeats.h"

#include <algorithm>
#include <cstdio>

namespace tovi {
namespace detail {
namespace {

// The limit counts bytes of the input, not of the output, where a control byte grows to two or
// four characters. A text of 5000 bytes with limit 4096 ends in "... (904 bytes more)".
void AppendEscaped(std::string& out, const std::string& text, std::size_t limit) {
  const std::size_t shown = std::min(text.size(), limit);
  for (std::size_t i = 0; i < shown; ++i) {
    // Unsigned, so that bytes from 0x80 up, as in UTF-8, pass unchanged; as negative chars they
    // would be escaped.
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c >= 0x20 && c != 0x7f) {
      out += static_cast<char>(c);
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c == '\r') {
      out += "\\r";
    } else {
      char escaped[5];
      std::snprintf(escaped, sizeof escaped, "\\x%02x", c);
      out += escaped;
    }
  }
  if (shown < text.size()) {
    out += "... (" + std::to_string(text.size() - shown) + " bytes more)";
  }
}

std::string Head(const Record& record) {
  std::string head = "tovi ";
  AppendEscaped(head, record.kind, kMaxLineMessage);
  head += " [";
  AppendEscaped(head, record.component, kMaxLineMessage);
  head += "] ";
  AppendEscaped(head, record.function, kMaxLineMessage);
  head += " (";
  AppendEscaped(head, record.sourceFile, kMaxLineMessage);
  head += ":" + std::to_string(record.line) + "): ";
  return head;
}

std::string Key(const Record& record) {
  std::string key;
  key.reserve(record.kind.size() + record.component.size() + record.function.size() +
              record.sourceFile.size() + 16);
  for (const std::string* part :
       {&record.kind, &record.component, &record.function, &record.sourceFile}) {
    key += *part;
    // The separator keeps "ab" + "c" apart from "a" + "bc".
    key += '\0';
  }
  key += std::to_string(record.line);
  return key;
}

}  // namespace

std::string FormatLine(const Record& record) {
  std::string line = Head(record);
  AppendEscaped(line, record.message, kMaxLineMessage);
  if (record.kind != "trace") {
    line += " (severity " + std::to_string(record.severity) + ", code " +
            std::to_string(record.code) + ")";
  }
  line += '\n';
  return line;
}

RepeatLimiter::RepeatLimiter(RepeatLimits limits) : limits_(limits) {
  others_.head = "tovi [several sources]: ";
  others_.tokens = limits_.burst;
}

std::string RepeatLimiter::CountLine(const Source& source) {
  return source.head + "... (" + std::to_string(source.dropped) + " more like this)\n";
}

// Tells a count and clears it, so no drop is reported twice.
void RepeatLimiter::Tell(Source& source, std::string& out) {
  if (source.dropped == 0) return;
  out += CountLine(source);
  source.dropped = 0;
}

RepeatLimiter::Source& RepeatLimiter::Find(const Record& record, Clock::time_point now,
                                           std::string& out) {
  std::string key = Key(record);
  auto found = sources_.find(key);
  if (found != sources_.end()) return found->second;
  if (sources_.size() >= limits_.maxSources) {
    // Happens with maxSources 0, where there is no oldest entry to look at.
    if (sources_.empty()) return others_;
    auto oldest = std::min_element(
        sources_.begin(), sources_.end(),
        [](const auto& a, const auto& b) { return a.second.lastSeen < b.second.lastSeen; });
    // A source whose budget has refilled is no different from one never seen.
    const auto refill = std::chrono::duration<double>(
        limits_.perSecond > 0 ? limits_.burst / limits_.perSecond : 1e9);
    // With burst 10 and 1 per second, an entry must have been unseen for 10 seconds before it
    // gives way.
    if (now - oldest->second.lastSeen < refill) return others_;
    // Must come before the erase, which would lose the count.
    Tell(oldest->second, out);
    sources_.erase(oldest);
  }
  Source source;
  source.head = Head(record);
  source.tokens = limits_.burst;
  source.refilled = now;
  // References into an unordered_map survive a rehash, so Admit can go on using this one.
  return sources_.emplace(std::move(key), std::move(source)).first->second;
}

// With the default limits, 25 records at one instant give 10 lines and 15 drops; a record one
// second later is written after "... (15 more like this)".
std::string RepeatLimiter::Admit(const Record& record, Clock::time_point now, bool force) {
  std::string out;
  Source& source = Find(record, now, out);
  // Callers read the clock before they take their turn, so now may lie a little behind.
  const double elapsed =
      std::max(0.0, std::chrono::duration<double>(now - source.refilled).count());
  source.tokens = std::min<double>(limits_.burst, source.tokens + elapsed * limits_.perSecond);
  // Never moves back, or a late now would let the same stretch of time be credited twice.
  source.refilled = std::max(source.refilled, now);
  source.lastSeen = std::max(source.lastSeen, now);
  if (source.tokens < 1 && !force) {
    ++source.dropped;
    source.lastDropped = source.lastSeen;
    return out;
  }
  // A forced record may find less than one token; the budget then stays as it is instead of going
  // negative.
  if (source.tokens >= 1) source.tokens -= 1;
  Tell(source, out);
  out += FormatLine(record);
  return out;
}

std::string RepeatLimiter::Flush(Clock::time_point now, bool everything) {
  std::string out;
  // Looking through the sources once per quiet period is enough to tell a count in time.
  if (!everything && now - lastFlush_ < limits_.quiet) return out;
  lastFlush_ = now;
  auto due = [&](Source& source) {
    if (everything || now - source.lastDropped >= limits_.quiet) Tell(source, out);
  };
  for (auto& entry : sources_) due(entry.second);
  due(others_);
  return out;
}

// Budgets and table entries stay; only the counts go.
void RepeatLimiter::ClearCounts() {
  for (auto& entry : sources_) entry.second.dropped = 0;
  others_.dropped = 0;
}

}  // namespace detail
}  // namespace tovi
