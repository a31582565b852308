// What the generated bodies of the value classes, enumerations and lists call, so that each of
// them is a line or two: record access that survives a moved-from value, the optional getter's
// report, field comparison by kind, enumerator texts, and the list text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <istream>
#include <memory>
#include <optional>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include <tovi/tovi.h>
#include <velt/iface/tincta/tostring.h>

#include "detail/access.h"

namespace velt::iface::tincta::support {

// ---- records ----

// A value that was moved from holds no record; reading it reads the class's shared default
// record (the same one the marshallers use), so nothing reaches through the empty pointer.
template <class Impl>
const Impl& Record(const std::shared_ptr<Impl>& impl) {
  return impl ? *impl : detail::Access::DefaultRecord<Impl>();
}

inline void ReportOptionalNotAssigned(const char* sourceFile, int line, const char* function) {
  tovi_rekka_log(sourceFile, line, function, "TINCTA",
                 tovi_rekka_fatal(1, 11504, "Optional not assigned"));
}

// The getter of an optional field: an absent one is reported on every call and reads as the
// type's default, never as the absent storage.
template <class T>
T GetOptional(const std::optional<T>& field, const char* sourceFile, int line,
              const char* function) {
  if (!field) {
    ReportOptionalNotAssigned(sourceFile, line, function);
    return T{};
  }
  return *field;
}

// ---- comparison by field kind ----
// Numbers, enumerations, strings and value classes use their own == and <: IEEE for doubles
// (NaN equals nothing, -0.0 equals 0.0), unsigned bytes for strings (char_traits<char>).

template <class T>
bool Equal(const T& a, const T& b);
template <class T>
bool Less(const T& a, const T& b);
template <class T>
bool Equal(const std::shared_ptr<T>& a, const std::shared_ptr<T>& b);
template <class T>
bool Less(const std::shared_ptr<T>& a, const std::shared_ptr<T>& b);
template <class T>
bool Equal(const std::optional<T>& a, const std::optional<T>& b);
template <class T>
bool Less(const std::optional<T>& a, const std::optional<T>& b);
template <class T, class A>
bool Equal(const std::vector<T, A>& a, const std::vector<T, A>& b);
template <class T, class A>
bool Less(const std::vector<T, A>& a, const std::vector<T, A>& b);

template <class T>
bool Equal(const T& a, const T& b) {
  return a == b;
}

template <class T>
bool Less(const T& a, const T& b) {
  return a < b;
}

// Interface references compare by address only; the object is never consulted.
template <class T>
bool Equal(const std::shared_ptr<T>& a, const std::shared_ptr<T>& b) {
  return a.get() == b.get();
}

template <class T>
bool Less(const std::shared_ptr<T>& a, const std::shared_ptr<T>& b) {
  return reinterpret_cast<std::uintptr_t>(a.get()) < reinterpret_cast<std::uintptr_t>(b.get());
}

// Absent equals absent and orders before present.
template <class T>
bool Equal(const std::optional<T>& a, const std::optional<T>& b) {
  if (a.has_value() != b.has_value()) return false;
  return !a.has_value() || Equal(*a, *b);
}

template <class T>
bool Less(const std::optional<T>& a, const std::optional<T>& b) {
  if (!b.has_value()) return false;
  if (!a.has_value()) return true;
  return Less(*a, *b);
}

// List classes (derived from their vector) and vector list types.
template <class T, class A>
bool Equal(const std::vector<T, A>& a, const std::vector<T, A>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (!Equal<T>(a[i], b[i])) return false;
  }
  return true;
}

// Lexicographic; asks the element ordering both ways, never the element equality.
template <class T, class A>
bool Less(const std::vector<T, A>& a, const std::vector<T, A>& b) {
  const std::size_t n = a.size() < b.size() ? a.size() : b.size();
  for (std::size_t i = 0; i < n; ++i) {
    if (Less<T>(a[i], b[i])) return true;
    if (Less<T>(b[i], a[i])) return false;
  }
  return a.size() < b.size();
}

// ---- enumerations ----

template <class E, std::size_t N>
std::ostream& WriteEnum(std::ostream& stream, E value, const char* const (&texts)[N],
                        const char* unknown) {
  const int index = static_cast<int>(value);
  // One insertion, so a width set on the stream pads the whole text.
  return stream << (index >= 0 && static_cast<std::size_t>(index) < N ? texts[index] : unknown);
}

// The index of the text that equals `text` exactly (length and bytes), or -1.
template <std::size_t N>
int FindText(const std::string& text, const char* const (&texts)[N]) {
  for (std::size_t i = 0; i < N; ++i) {
    if (text == texts[i]) return static_cast<int>(i);
  }
  return -1;
}

// Converts the stream's whole text, however much of it was already extracted, then leaves the
// stream at its end with eofbit, so that an extraction loop runs once and ends. A stream that is
// already at its end (or failed) gets failbit and the variable is left as it was.
template <class E>
std::istream& ReadEnum(std::istringstream& stream, E& value) {
  if (!stream.good()) {
    stream.setstate(std::ios_base::failbit);
    return stream;
  }
  std::string text = stream.str();
  const std::streamoff position =
      stream.rdbuf()->pubseekoff(0, std::ios_base::cur, std::ios_base::in);
  if (position < 0 || static_cast<std::size_t>(position) >= text.size()) {
    stream.setstate(std::ios_base::eofbit | std::ios_base::failbit);
    return stream;
  }
  value = FromString<E>(text);
  stream.rdbuf()->pubseekoff(0, std::ios_base::end, std::ios_base::in);
  stream.setstate(std::ios_base::eofbit);
  return stream;
}

// ---- lists ----

// Every piece goes straight into the caller's stream with its settings: a width pads only the
// "[", and base and boolalpha apply to int and bool elements.
template <class List>
std::ostream& WriteList(std::ostream& stream, const List& list) {
  stream << "[";
  bool first = true;
  for (const auto& element : list) {
    if (!first) stream << ", ";
    first = false;
    stream << element;
  }
  return stream << "]";
}

}  // namespace velt::iface::tincta::support
