// Settings, logging and the count of the runtime's threads.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>

#include "internal.h"
#include "tovi/tovi.h"
#include "velt/hofkit/sendra/runtime.h"

namespace velt {
namespace hofkit {
namespace sendra {
namespace detail {
namespace {

constexpr const char* kComponent = "SENDRA";
constexpr int kFailureSeverity = 2;
constexpr int kFailureCode = 12001;
constexpr int kWarningSeverity = 3;
constexpr int kWarningCode = 12002;

// A number setting: decimal digits alone, no sign, spaces or other characters. Absent or empty:
// fallback. Not such a number: reported, fallback. Below least: reported, least. Above most (also
// beyond what any integer holds): reported, most. A value is reported once (FirstTimeBad).
long long NumberSetting(const char* name, long long fallback, long long least, long long most) {
  const char* text = std::getenv(name);
  if (text == nullptr || *text == '\0') return fallback;
  bool digits = true;
  // Checked by hand because strtoull would skip leading spaces and accept a sign, turning "-1"
  // into a huge value.
  for (const char* c = text; *c != '\0'; ++c) digits = digits && *c >= '0' && *c <= '9';
  if (!digits) {
    if (FirstTimeBad(name, text)) {
      SENDRA_WARN(
          "ignoring %s=%s: not a non-negative number (decimal digits alone, without sign or "
          "spaces); using %lld",
          name, text, fallback);
    }
    return fallback;
  }
  // strtoull sets errno on overflow but does not clear it on success, so an old ERANGE would make
  // a good value look too large.
  errno = 0;
  const unsigned long long value = std::strtoull(text, nullptr, 10);
  if (errno == ERANGE || value > static_cast<unsigned long long>(most)) {
    if (FirstTimeBad(name, text)) {
      SENDRA_WARN("%s=%s is too large: at most %lld; using %lld", name, text, most, most);
    }
    return most;
  }
  // The value is at most most by now, so the cast to a signed type cannot change it.
  // SENDRA_MAX_MESSAGE=3, for example, ends here and gives 4.
  if (static_cast<long long>(value) < least) {
    if (FirstTimeBad(name, text)) {
      SENDRA_WARN("%s=%s is too small: at least %lld; using %lld", name, text, least, least);
    }
    return least;
  }
  return static_cast<long long>(value);
}

// Why a setting that is there does not count: empty, or the reader's "not set".
std::string NotSet(const char* name) {
  const char* value = std::getenv(name);
  return std::string(name) + (value != nullptr ? " is empty" : " is not set");
}

// Formats into a small stack buffer first and goes to the heap only for longer texts. A text of
// 255 characters still fits with its terminator; one of 256 takes the second pass. If vsnprintf
// reports an error, the bare format is returned.
std::string Format(const char* format, va_list args) {
  char small[256];
  va_list copy;
  // The first vsnprintf uses up the list it is given, so it gets a copy and args stays fresh for
  // the second pass.
  va_copy(copy, args);
  int length = std::vsnprintf(small, sizeof small, format, copy);
  va_end(copy);
  if (length < 0) return format;
  if (static_cast<std::size_t>(length) < sizeof small)
    return std::string(small, static_cast<std::size_t>(length));
  // One byte more than the text, for the terminator vsnprintf writes; the resize below takes it
  // off again.
  std::string text(static_cast<std::size_t>(length) + 1, '\0');
  std::vsnprintf(&text[0], text.size(), format, args);
  text.resize(static_cast<std::size_t>(length));
  return text;
}

std::string Text(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string Text(const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::string text = Format(format, args);
  va_end(args);
  return text;
}

// The path from platform/ on, as records elsewhere name their sources relative to the tree.
const char* Source(const char* file) {
  // The result points into file, so it lives as long as file does. A path without this part is
  // returned whole.
  const char* part = std::strstr(file, "platform/sendra/");
  return part != nullptr ? part : file;
}

std::mutex& ThreadMutex() {
  static std::mutex* const mutex = new std::mutex;  // never destroyed: threads may outlive statics
  return *mutex;
}
// Signalled by ThreadEnded, waited on under ThreadMutex(), and kept forever for the same reason as
// that mutex.
std::condition_variable& ThreadCv() {
  static std::condition_variable* const cv = new std::condition_variable;
  return *cv;
}
std::size_t threadCount = 0;  // under ThreadMutex()

}  // namespace

// Reads the environment anew on each call. The defaults of Settings serve as fallbacks, except for
// the call timeout, which falls back to 0. The upper bounds match the target types, so the casts
// lose nothing: SENDRA_CALL_TIMEOUT_MS=3000000000 is reported and becomes INT_MAX.
Settings ReadSettings() {
  Settings settings;
  // The body must hold at least an object id; the top is what the length field can say.
  settings.maxMessage = static_cast<std::uint32_t>(
      NumberSetting("SENDRA_MAX_MESSAGE", settings.maxMessage, 4, 0xFFFFFFFFLL));
  settings.callTimeoutMs = static_cast<int>(NumberSetting("SENDRA_CALL_TIMEOUT_MS", 0, 0, INT_MAX));
  settings.connectTimeoutMs = static_cast<int>(
      NumberSetting("SENDRA_CONNECT_TIMEOUT_MS", settings.connectTimeoutMs, 0, INT_MAX));
  settings.frameTimeoutMs = static_cast<int>(
      NumberSetting("SENDRA_FRAME_TIMEOUT_MS", settings.frameTimeoutMs, 0, INT_MAX));
  settings.maxThreads =
      static_cast<int>(NumberSetting("SENDRA_MAX_THREADS", settings.maxThreads, 0, INT_MAX));
  settings.clientTimeoutMs = static_cast<int>(
      NumberSetting("SENDRA_CLIENT_TIMEOUT_MS", settings.clientTimeoutMs, 0, INT_MAX));
  return settings;
}

// Remembers the last bad value of each name, not all of them: the same value again gives false,
// while a changed one replaces it and gives true. The values 5x, 6x, 5x in turn therefore give
// true three times.
bool FirstTimeBad(const std::string& name, const std::string& value) {
  // One entry per setting name, and the runtime reads a handful of them.
  static std::mutex* const mutex = new std::mutex;  // never destroyed: settings are read late too
  static auto* const reported = new std::map<std::string, std::string>;
  std::lock_guard<std::mutex> lock(*mutex);
  auto found = reported->find(name);
  if (found != reported->end() && found->second == value) return false;
  (*reported)[name] = value;
  return true;
}

// Takes the first variable that is neither unset nor empty, then the fallback under /tmp.
// XDG_RUNTIME_DIR=/run/user/1000 gives /run/user/1000/sendra, while SENDRA_RUNTIME_DIR is used as
// it stands. It only builds names; the directory is neither created nor checked here.
RuntimeLocation FindRuntimeDir() {
  RuntimeLocation location;
  const char* dir = std::getenv("SENDRA_RUNTIME_DIR");
  const char* xdg = std::getenv("XDG_RUNTIME_DIR");
  if (dir != nullptr && *dir != '\0') {
    location.dir = dir;
    location.chosenBy = "SENDRA_RUNTIME_DIR";
    location.origin = "runtime dir from SENDRA_RUNTIME_DIR";
  } else if (xdg != nullptr && *xdg != '\0') {
    location.dir = std::string(xdg) + "/sendra";
    location.chosenBy = "XDG_RUNTIME_DIR";
    location.origin = "runtime dir from XDG_RUNTIME_DIR, as " + NotSet("SENDRA_RUNTIME_DIR");
  } else {
    location.dir = "/tmp/sendra-" + std::to_string(static_cast<unsigned long>(geteuid()));
    // FallbackAdvice goes by this flag to decide whether it has anything to say.
    location.fallback = true;
    location.chosenBy = "fallback";
    location.origin = "the fallback runtime dir, as " + NotSet("SENDRA_RUNTIME_DIR") + " and " +
                      NotSet("XDG_RUNTIME_DIR");
  }
  return location;
}

// True with an empty group.name means that no group is admitted; true with a name means that
// group.gid is valid. False means that the setting names a group that could not be looked up, and
// group.unknown then holds that name.
bool ReadAllowedGroup(AllowedGroup& group) {
  // Clears what an earlier call left, so that a stale name or id cannot outlive a change of the
  // setting.
  group = AllowedGroup();
  const char* name = std::getenv("SENDRA_ALLOW_GROUP");
  if (name == nullptr || *name == '\0') return true;
  gid_t gid = 0;
  if (!LookUpGroup(name, gid)) {
    group.unknown = name;
    return false;
  }
  group.name = name;
  group.gid = gid;
  return true;
}

// Returns the reason not to use the directory, or an empty string when it passes. info has to come
// from lstat, as stat follows links and the first test would then never see one.
std::string DistrustOfDir(const std::string& dir, const struct stat& info,
                          const AllowedGroup& group, bool otherOwner) {
  const std::string what = "the runtime dir " + dir;
  if (S_ISLNK(info.st_mode)) return what + " is a symbolic link";
  if (!S_ISDIR(info.st_mode)) return what + " is not a directory";
  const unsigned mode = info.st_mode & 0777;
  const uid_t self = geteuid();
  if (info.st_uid == self) {
    // The user's own directory passes if group and others have no rights at all, or if its mode is
    // exactly kGroupDirMode. Mode 0700 leaves 0 under the mask 0077; 0750 leaves 0050 and passes
    // only if it is that mode.
    if ((mode & 0077) == 0 || mode == kGroupDirMode) return std::string();
    return what + " has mode " + Text("0%03o", mode) + ", which lets other users in";
  }
  std::string why = what + " belongs to user " + std::to_string(info.st_uid) +
                    ", not to this user " + std::to_string(self);
  // Another user's directory is considered only if the caller permits it and a group is
  // configured; then both its group and its exact mode must match.
  if (!otherOwner || group.name.empty()) return why + Text(" (mode 0%03o)", mode);
  if (info.st_gid == group.gid && mode == kGroupDirMode) return std::string();
  return why + Text(
                   " and is not the directory of group %u that SENDRA_ALLOW_GROUP=%s admits "
                   "(mode 0%03o, group %u; a service makes it 0%03o of that group)",
                   static_cast<unsigned>(group.gid), group.name.c_str(), mode,
                   static_cast<unsigned>(info.st_gid), static_cast<unsigned>(kGroupDirMode));
}

// Follows the same convention: an empty string means that the socket passes. group.name is not
// tested here; DistrustOfDir does that for another user's directory, so its verdict has to come
// first.
std::string DistrustOfSocket(const std::string& path, const struct stat& info,
                             const struct stat& dirInfo, const AllowedGroup& group) {
  if (!S_ISSOCK(info.st_mode)) return path + " is not a socket";
  if (info.st_uid != dirInfo.st_uid) {
    return path + " belongs to user " + std::to_string(info.st_uid) + ", not to user " +
           std::to_string(dirInfo.st_uid) + ", the owner of its directory";
  }
  const unsigned mode = info.st_mode & 0777;
  // In the user's own directory the socket's group and mode are not looked at; in another user's,
  // both must match.
  if (dirInfo.st_uid != geteuid() && (info.st_gid != group.gid || mode != kGroupSocketMode)) {
    return path + Text(" has mode 0%03o and group %u, not 0%03o of group %u", mode,
                       static_cast<unsigned>(info.st_gid), static_cast<unsigned>(kGroupSocketMode),
                       static_cast<unsigned>(group.gid));
  }
  return std::string();
}

// Begins with a semicolon because it is meant to be appended to a message; empty unless the
// fallback was chosen.
std::string FallbackAdvice(const RuntimeLocation& location) {
  if (!location.fallback) return std::string();
  return "; neither SENDRA_RUNTIME_DIR nor XDG_RUNTIME_DIR is set, and under /tmp any user can "
         "make this directory first: set XDG_RUNTIME_DIR or SENDRA_RUNTIME_DIR to a directory of "
         "your own";
}

namespace {

// Reports come from the runtime's own threads, also when memory has run out: a report that
// cannot be made is dropped rather than ending the process.
void LogRecord(bool warning, const char* file, const char* function, int line, const char* format,
               va_list args) {
  try {
    std::string text = Format(format, args);
    // The finished text goes in through "%s", since a percent sign in it, perhaps from a setting's
    // value, would otherwise be read as a conversion.
    tovi_rekka_log(Source(file), line, function, kComponent,
                   warning ? tovi_rekka_warning(kWarningSeverity, kWarningCode, "%s", text.c_str())
                           : tovi_rekka_fatal(kFailureSeverity, kFailureCode, "%s", text.c_str()));
  } catch (...) {
  }
}

}  // namespace

// LogRecord lets no exception out, so va_end is reached on every path.
void LogFailure(const char* file, const char* function, int line, const char* format, ...) {
  va_list args;
  va_start(args, format);
  LogRecord(false, file, function, line, format, args);
  va_end(args);
}

void LogWarning(const char* file, const char* function, int line, const char* format, ...) {
  va_list args;
  va_start(args, format);
  LogRecord(true, file, function, line, format, args);
  va_end(args);
}

void LogTrace(const char* file, const char* function, int line, const char* format, ...) {
  // Tested before anything is formatted, so a trace that is switched off costs little more than
  // this call.
  if (trace_enabled(1) == 0) return;
  va_list args;
  va_start(args, format);
  try {
    std::string text = Format(format, args);
    tovi_trc_log(Source(file), line, function, kComponent, tovi_trc_msg(text.c_str()));
  } catch (...) {
  }
  va_end(args);
}

void ThreadStarted() {
  std::lock_guard<std::mutex> lock(ThreadMutex());
  ++threadCount;
}

// The count drops and the waiters are woken under one lock, so a waiter cannot miss the change
// between its test and its sleep. All are woken because each may wait for a different number.
void ThreadEnded() {
  std::lock_guard<std::mutex> lock(ThreadMutex());
  --threadCount;
  ThreadCv().notify_all();
}

}  // namespace detail

// Only puts the names together; whether a socket exists there is not checked. With
// XDG_RUNTIME_DIR=/run/user/1000 chosen, the component echo gives /run/user/1000/sendra/echo.sock.
ServiceLocation LocateService(const std::string& componentId) {
  const detail::RuntimeLocation location = detail::FindRuntimeDir();
  ServiceLocation found;
  found.runtimeDir = location.dir;
  found.socketPath = location.dir + "/" + componentId + ".sock";
  found.chosenBy = location.chosenBy;
  found.description = found.socketPath + " (" + location.origin + ")";
  return found;
}

// A snapshot: the count may change as soon as the lock is released.
std::size_t RuntimeThreadCount() {
  std::lock_guard<std::mutex> lock(detail::ThreadMutex());
  return detail::threadCount;
}

// Returns at once if the count is low enough already, and otherwise waits without a time limit. A
// counted thread that calls this with 0 waits for itself and never returns.
void WaitForRuntimeThreads(std::size_t atMost) {
  std::unique_lock<std::mutex> lock(detail::ThreadMutex());
  detail::ThreadCv().wait(lock, [atMost] { return detail::threadCount <= atMost; });
}

}  // namespace sendra
}  // namespace hofkit
}  // namespace velt
