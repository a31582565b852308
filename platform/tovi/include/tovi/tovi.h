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

/* Delivers the record; with TOVI_FATAL_ABORT=1 in the environment the process then aborts. */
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
  std::string kind;  // "fatal" or "trace"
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

// Writes one line to stderr.
void DefaultRecordSink(const Record& record);

// Overrides TOVI_TRACE_LEVEL.
void SetTraceLevel(int level);

}  // namespace tovi
#endif

#endif
