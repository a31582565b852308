#include "tovi/tovi.h"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <utility>

#include "repeats.h"

namespace tovi {
namespace {

// Records made but never logged are dropped oldest first beyond this many, so a caller that forgets
// to log cannot grow the table without bound.
constexpr std::size_t kMaxPending = 256;

struct Pending {
  int severity = 0;
  int code = 0;
  bool warning = false;
  std::string message;
};

// Handles are ids into this table; an id leaves it when logged, so a second log finds nothing.
class PendingTable {
 public:
  std::uintptr_t Add(Pending pending) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Ids start at 1, so a null handle, which converts to 0, matches no entry. With 256 entries
    // waiting, the next Add drops the lowest id and never the one just added.
    std::uintptr_t id = ++lastId_;
    entries_.emplace(id, std::move(pending));
    if (entries_.size() > kMaxPending) entries_.erase(entries_.begin());
    return id;
  }

  // Finding and erasing happen under one lock, so if two threads log the same handle, only one of
  // them gets the record. out is left untouched when the id is gone.
  bool Take(std::uintptr_t id, Pending& out) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = entries_.find(id);
    if (it == entries_.end()) return false;
    out = std::move(it->second);
    entries_.erase(it);
    return true;
  }

  std::mutex& Mutex() { return mutex_; }

 private:
  std::mutex mutex_;
  std::uintptr_t lastId_ = 0;
  std::map<std::uintptr_t, Pending> entries_;  // ordered by id, so begin() is the oldest
};

// Never destroyed: records may be logged from destructors of other libraries' statics, after
// this library's statics would have gone.
struct State {
  State();

  PendingTable fatalRecords;
  PendingTable traceMessages;
  std::mutex sinkMutex;
  std::shared_ptr<const RecordSink> sink;  // empty: the default sink
  std::once_flag traceLevelOnce;
  std::atomic<int> traceLevel{0};
  // The default sink's: held while it writes, so that a count comes before the line it precedes.
  std::mutex writeMutex;
  detail::RepeatLimiter repeats;
  std::once_flag atExitOnce;
};

State& state() {
  static State* const instance = new State;
  return *instance;
}

// A child forked while another thread held one of these mutexes would find it held for ever; so
// fork waits until none is held. No code holds two of them at once.
void LockAll() {
  State& s = state();
  s.writeMutex.lock();
  s.sinkMutex.lock();
  s.fatalRecords.Mutex().lock();
  s.traceMessages.Mutex().lock();
}

void UnlockAll() {
  State& s = state();
  s.traceMessages.Mutex().unlock();
  s.fatalRecords.Mutex().unlock();
  s.sinkMutex.unlock();
  s.writeMutex.unlock();
}

// The repeats dropped before the fork are the parent's to tell.
void UnlockAllInChild() {
  state().repeats.ClearCounts();
  UnlockAll();
}

State::State() { ::pthread_atfork(&LockAll, &UnlockAll, &UnlockAllInChild); }

bool FatalAbortWanted() {
  const char* setting = std::getenv("TOVI_FATAL_ABORT");
  return setting != nullptr && std::strcmp(setting, "1") == 0;
}

void Write(const std::string& text) {
  if (text.empty()) return;
  // One write per call keeps lines of concurrent threads apart.
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

// At exit, the counts of repeats that no later line told.
void TellCountsAtExit() {
  std::lock_guard<std::mutex> lock(state().writeMutex);
  Write(state().repeats.Flush(std::chrono::steady_clock::now(), true));
}

PendingTable& FatalRecords() { return state().fatalRecords; }
PendingTable& TraceMessages() { return state().traceMessages; }

void InitTraceLevel() {
  std::call_once(state().traceLevelOnce, [] {
    const char* setting = std::getenv("TOVI_TRACE_LEVEL");
    if (setting == nullptr || *setting == '\0') return;
    // Decimal digits alone, as the runtime reads its number settings; a level above 1000, however
    // long its number, counts as 1000.
    int value = 0;
    for (const char* c = setting; *c != '\0'; ++c) {
      if (*c < '0' || *c > '9') return;
      value = std::min(1000, value * 10 + (*c - '0'));
    }
    state().traceLevel.store(value);
  });
}

std::string Text(const char* text) { return text != nullptr ? std::string(text) : std::string(); }

// Measures first, then writes: "%d" with 42 measures 2, so the buffer gets 3 characters for the
// terminator and is cut back to 2. Each pass uses its own copy because vsnprintf uses up the
// va_list.
std::string Format(const char* format, va_list args) {
  if (format == nullptr) return std::string();
  va_list measure;
  va_copy(measure, args);
  int length = std::vsnprintf(nullptr, 0, format, measure);
  va_end(measure);
  if (length < 0) return std::string(format);
  std::string result(static_cast<std::size_t>(length) + 1, '\0');
  va_list copy;
  va_copy(copy, args);
  std::vsnprintf(&result[0], result.size(), format, copy);
  va_end(copy);
  result.resize(static_cast<std::size_t>(length));
  return result;
}

void Deliver(const Record& record) {
  std::shared_ptr<const RecordSink> sink;
  {
    std::lock_guard<std::mutex> lock(state().sinkMutex);
    // The sink is called after the lock is released, so it may log or call SetRecordSink itself
    // without deadlock. The shared pointer keeps it alive if another thread replaces it meanwhile;
    // a replaced sink can thus still receive a record already on its way.
    sink = state().sink;
  }
  // A logging call must never throw into its caller, which may be a destructor or a C frame.
  try {
    if (sink) {
      (*sink)(record);
    } else {
      DefaultRecordSink(record);
    }
  } catch (...) {
  }
}

Record MakeRecord(const char* kind, const char* sourceFile, int line, const char* function,
                  const char* component) {
  Record record;
  record.kind = kind;
  record.sourceFile = Text(sourceFile);
  record.line = line;
  record.function = Text(function);
  record.component = Text(component);
  return record;
}

}  // namespace

