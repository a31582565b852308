/*
 * Logging takes two steps: a message is first stored in a table under a number handed out as an
 * opaque handle, then the log call takes it out, adds the source position and passes a complete
 * Record to the sink. Fatal records and traces have separate tables, so a handle means something
 * only to the log function of its own kind. Tables, sink and trace level live in one shared State
 * that is built on first use. The trace level is read from the environment once, when it is first
 * asked for or set. A fatal record can end the process, but only after its delivery.
 */
#include "tovi/tovi.h"

#include <atomic>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <utility>

namespace tovi {
namespace {

// Records made but never logged are dropped oldest first beyond this many, so a caller that forgets
// to log cannot grow the table without bound.
constexpr std::size_t kMaxPending = 256;

struct Pending {
  int severity = 0;
  int code = 0;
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

 private:
  std::mutex mutex_;
  std::uintptr_t lastId_ = 0;
  std::map<std::uintptr_t, Pending> entries_;  // ordered by id, so begin() is the oldest
};

// Never destroyed: records may be logged from destructors of other libraries' statics, after
// this library's statics would have gone.
struct State {
  PendingTable fatalRecords;
  PendingTable traceMessages;
  std::mutex sinkMutex;
  std::shared_ptr<const RecordSink> sink;  // empty: the default sink
  std::once_flag traceLevelOnce;
  std::atomic<int> traceLevel{0};
};

State& state() {
  static State* const instance = new State;
  return *instance;
}

PendingTable& FatalRecords() { return state().fatalRecords; }
PendingTable& TraceMessages() { return state().traceMessages; }

void InitTraceLevel() {
  std::call_once(state().traceLevelOnce, [] {
    const char* setting = std::getenv("TOVI_TRACE_LEVEL");
    if (setting == nullptr || *setting == '\0') return;
    char* end = nullptr;
    long value = std::strtol(setting, &end, 10);
    // Text such as "3x" or a negative number leaves the level at 0. Overflow needs no errno check:
    // strtol then returns the largest long, which is lowered to 1000 like other big values.
    if (*end != '\0' || value < 0) return;
    state().traceLevel.store(value > 1000 ? 1000 : static_cast<int>(value));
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
  // A fatal record comes out like this: tovi fatal [SENDRA] Run (a.cpp:12): text (severity 2, code
  // 12001).
  std::string line = "tovi " + record.kind + " [" + record.component + "] " + record.function +
                     " (" + record.sourceFile + ":" + std::to_string(record.line) +
                     "): " + record.message;
  if (record.kind == "fatal") {
    line += " (severity " + std::to_string(record.severity) + ", code " +
            std::to_string(record.code) + ")";
  }
  line += '\n';
  // One write per record keeps lines of concurrent threads apart.
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

void SetTraceLevel(int level) {
  // Uses up the one-time initialization first; otherwise a later trace_enabled would read the
  // environment and overwrite the level set here.
  InitTraceLevel();
  state().traceLevel.store(level);
}

}  // namespace tovi

extern "C" {

tovi_rekka_handle tovi_rekka_fatal(int severity, int code, const char* format, ...) {
  tovi::Pending pending;
  pending.severity = severity;
  pending.code = code;
  va_list args;
  va_start(args, format);
  pending.message = tovi::Format(format, args);
  va_end(args);
  return reinterpret_cast<tovi_rekka_handle>(tovi::FatalRecords().Add(std::move(pending)));
}

void tovi_rekka_log(const char* sourceFile, int line, const char* function, const char* component,
                    tovi_rekka_handle record) {
  tovi::Pending pending;
  // A handle already logged or dropped ends the call here, before the abort setting is looked at,
  // so it cannot end the process.
  if (!tovi::FatalRecords().Take(reinterpret_cast<std::uintptr_t>(record), pending)) return;
  tovi::Record out = tovi::MakeRecord("fatal", sourceFile, line, function, component);
  out.severity = pending.severity;
  out.code = pending.code;
  out.message = std::move(pending.message);
  tovi::Deliver(out);
  const char* abortSetting = std::getenv("TOVI_FATAL_ABORT");
  if (abortSetting != nullptr && std::strcmp(abortSetting, "1") == 0) {
    // abort() need not flush streams, so anything a sink left buffered in stderr is written first.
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
