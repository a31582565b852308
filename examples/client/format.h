// Text for the demo client's report: indented lines and short forms of the system's values.
#ifndef TINCTA_DEMO_CLIENT_FORMAT_H_
#define TINCTA_DEMO_CLIENT_FORMAT_H_

#include <sstream>
#include <string>
#include <type_traits>
#include <vector>

#include <velt/iface/tincta/tincta.h>

namespace demo {

namespace tincta = ::velt::iface::tincta;
namespace vendaro = ::velt::iface::vendaro;

// A section title, preceded by an empty line.
void Heading(const std::string& title);

// One line, indented by two spaces per level.
void Line(int depth, const std::string& text);

// "label  value" with the values of one block in one column.
void Field(int depth, const std::string& label, const std::string& value);

std::string Join(const std::vector<std::string>& items, const std::string& separator = ", ");
std::string YesNo(bool value);
std::string Fixed(double value, int decimals = 1);

std::string Text(const tincta::Lab& lab);
std::string Text(const tincta::CMYKType& cmyk);
std::string Text(const tincta::RGBType& rgb);
std::string Text(const tincta::RgbColor& rgb);
std::string Text(const tincta::Curve& curve);
std::string Text(const tincta::DeviceColor& color);
std::string Text(vendaro::ForceBlackOverprint value);
std::string Text(vendaro::ImageMoireReduction value);
std::string Text(vendaro::OverruleEmbeddedProfileIntent value);

// The enumerator's text without the name of its enumeration: RENDERINGINTENT_PERCEPTUAL reads
// PERCEPTUAL.
template <typename Enum, typename = std::enable_if_t<std::is_enum_v<Enum>>>
std::string Text(Enum value) {
  std::ostringstream out;
  out << value;
  std::string text = out.str();
  std::size_t underscore = text.find('_');
  return underscore == std::string::npos ? text : text.substr(underscore + 1);
}

}  // namespace demo

#endif  // TINCTA_DEMO_CLIENT_FORMAT_H_
