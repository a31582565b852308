/* Logging: fatal records and traces, delivered to a replaceable sink. */
#ifndef TOVI_TOVI_H
#define TOVI_TOVI_H

#include "tovi/require_cxx17.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Handles are opaque tokens, never pointers to memory: a handle that is logged twice, or never,
 * costs nothing and cannot dangle. Only the most recent unlogged records are kept. */
typedef struct tovi_rekka_record* tovi_rekka_handle;
typedef struct tovi_trc_message* tovi_trc_handle;

#if defined(__GNUC__)
#define TOVI_PRINTF_FORMAT(fmt, args) __attribute__((format(printf, fmt, args)))
#else
#define TOVI_PRINTF_FORMAT(fmt, args)
#endif

/* Formats a fatal record now; it reaches the sink when logged. */
tovi_rekka_handle tovi_rekka_fatal(int severity, int code, const char* format, ...)
    TOVI_PRINTF_FORMAT(3, 4);

/* The same for a warning: something was wrong and worked around (a setting ignored, its default
 * used), not a failure. Logged like a fatal record, it never aborts. */
tovi_rekka_handle tovi_rekka_warning(int severity, int code, const char* format, ...)
    TOVI_PRINTF_FORMAT(3, 4);

/* Delivers the record; with TOVI_FATAL_ABORT=1 in the environment the process then aborts after a
 * fatal record. */
void tovi_rekka_log(const char* sourceFile, int line, const char* function, const char* component,
                    tovi_rekka_handle record);

/* Non-zero when traces of this level are wanted: TOVI_TRACE_LEVEL (default 0, all off) is the
 * highest level shown. */
int trace_enabled(int level);

/* The text is taken as it is, never as a format. */
tovi_trc_handle tovi_trc_msg(const char* text);

void tovi_trc_log(const char* sourceFile, int line, const char* function, const char* component,
                  tovi_trc_handle message);

#ifdef __cplusplus
}  // extern "C"

#include <functional>
#include <string>

namespace tovi {

struct Record {
  std::string kind;  // "fatal" (a failure), "warning" (worked around) or "trace"
  int severity = 0;
  int code = 0;
  std::string sourceFile;
  int line = 0;
  std::string function;
  std::string component;
  std::string message;
};

using RecordSink = std::function<void(const Record&)>;

// Replaces the sink for every thread and returns the previous one; an empty function restores the
// default sink. Records may reach the sink from several threads at once.
RecordSink SetRecordSink(RecordSink sink);

// Writes one line to stderr, its control characters escaped and a message beyond 4096 bytes cut.
// Repeats are collapsed: records of one source (kind, component, function, file and line; the
// message may differ) are written 10 at once, then 1 a second; the ones left out are counted, and
// the count comes in one line "<source>: ... (N more like this)" before the source's next line, or
// at the next record of any source once the source has been quiet for a second, or at exit. A fatal
// record that is about to abort the process (TOVI_FATAL_ABORT=1) is always written. Records reach
// a sink installed with SetRecordSink unchanged, every one of them.
void DefaultRecordSink(const Record& record);

// Overrides TOVI_TRACE_LEVEL.
void SetTraceLevel(int level);

}  // namespace tovi
#endif

#endif
