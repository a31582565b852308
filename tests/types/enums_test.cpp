/*
 * Checks the conversions between enumerators and text: ToString and stream insertion one way,
 * FromString and stream extraction the other. AllEnums holds one row per enumeration with print
 * and parse functions that work on int, so a single loop can walk enumerations of different types.
 * The other tests fix exact texts, the rejection of near misses, and the handling of width, fill
 * and stream state. Text that matches nothing gives the enumerator with value 0 and one fatal
 * record, and that record is what tells it apart from a genuine match with value 0.
 */
#include <cctype>
#include <functional>
#include <iomanip>
#include <set>
#include <sstream>
#include <string>
#include <type_traits>

#include <gtest/gtest.h>

#include "support.h"

namespace types_test {
namespace {

using namespace tincta;

// One row per enumeration: its name, its number of enumerators, and its text operations.
struct EnumCase {
  // Must be the exact type name: in upper case with an underscore it is the prefix of the
  // enumerators' texts, and after "unknown " it is the text for values out of range.
  const char* name;
  // Valid values run from 0 to count - 1 without gaps. Adding an enumerator means changing this
  // number and the expected total of 176 as well.
  int count;
  // Takes an int so that the loop can also pass values that no enumerator has, such as -1.
  std::function<std::string(int)> print;
  // Returns the enumerator as an int, and 0 for text that does not match.
  std::function<int(const std::string&)> parse;
};

// The lambdas capture nothing; the enumeration is fixed by the template argument. Storing them as
// std::function hides E, which lets rows for different enumerations share one vector.
template <class E>
EnumCase Case(const char* name, int count) {
  return {name, count,
          [](int v) {
            std::ostringstream s;
            s << static_cast<E>(v);
            return s.str();
          },
          [](const std::string& text) { return static_cast<int>(FromString<E>(text)); }};
}

const std::vector<EnumCase>& AllEnums() {
  static const std::vector<EnumCase> all = {
      Case<ProfileType>("ProfileType", 4),
      Case<ProfileClass>("ProfileClass", 2),
      Case<Continent>("Continent", 2),
      Case<SpotcolorLibraryType>("SpotcolorLibraryType", 3),
      Case<FileType>("FileType", 3),
      Case<SpotcolorsRemoveResult>("SpotcolorsRemoveResult", 4),
      Case<SheetSide>("SheetSide", 2),
      Case<ColorMappingSourceType>("ColorMappingSourceType", 3),
      Case<ColorMappingUpdateResultCode>("ColorMappingUpdateResultCode", 9),
      Case<ColorMappingRemoveResultCode>("ColorMappingRemoveResultCode", 2),
      Case<ColorMappingCopyResultCode>("ColorMappingCopyResultCode", 5),
      Case<ColorMappingGroupUpdateResultCode>("ColorMappingGroupUpdateResultCode", 4),
      Case<ColorMappingGroupRemoveResultCode>("ColorMappingGroupRemoveResultCode", 2),
      Case<InformationBarFieldId>("InformationBarFieldId", 50),
      Case<ParseColorBarResultType>("ParseColorBarResultType", 3),
      Case<BarResultType>("BarResultType", 5),
      Case<MaximumCoveragePriority>("MaximumCoveragePriority", 2),
      Case<TrapJoinStyle>("TrapJoinStyle", 3),
      Case<TrapEndStyle>("TrapEndStyle", 2),
      Case<ImageTrapPlacement>("ImageTrapPlacement", 4),
      Case<UpdateTrappingPresetResult>("UpdateTrappingPresetResult", 3),
      Case<AddTrappingPresetResult>("AddTrappingPresetResult", 2),
      Case<SensorType>("SensorType", 2),
      Case<ColorValidationType>("ColorValidationType", 36),
      Case<ChartTargetType>("ChartTargetType", 3),
      Case<WhitePointScalingType>("WhitePointScalingType", 3),
      Case<MeasurementModeType>("MeasurementModeType", 2),
      Case<GetColorValidationScenarioResultCode>("GetColorValidationScenarioResultCode", 2),
      Case<AddColorValidationScenarioResult>("AddColorValidationScenarioResult", 2),
      Case<UpdateColorValidationScenarioResult>("UpdateColorValidationScenarioResult", 4),
      Case<RemoveScenarioResultCode>("RemoveScenarioResultCode", 3),
  };
  return all;
}

std::string Upper(std::string s) {
  // The inner cast is needed because std::toupper is undefined for negative arguments other than
  // EOF, and a plain char may be negative.
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

TEST(Enumerations, EveryTextRoundTripsAndOnlyTheRangeHasTexts) {
  // One capture spans the whole loop, so the records of all rows add up for the check at the end.
  CapturedRecords captured;
  int total = 0;
  for (const EnumCase& e : AllEnums()) {
    SCOPED_TRACE(e.name);
    const std::string unknown = std::string("unknown ") + e.name;
    std::set<std::string> texts;
    for (int v = 0; v < e.count; ++v) {
      const std::string text = e.print(v);
      // Searching backwards from position 0 can match only at the start, so this is a prefix test:
      // "SHEETSIDE_BACK" has to begin with "SHEETSIDE_".
      EXPECT_EQ(text.rfind(Upper(e.name) + "_", 0), 0u) << text;
      // The insertion fails if the text is already in the set, which catches two values sharing
      // one text.
      EXPECT_TRUE(texts.insert(text).second) << text;
      EXPECT_EQ(e.parse(text), v) << text;
    }
    total += e.count;
    // Tests both edges of the range: for SheetSide, with two enumerators, the values are 2 and -1.
    EXPECT_EQ(e.print(e.count), unknown);
    EXPECT_EQ(e.print(-1), unknown);
    // The "unknown" text does not convert back.
    EXPECT_EQ(e.parse(unknown), 0);
  }
  EXPECT_EQ(total, 176);
  // Each row adds exactly one record, from parsing its "unknown" text. Printing an out-of-range
  // value and parsing a valid text report nothing.
  EXPECT_EQ(captured.records().size(), AllEnums().size());
}

TEST(Enumerations, TextsAsListed) {
  struct Row {
    std::string got, want;
  };
  const Row rows[] = {
      {ToString(SHEETSIDE_BACK), "SHEETSIDE_BACK"},
      {ToString(INFORMATIONBARFIELDID_USER_DEFINED), "INFORMATIONBARFIELDID_USER_DEFINED"},
      {ToString(INFORMATIONBARFIELDID_CMYK_SATURATION_INTENT_ICC_COMPLIENT),
       "INFORMATIONBARFIELDID_CMYK_SATURATION_INTENT_ICC_COMPLIENT"},
      {ToString(COLORVALIDATIONTYPE_PERCENTILE95_DELTA_E76),
       "COLORVALIDATIONTYPE_PERCENTILE95_DELTA_E76"},
      {ToString(static_cast<ProfileType>(4)), "unknown ProfileType"},
      {ToString(static_cast<ProfileType>(-1)), "unknown ProfileType"},
      {ToString(static_cast<InformationBarFieldId>(50)), "unknown InformationBarFieldId"},
  };
  for (const Row& r : rows) EXPECT_EQ(r.got, r.want);
  // The last of 50 enumerators counted from 0, which makes 50 the first value without a text in
  // the rows above.
  EXPECT_EQ(static_cast<int>(INFORMATIONBARFIELDID_USER_DEFINED), 49);
  EXPECT_EQ(static_cast<int>(CHARTTARGETTYPE_GRACOL2011), 1);
  static_assert(std::is_same_v<std::underlying_type_t<BarResultType>, int>);
}

TEST(Enumerations, FromStringMatchesWholeTextsOnly) {
  CapturedRecords captured;
  EXPECT_EQ(FromString<SheetSide>("SHEETSIDE_BACK"), SHEETSIDE_BACK);
  EXPECT_EQ(FromString<TrapEndStyle>("TRAPENDSTYLE_MITER"), TRAPENDSTYLE_MITER);
  EXPECT_EQ(FromString<TrapJoinStyle>("TRAPJOINSTYLE_MITER"), TRAPJOINSTYLE_MITER);
  EXPECT_EQ(static_cast<int>(FromString<TrapJoinStyle>("TRAPJOINSTYLE_MITER")), 1);
  // This text is a prefix of the next one, so matching by prefix in either direction could return
  // the wrong enumerator.
  EXPECT_EQ(FromString<BarResultType>("BARRESULTTYPE_FAILURE"), BARRESULTTYPE_FAILURE);
  EXPECT_EQ(FromString<BarResultType>("BARRESULTTYPE_FAILURE_NON_EXISTENT"),
            BARRESULTTYPE_FAILURE_NON_EXISTENT);
  EXPECT_TRUE(captured.records().empty());
}

TEST(Enumerations, FromStringReportsAnyOtherTextAndGivesTheFirstEnumerator) {
  struct Row {
    // The conversion is wrapped in a callable so that it runs inside the loop below, after that
    // round's CapturedRecords exists. Called while the table is being built, it would report
    // before anything was listening.
    std::function<int()> parse;
    const char* format;  // the part before the argument
    std::string argument;
  };
  // The explicit length keeps what follows the null: 14 characters, the null and the X make 16.
  // Without it the string would end at the null and be a valid text.
  const std::string withNull("SHEETSIDE_BACK\0X", 16);
  const Row rows[] = {
      {[] { return int(FromString<SheetSide>("sheetside_back")); },
       "Value is not a SheetSide: ", "sheetside_back"},
      {[] { return int(FromString<SheetSide>("")); }, "Value is not a SheetSide: ", ""},
      {[] { return int(FromString<SheetSide>("SHEETSIDE_BACK ")); },
       "Value is not a SheetSide: ", "SHEETSIDE_BACK "},
      {[] { return int(FromString<SheetSide>("SHEETSIDE_BACK\n")); },
       "Value is not a SheetSide: ", "SHEETSIDE_BACK\n"},
      {[] { return int(FromString<SheetSide>("1")); }, "Value is not a SheetSide: ", "1"},
      {[] { return int(FromString<TrapEndStyle>("TRAPJOINSTYLE_MITER")); },
       "Value is not a TrapEndStyle: ", "TRAPJOINSTYLE_MITER"},
      {[] { return int(FromString<ImageTrapPlacement>("IMAGETRAPPLACEMENT")); },
       "Value is not a ImageTrapPlacement: ", "IMAGETRAPPLACEMENT"},
      {[] { return int(FromString<AddTrappingPresetResult>("x")); },
       "Value is not a AddTrappingPresetResult: ", "x"},
      // The report shows the text up to the null; the text as a whole matches nothing.
      {[&] { return int(FromString<SheetSide>(withNull)); },
       "Value is not a SheetSide: ", "SHEETSIDE_BACK"},
      // A format directive in the text is data, never format.
      {[] { return int(FromString<SheetSide>("%s%n%x")); }, "Value is not a SheetSide: ", "%s%n%x"},
  };
  for (const Row& row : rows) {
    CapturedRecords captured;
    // Zero alone proves little, since a valid first enumerator gives it too; the record checked
    // next shows that the text was rejected.
    EXPECT_EQ(row.parse(), 0);
    ASSERT_EQ(captured.records().size(), 1u);
    const tovi::Record& r = captured.records()[0];
    EXPECT_EQ(r.kind, "fatal");
    EXPECT_EQ(r.severity, 1);
    EXPECT_EQ(r.code, 11504);
    EXPECT_EQ(r.message, row.format + row.argument);
    EXPECT_EQ(r.function, "velt::iface::tincta::FromString");
    EXPECT_EQ(r.component, "TINCTA");
    EXPECT_EQ(r.sourceFile, "src/tincta_tostring.cpp");
    EXPECT_GT(r.line, 0);
  }
}

TEST(Enumerations, InsertionHonoursWidthOnce) {
  std::ostringstream s;
  // FILETYPE_PDF has 12 characters, so a width of 20 adds 8 spaces. The insertion then resets the
  // width to 0, and FILETYPE_EPS follows without padding.
  s << std::setw(20) << FILETYPE_PDF << FILETYPE_EPS;
  EXPECT_EQ(s.str(), std::string(8, ' ') + "FILETYPE_PDF" + "FILETYPE_EPS");
  EXPECT_EQ(s.width(), 0);
  std::ostringstream left;
  // The text has 16 characters, more than the width of 14, so nothing is added and nothing is cut.
  // FILETYPE_PNG below has 12 and gets two stars.
  left << std::left << std::setfill('*') << std::setw(14) << static_cast<FileType>(9) << "|";
  EXPECT_EQ(left.str(), "unknown FileType|");
  std::ostringstream padded;
  padded << std::left << std::setfill('*') << std::setw(14) << FILETYPE_PNG << "|";
  EXPECT_EQ(padded.str(), "FILETYPE_PNG**|");
}

// Extraction reads the whole text, also after characters were taken, and then leaves the
// stream at its end so that an extraction loop ends.
TEST(Enumerations, ExtractionConvertsTheWholeTextOnceThenEnds) {
  CapturedRecords captured;
  std::istringstream in("CONTINENT_US");
  // Takes the "C", so the read position is at "ONTINENT_US", which would match nothing. The
  // extraction still finds CONTINENT_US.
  in.get();
  Continent c = CONTINENT_EUROPE;
  EXPECT_TRUE(static_cast<bool>(in >> c));
  EXPECT_EQ(c, CONTINENT_US);
  // The stream is at its end but has not failed. That makes the first extraction count as a
  // success and the next one fail.
  EXPECT_TRUE(in.eof());
  EXPECT_FALSE(in.fail());

  c = CONTINENT_EUROPE;
  EXPECT_FALSE(static_cast<bool>(in >> c));  // already at the end: nothing stored
  EXPECT_EQ(c, CONTINENT_EUROPE);
  EXPECT_TRUE(in.fail());
  EXPECT_TRUE(captured.records().empty());

  // The first round converts the text and leaves the stream at its end, and the second extraction
  // fails, so the body runs once.
  std::istringstream loop("SHEETSIDE_BACK");
  int rounds = 0;
  SheetSide side = SHEETSIDE_FRONT;
  while (loop >> side) ++rounds;
  EXPECT_EQ(rounds, 1);
  EXPECT_EQ(side, SHEETSIDE_BACK);
}

TEST(Enumerations, ExtractionOfAnUnknownTextReportsAndStoresTheFirst) {
  CapturedRecords captured;
  std::istringstream in("CONTINENT_US CONTINENT_EUROPE");
  // Starts from CONTINENT_US so that storing the first enumerator, CONTINENT_EUROPE, is visible as
  // a change.
  Continent c = CONTINENT_US;
  in >> c;
  EXPECT_EQ(c, CONTINENT_EUROPE);
  ASSERT_EQ(captured.records().size(), 1u);
  // Extraction does not stop at blanks as it does for a std::string. Both words form one text,
  // which matches nothing although each word would on its own.
  EXPECT_EQ(captured.records()[0].message,
            "Value is not a Continent: CONTINENT_US CONTINENT_EUROPE");
  // Unknown text does not fail the stream, so the stream's state cannot tell a caller that the
  // value is a substitute.
  EXPECT_FALSE(in.fail());
  EXPECT_TRUE(in.eof());
}

TEST(Enumerations, ExtractionFromAnEmptyOrFailedStreamStoresNothing) {
  CapturedRecords captured;
  std::istringstream empty("");
  SheetSide side = SHEETSIDE_BACK;
  // With nothing to read, the stream fails before any conversion. The value therefore keeps
  // SHEETSIDE_BACK instead of becoming the first enumerator, and no record is made.
  EXPECT_FALSE(static_cast<bool>(empty >> side));
  EXPECT_EQ(side, SHEETSIDE_BACK);

  std::istringstream consumed("SHEETSIDE_FRONT");
  std::string word;
  consumed >> word;  // reaches the end
  EXPECT_FALSE(static_cast<bool>(consumed >> side));
  EXPECT_EQ(side, SHEETSIDE_BACK);
  EXPECT_TRUE(captured.records().empty());
}

}  // namespace
}  // namespace types_test