RecordSink SetRecordSink(RecordSink sink) {
  std::shared_ptr<const RecordSink> next;
  if (sink) next = std::make_shared<const RecordSink>(std::move(sink));
  std::shared_ptr<const RecordSink> previous;
  {
    std::lock_guard<std::mutex> lock(state().sinkMutex);
    previous = std::exchange(state().sink, std::move(next));
  }
  if (previous) return *previous;
  // With no sink set, the default one is returned rather than an empty function, so the caller can
  // call the result or hand it back later.
  return RecordSink(&DefaultRecordSink);
}

void DefaultRecordSink(const Record& record) {
  const bool aborts = record.kind == "fatal" && FatalAbortWanted();
  State& s = state();
  std::lock_guard<std::mutex> lock(s.writeMutex);
  const auto now = std::chrono::steady_clock::now();
  std::string text = s.repeats.Flush(now);
  const std::string admitted = s.repeats.Admit(record, now, aborts);
  if (admitted.empty()) std::call_once(s.atExitOnce, [] { std::atexit(&TellCountsAtExit); });
  text += admitted;
  Write(text);
}

void SetTraceLevel(int level) {
  // Uses up the one-time initialization first; otherwise a later trace_enabled would read the
  // environment and overwrite the level set here.
  InitTraceLevel();
  state().traceLevel.store(level);
}

// A record made ready to be logged, until tovi_rekka_log takes it by its handle.
tovi_rekka_handle AddPending(int severity, int code, bool warning, const char* format,
                             va_list args) {
  Pending pending;
  pending.severity = severity;
  pending.code = code;
  pending.warning = warning;
  pending.message = Format(format, args);
  return reinterpret_cast<tovi_rekka_handle>(FatalRecords().Add(std::move(pending)));
}

}  // namespace tovi

extern "C" {

tovi_rekka_handle tovi_rekka_fatal(int severity, int code, const char* format, ...) {
  va_list args;
  va_start(args, format);
  tovi_rekka_handle handle = tovi::AddPending(severity, code, false, format, args);
  va_end(args);
  return handle;
}

tovi_rekka_handle tovi_rekka_warning(int severity, int code, const char* format, ...) {
  va_list args;
  va_start(args, format);
  tovi_rekka_handle handle = tovi::AddPending(severity, code, true, format, args);
  va_end(args);
  return handle;
}

void tovi_rekka_log(const char* sourceFile, int line, const char* function, const char* component,
                    tovi_rekka_handle record) {
  tovi::Pending pending;
  if (!tovi::FatalRecords().Take(reinterpret_cast<std::uintptr_t>(record), pending)) return;
  tovi::Record out = tovi::MakeRecord(pending.warning ? "warning" : "fatal", sourceFile, line,
                                      function, component);
  out.severity = pending.severity;
  out.code = pending.code;
  out.message = std::move(pending.message);
  tovi::Deliver(out);
  if (!pending.warning && tovi::FatalAbortWanted()) {
    std::fflush(stderr);
    std::abort();
  }
}

int trace_enabled(int level) {
  tovi::InitTraceLevel();
  int setting = tovi::state().traceLevel.load(std::memory_order_relaxed);
  // With a setting of 2, levels 1 and 2 are wanted and 3 is not. A setting of 0 turns off even
  // level 0, hence the separate test.
  return setting > 0 && level <= setting ? 1 : 0;
}

tovi_trc_handle tovi_trc_msg(const char* text) {
  tovi::Pending pending;
  pending.message = tovi::Text(text);
  return reinterpret_cast<tovi_trc_handle>(tovi::TraceMessages().Add(std::move(pending)));
}

// The trace level is not consulted here: a message that was made is delivered, so callers ask
// trace_enabled beforehand, as LogTrace does.
void tovi_trc_log(const char* sourceFile, int line, const char* function, const char* component,
                  tovi_trc_handle message) {
  tovi::Pending pending;
  if (!tovi::TraceMessages().Take(reinterpret_cast<std::uintptr_t>(message), pending)) return;
  tovi::Record out = tovi::MakeRecord("trace", sourceFile, line, function, component);
  out.message = std::move(pending.message);
  tovi::Deliver(out);
}

}  // extern "C"
