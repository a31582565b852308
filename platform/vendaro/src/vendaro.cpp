/*
 * Prints an enumeration value by using it as an index into a table of names, with a fallback text
 * outside the table.
 */
#include "velt/iface/vendaro/vendaro.h"

namespace velt {
namespace iface {
namespace vendaro {

namespace {

template <typename Enum, int N>
std::ostream& Print(std::ostream& stream, Enum value, const char* const (&texts)[N],
                    const char* unknown) {
  const int index = static_cast<int>(value);
  // Decoding lets any int through, so both bounds matter: with N = 3, 2 picks the last name, while
  // 3 and -1 give the fallback.
  return stream << (index >= 0 && index < N ? texts[index] : unknown);
}

}  // namespace

std::ostream& operator<<(std::ostream& stream, const RenderingIntent& value) {
  // Position equals the enumerator's value; a reordered entry would print the wrong name.
  static const char* const texts[] = {
      "RENDERINGINTENT_PERCEPTUAL", "RENDERINGINTENT_RELATIVE_COLORIMETRIC",
      "RENDERINGINTENT_SATURATION", "RENDERINGINTENT_ABSOLUTE_COLORIMETRIC"};
  return Print(stream, value, texts, "unknown RenderingIntent");
}

std::ostream& operator<<(std::ostream& stream, const BlackpointCompensation& value) {
  static const char* const texts[] = {"BLACKPOINTCOMPENSATION_OFF", "BLACKPOINTCOMPENSATION_ON",
                                      "BLACKPOINTCOMPENSATION_AUTOMATIC"};
  return Print(stream, value, texts, "unknown BlackpointCompensation");
}

}  // namespace vendaro
}  // namespace iface
}  // namespace velt
