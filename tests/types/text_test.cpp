/*
 * Checks the printed form of values and lists. A value prints its class name and then ";
 * field=value" for its fields, with 'none' for an absent optional, while a list prints its
 * elements in brackets, separated by a comma and a space. Expected texts are mostly literals, but
 * address texts come from AddressText because they depend on the platform. The last test fixes how
 * the two kinds treat a stream: a list is written with the caller's settings, and a value is
 * formatted on its own and inserted as finished text.
 */
#include <iomanip>
#include <memory>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "support.h"

namespace types_test {
namespace {

using namespace tincta;

// Uses a new stream for each call, so no base, width or precision from an earlier insertion can
// affect the text.
template <class T>
std::string Printed(const T& value) {
  std::ostringstream s;
  s << value;
  return s.str();
}

TEST(TextForms, ValuesAsTheExamplesShow) {
  CapturedRecords captured;
  CurveControlInfo info;
  info.setControlPoints({CurveControlPoint(0, 0), CurveControlPoint(255, 255)});
  CurveControlInfo emptyPoints;
  // The list is present but empty, so it must print as [] and not as 'none'.
  emptyPoints.setControlPoints({});
  ColorMapping unknownSource;
  unknownSource.setSourceType(static_cast<ColorMappingSourceType>(7));

  struct Row {
    std::string got, want;
  };
  // Doubles print with six significant digits, so 1.0 / 3 gives 0.333333 and 0.00001 gives 1e-05.
  // Strings are not quoted and a nested value is not bracketed, so its fields run on into those of
  // the outer value. The row with the unknown source type is cut at 64 characters, right after
  // that field, which leaves out the address text further on.
  const Row rows[] = {
      {AddBarResult().toString(), "AddBarResult; result_type=BARRESULTTYPE_SUCCESS; bar_id='none'"},
      {AddBarResult(BARRESULTTYPE_FAILURE, 12).toString(),
       "AddBarResult; result_type=BARRESULTTYPE_FAILURE; bar_id=12"},
      {Lab(50, -2.5, 1.0 / 3).toString(), "Lab; l=50; a=-2.5; b=0.333333"},
      {CalibrationTarget(0.00001, 2.5e6, 0, 100, true).toString(),
       "CalibrationTarget; C=1e-05; M=2.5e+06; Y=0; K=100; uv_filtered=1"},
      {Lab(-0.0, 0, 0).toString(), "Lab; l=-0; a=0; b=0"},
      {info.toString(),
       "CurveControlInfo; control_points=[CurveControlPoint; input=0; output=0, CurveControlPoint; "
       "input=255; "
       "output=255]; low_clipper='none'; high_clipper='none'"},
      {emptyPoints.toString(),
       "CurveControlInfo; control_points=[]; low_clipper='none'; high_clipper='none'"},
      {CurveControlInfo().toString(),
       "CurveControlInfo; control_points='none'; low_clipper='none'; high_clipper='none'"},
      {InputProfile(ProfileDescription("a.icc", "A", PROFILETYPE_CMYK)).toString(),
       "InputProfile; normal_input_profile=ProfileDescription; path=a.icc; name=A; "
       "profile_type=PROFILETYPE_CMYK"},
      {FilePath().toString(), "FilePath; type=FILETYPE_PDF; path="},
      {CMYKContext("cm", "", -3, CMYKType()).toString(),
       "CMYKContext; CM_set=cm; halftone=; tint=-3; value=CMYKType; c=0; m=0; y=0; k=0"},
      {unknownSource.toString().substr(0, 64),
       "ColorMapping; id=0; source_type=unknown ColorMappingSourceType; "},
      {OutputProfile().toString(),
       "OutputProfile; normal_output_profile='none'; device_link='none'; "
       "simulation_profile='none'; "
       "paper_simulation='none'; is_G7=0"},
      {PossibleValues(SettingKeys{"k"}, {SettingValues{"a", "b"}, SettingValues{}}).toString(),
       "PossibleValues; sub_keys=[k]; values=[[a, b], []]"},
  };
  for (const Row& r : rows) EXPECT_EQ(r.got, r.want);
  EXPECT_TRUE(captured.records().empty());  // printing never reads an absent optional
}

TEST(TextForms, InterfacePointersPrintTheirAddress) {
  auto spot = std::make_shared<FakeSpotcolor>();
  ColorMapping mapping;
  // The source pointer is optional and prints 'none' while absent. The target pointer is not, so
  // when unset it prints the text of a null address.
  const std::string none = "; source_spotcolor='none'; source_tolerance='none'; target_spotcolor=";
  EXPECT_NE(mapping.toString().find(none + AddressText(nullptr)), std::string::npos);
  // Once set, even to null, the source pointer is present and prints the null address instead of
  // 'none'.
  mapping.setSourceSpotcolor(nullptr);
  mapping.setTargetSpotcolor(spot);
  EXPECT_NE(mapping.toString().find("; source_spotcolor=" + AddressText(nullptr) + ";"),
            std::string::npos);
  EXPECT_NE(mapping.toString().find("; target_spotcolor=" + AddressText(spot.get())),
            std::string::npos);
  EXPECT_EQ(Printed(SpotcolorList{spot, nullptr}),
            "[" + AddressText(spot.get()) + ", " + AddressText(nullptr) + "]");
}

TEST(TextForms, SiblingEnumerationsUseTheirOwnText) {
  ColorValidationScenario scenario;
  // The expected words are taken from the enumerations' own insertion, so this checks that
  // toString uses it without fixing the words. The semicolons on both sides make the search match
  // a complete field.
  scenario.setCmykRenderingIntent(vendaro::RENDERINGINTENT_SATURATION);
  scenario.setBlackPointCompensation(vendaro::BLACKPOINTCOMPENSATION_ON);
  const std::string text = scenario.toString();
  EXPECT_NE(
      text.find("; cmyk_rendering_intent=" + Printed(vendaro::RENDERINGINTENT_SATURATION) + ";"),
      std::string::npos);
  EXPECT_NE(
      text.find("; black_point_compensation=" + Printed(vendaro::BLACKPOINTCOMPENSATION_ON) + ";"),
      std::string::npos);
}

TEST(TextForms, Lists) {
  struct Row {
    std::string got, want;
  };
  // Elements are separated but never quoted, so an empty string leaves just the separator: {"a b",
  // ""} gives "[a b, ]".
  const Row rows[] = {
      {Printed(BarIdList{}), "[]"},
      {Printed(Curve{5}), "[5]"},
      {Printed(DeviceColorList{DeviceColor{10, 20}, DeviceColor{}}), "[[10, 20], []]"},
      {Printed(NameList{"a b", ""}), "[a b, ]"},
      {Printed(BooleanList{true, false}), "[1, 0]"},
      {Printed(BarResultTypeList{BARRESULTTYPE_FAILURE, static_cast<BarResultType>(-2)}),
       "[BARRESULTTYPE_FAILURE, unknown BarResultType]"},
      {Printed(LabList{Lab(1, 2, 3)}), "[Lab; l=1; a=2; b=3]"},
      {Printed(FilePaths{}), "[]"},
  };
  for (const Row& r : rows) EXPECT_EQ(r.got, r.want);
}

// A list writes into the caller's stream with its settings; a value brings its own text.
TEST(TextForms, StreamSettingsReachListsButNotValues) {
  std::ostringstream hex;
  // The list elements follow the hexadecimal setting, 255 as ff and 16 as 10, but the value after
  // them still prints c=255.
  hex << std::hex << BarIdList{255, 16} << " " << CMYKType(255, 0, 0, 0);
  EXPECT_EQ(hex.str(), "[ff, 10] CMYKType; c=255; m=0; y=0; k=0");

  std::ostringstream widthList;
  // The opening bracket is the first thing inserted and uses up the width of 5: four spaces and
  // "[". The elements then follow without padding.
  widthList << std::setw(5) << Curve{1, 2};
  EXPECT_EQ(widthList.str(), "    [1, 2]");

  std::ostringstream widthValue;
  // The value counts as one string of 18 characters, so a width of 32 adds 14 dots in front of it.
  widthValue << std::setfill('.') << std::setw(32) << Lab(1, 2, 3) << "|";
  EXPECT_EQ(widthValue.str(), std::string(14, '.') + "Lab; l=1; a=2; b=3|");

  std::ostringstream alpha;
  // Inside the value neither setting applies: the bool prints as 1 instead of true, and 1.0 / 3
  // keeps six digits instead of two.
  alpha << std::boolalpha << std::setprecision(2) << BooleanList{true} << " "
        << CalibrationTarget(1.0 / 3, 0, 0, 0, true);
  EXPECT_EQ(alpha.str(), "[true] CalibrationTarget; C=0.333333; M=0; Y=0; K=0; uv_filtered=1");
}

}  // namespace
}  // namespace types_test
