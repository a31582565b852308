/*
 * Turns values of the color interface into text and prints them as indented lines. The printing
 * helpers build on one another, a field being a padded label handed on as a line, while the Text
 * overloads only return strings. Each formatter that needs stream flags uses its own string
 * stream, so that width, fill and base settings never leak into std::cout.
 */
#include "format.h"

#include <iomanip>
#include <iostream>

namespace demo {

namespace {
constexpr int kLabelWidth = 22;
}

void Heading(const std::string& title) { std::cout << "\n" << title << "\n"; }

void Line(int depth, const std::string& text) {
  // Two spaces per level: depth 2 indents by 4. The depth must not be negative, since the cast
  // would turn it into a huge count.
  std::cout << std::string(static_cast<std::size_t>(depth) * 2, ' ') << text << "\n";
}

void Field(int depth, const std::string& label, const std::string& value) {
  std::ostringstream out;
  // setw pads but does not cut, so a label beyond 22 characters shifts its value to the right.
  out << std::left << std::setw(kLabelWidth) << label << " " << value;
  Line(depth, out.str());
}

std::string Join(const std::vector<std::string>& items, const std::string& separator) {
  std::string joined;
  for (const std::string& item : items) {
    if (!joined.empty()) joined += separator;
    joined += item;
  }
  // An empty list shows as "(none)", so a field never ends in a blank.
  return joined.empty() ? "(none)" : joined;
}

std::string YesNo(bool value) { return value ? "yes" : "no"; }

// Keeps trailing zeros: 50 with one decimal gives "50.0".
std::string Fixed(double value, int decimals) {
  std::ostringstream out;
  out << std::fixed << std::setprecision(decimals) << value;
  return out.str();
}

std::string Text(const tincta::Lab& lab) {
  std::ostringstream out;
  // The width lapses after one insertion and is set again for each number, which keeps the columns
  // aligned.
  out << "L " << std::setw(5) << Fixed(lab.getL()) << "  a " << std::setw(5) << Fixed(lab.getA())
      << "  b " << std::setw(5) << Fixed(lab.getB());
  return out.str();
}

std::string Text(const tincta::CMYKType& cmyk) {
  std::ostringstream out;
  out << "C " << std::setw(3) << cmyk.getC() << "  M " << std::setw(3) << cmyk.getM() << "  Y "
      << std::setw(3) << cmyk.getY() << "  K " << std::setw(3) << cmyk.getK();
  return out.str();
}

std::string Text(const tincta::RGBType& rgb) {
  return "RGB " + std::to_string(rgb.getR()) + "/" + std::to_string(rgb.getG()) + "/" +
         std::to_string(rgb.getB());
}

std::string Text(const tincta::RgbColor& rgb) {
  std::ostringstream out;
  // Base, case and fill persist, the width does not: 255, 0 and 10 give "#FF000A".
  out << "#" << std::hex << std::uppercase << std::setfill('0') << std::setw(2) << rgb.getRed()
      << std::setw(2) << rgb.getGreen() << std::setw(2) << rgb.getBlue();
  return out.str();
}

// An empty curve comes out as "(none)" through Join.
std::string Text(const tincta::Curve& curve) {
  std::vector<std::string> points;
  for (int point : curve) points.push_back(std::to_string(point));
  return Join(points, " ");
}

std::string Text(const tincta::DeviceColor& color) {
  std::vector<std::string> channels;
  for (int channel : color) channels.push_back(std::to_string(channel));
  // Channels 0, 50 and 100 read "0/50/100".
  return Join(channels, "/");
}

// Without a default case, a compiler can warn about an enumerator that was left out. A value that
// matches no case falls past the switch and is shown by its number.
std::string Text(vendaro::ForceBlackOverprint value) {
  switch (value) {
    case vendaro::FORCEBLACKOVERPRINT_OFF:
      return "OFF";
    case vendaro::FORCEBLACKOVERPRINT_TEXT:
      return "TEXT";
    case vendaro::FORCEBLACKOVERPRINT_TEXT_AND_GRAPHICS:
      return "TEXT_AND_GRAPHICS";
  }
  return "unknown (" + std::to_string(static_cast<int>(value)) + ")";
}

std::string Text(vendaro::ImageMoireReduction value) {
  switch (value) {
    case vendaro::IMAGEMOIREREDUCTION_OFF:
      return "OFF";
    case vendaro::IMAGEMOIREREDUCTION_LOW:
      return "LOW";
    case vendaro::IMAGEMOIREREDUCTION_MEDIUM:
      return "MEDIUM";
    case vendaro::IMAGEMOIREREDUCTION_HIGH:
      return "HIGH";
  }
  // The number is kept so that an unexpected value from the service can still be identified.
  return "unknown (" + std::to_string(static_cast<int>(value)) + ")";
}

std::string Text(vendaro::OverruleEmbeddedProfileIntent value) {
  switch (value) {
    case vendaro::OVERRULEEMBEDDEDPROFILEINTENT_NONE:
      return "NONE";
    case vendaro::OVERRULEEMBEDDEDPROFILEINTENT_PROFILE:
      return "PROFILE";
    case vendaro::OVERRULEEMBEDDEDPROFILEINTENT_INTENT:
      return "INTENT";
    case vendaro::OVERRULEEMBEDDEDPROFILEINTENT_PROFILE_AND_INTENT:
      return "PROFILE_AND_INTENT";
  }
  // The cast prints the enumeration's integer value, in the same form as the overloads above.
  return "unknown (" + std::to_string(static_cast<int>(value)) + ")";
}

}  // namespace demo
