/*
 * Matches names against wildcard patterns, writes log lines, shortens client text for them, takes
 * file names apart and builds straight curves. The functions keep no state between calls except
 * the lock that Log() holds while writing. Names, patterns and paths are handled byte by byte;
 * only ClientText() looks at UTF-8 boundaries.
 */
#include "support.h"

#include <cctype>
#include <ctime>
#include <iostream>

namespace demo {

namespace {

bool Glob(const char* p, const char* s) {
  // Iterative with one backtrack point: linear enough for names, and no recursion depth to
  // worry about with patterns a client sends.
  const char* star = nullptr;
  const char* resume = nullptr;
  while (*s) {
    if (*p == '?' || (*p && *p != '*' &&
                      std::tolower(static_cast<unsigned char>(*p)) ==
                          std::tolower(static_cast<unsigned char>(*s)))) {
      ++p;
      ++s;
    } else if (*p == '*') {
      star = p++;
      resume = s;
    } else if (star) {
      // Lets the last star swallow one more character and tries again. For "*ab" on "aab", the
      // first try fails at the second "a", and the retry from there matches.
      p = star + 1;
      s = ++resume;
    } else {
      return false;
    }
  }
  while (*p == '*') ++p;
  return *p == '\0';
}

}  // namespace

bool MatchesPattern(const std::string& pattern, const std::string& name) {
  if (pattern.empty()) return true;
  // Without wildcards the pattern matches anywhere in the name: "red" finds "Signal Red".
  if (pattern.find_first_of("*?") == std::string::npos) {
    return Glob(("*" + pattern + "*").c_str(), name.c_str());
  }
  return Glob(pattern.c_str(), name.c_str());
}

std::string Now() {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local);
  return text;
}

void Log(const std::string& line) {
  static std::mutex mutex;
  std::lock_guard<std::mutex> lock(mutex);
  std::cerr << "service: " << line << std::endl;
}

std::string ClientText(const std::string& text) {
  if (text.size() <= kClientTextShown) return text;
  std::size_t end = kClientTextShown;
  // Not inside a UTF-8 sequence: back to the byte that begins it.
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return text.substr(0, end) + "... (" + std::to_string(text.size()) + " bytes)";
}

std::string Stem(const std::string& path) {
  std::size_t slash = path.find_last_of('/');
  std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  std::size_t dot = name.find_last_of('.');
  // Only the last dot counts, so "a.v2.csv" gives "a.v2"; a leading dot belongs to the name, so
  // ".csv" stays whole.
  return dot == std::string::npos || dot == 0 ? name : name.substr(0, dot);
}

std::string Extension(const std::string& path) {
  std::size_t slash = path.find_last_of('/');
  std::size_t dot = path.find_last_of('.');
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return "";
  std::string ext = path.substr(dot + 1);
  for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return ext;
}

tincta::Curve IdentityCurve(int points) {
  tincta::Curve curve;
  // Five points give 0, 25, 50, 75, 100. A single point gives 0, which avoids dividing by zero.
  for (int i = 0; i < points; ++i) curve.push_back(points > 1 ? i * 100 / (points - 1) : 0);
  return curve;
}

tincta::CMYKCurves IdentityCurves() {
  return tincta::CMYKCurves(IdentityCurve(), IdentityCurve(), IdentityCurve(), IdentityCurve());
}

}  // namespace demo
