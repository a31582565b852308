// The exact byte forms: enumerations, value classes with and without their optional fields, and
// lists, flat and nested.
#include <string>

#include <gtest/gtest.h>

#include "support.h"

namespace marshal_test {
namespace {

using namespace ::velt::iface::tincta;

// Pins the wire form by comparing encoded values with literal hex bytes and by decoding them back.
// Ints and enumerations take four bytes, low byte first; an optional field is a presence byte,
// followed by its value only when that byte is 01; a list is a four-byte count and then its
// elements. The tests share no state, so each one states its expected bytes in full.
TEST(EnumerationBytes, AreFourLittleEndianBytesWithoutRangeCheck) {
  EXPECT_EQ(Hex(Encoded<BarResultTypeMarshaller>(BARRESULTTYPE_FAILURE_NON_UNIQUE_NAME)), "02 00 00 00");
  EXPECT_EQ(Hex(Encoded<InformationBarFieldIdMarshaller>(INFORMATIONBARFIELDID_USER_DEFINED)), "31 00 00 00");
  EXPECT_EQ(Hex(Encoded<ContinentMarshaller>(CONTINENT_US)), "01 00 00 00");
  EXPECT_EQ(DecodedWhole<ProfileTypeMarshaller>({0x05, 0, 0, 0}), static_cast<ProfileType>(5));
  EXPECT_EQ(DecodedWhole<ProfileTypeMarshaller>({0xFF, 0xFF, 0xFF, 0xFF}), static_cast<ProfileType>(-1));
}

// The second four bytes, 2A 00 00 00, are 42, which comes out right only if the enumeration
// consumed exactly the first four.
TEST(EnumerationBytes, DecodeTakesFourBytesAndTheNextPartFollows) {
  auto stream = StreamOf({0x01, 0, 0, 0, 0x2A, 0, 0, 0});
  EXPECT_EQ(SheetSideMarshaller::Decode(stream, nullptr), SHEETSIDE_BACK);
  EXPECT_EQ(sendra::IntMarshaller::Decode(*stream), 42);
  EXPECT_FALSE(stream->Failed());
}

// Classes of int and enumeration fields only have one size for every value.
template <class V, class M>
void ExpectFixedSize(const char* name, int size) {
  // A default value and a filled one must give the same size, which would differ if a field were
  // optional or of variable length.
  EXPECT_EQ(M::SizeOf(V()), size) << name;
  EXPECT_EQ(M::SizeOf(Filled<V>(Optionals::kPresent)), size) << name;
}

TEST(ValueBytes, IntOnlyClassesHaveFixedSizes) {
// The macro derives the marshaller's name from the class and passes the class name as text, so a
// failure tells which class it was.
#define MARSHAL_FIXED(N, size) ExpectFixedSize<N, N##Marshaller>(#N, size)
  // Four fields of four bytes make 16; by the same sum, the 24 of SimpleCurveSettings stands for
  // six fields.
  MARSHAL_FIXED(CMYKType, 16);
  MARSHAL_FIXED(RGBType, 12);
  MARSHAL_FIXED(RgbColor, 12);
  MARSHAL_FIXED(SimpleCurveSettings, 24);
  MARSHAL_FIXED(CurveControlPoint, 8);
  MARSHAL_FIXED(ValidationTolerance, 8);
  MARSHAL_FIXED(ColorMappingCopyResult, 8);
  MARSHAL_FIXED(ColorMappingGroupRemoveResult, 8);
  MARSHAL_FIXED(ColorMappingGroupUpdateResult, 8);
  MARSHAL_FIXED(ColorMappingRemoveResult, 8);
  MARSHAL_FIXED(ColorMappingUpdateResult, 8);
#undef MARSHAL_FIXED
}

TEST(ValueBytes, PresenceBytesPrecedeOnlyPresentFields) {
  CurveControlInfo none;
  // Three optional fields, all absent, leave just their three presence bytes.
  EXPECT_EQ(Hex(Encoded<CurveControlInfoMarshaller>(none)), "00 00 00");

  CurveControlInfo emptyPoints;
  emptyPoints.setControlPoints(CurveControlPoints());
  // A list that is set but empty differs from an absent one: 01 marks it present, four zero bytes
  // are its count, and the last two bytes are the other absent fields, seven in all.
  EXPECT_EQ(Hex(Encoded<CurveControlInfoMarshaller>(emptyPoints)), "01 00 00 00 00 00 00");
  EXPECT_TRUE(DecodedWhole<CurveControlInfoMarshaller>(Encoded<CurveControlInfoMarshaller>(emptyPoints))
                  .hasControlPoints());

  HalftoneSheetSide back;
  back.setSheetSide(SHEETSIDE_BACK);
  EXPECT_EQ(Hex(Encoded<HalftoneSheetSideMarshaller>(back)), "00 01 01 00 00 00");

  AddBarResult added(BARRESULTTYPE_SUCCESS, 7);
  // The result type is not optional and has no presence byte: four bytes of 0, then 01 and the id
  // 7, nine bytes in all. Clearing the id leaves five.
  EXPECT_EQ(Hex(Encoded<AddBarResultMarshaller>(added)), "00 00 00 00 01 07 00 00 00");
  added.clearBarId();
  EXPECT_EQ(Hex(Encoded<AddBarResultMarshaller>(added)), "00 00 00 00 00");
}

TEST(ValueBytes, AbsentFieldsDecodeAbsentAndPresentFalseStaysPresent) {
  OutputProfile profile;
  profile.setPaperSimulation(false);
  const OutputProfile back = DecodedWhole<OutputProfileMarshaller>(Encoded<OutputProfileMarshaller>(profile));
  // Presence is kept apart from the value, so a field set to false must not come back as unset.
  EXPECT_TRUE(back.hasPaperSimulation());
  EXPECT_FALSE(back.getPaperSimulation());
  EXPECT_FALSE(back.hasDeviceLink());
  EXPECT_EQ(back.getOrDefaultDeviceLink(ProfileDescription("p", "n", PROFILETYPE_CMYK)).getPath(), "p");
}

TEST(ValueBytes, ColorValidationScenarioBeginsWithThePresenceByteOfItsId) {
  ColorValidationScenario scenario;
  EXPECT_EQ(Encoded<ColorValidationScenarioMarshaller>(scenario).front(), 0x00);
  scenario.setId(5);
  const Bytes bytes = Encoded<ColorValidationScenarioMarshaller>(scenario);
  // Nine bytes cover the presence byte, the four of the id and the four-byte zero length of the
  // name, which has no presence byte of its own.
  EXPECT_EQ(Hex(bytes.data(), 9), "01 05 00 00 00 00 00 00 00");  // id, then the empty name
}

TEST(ValueBytes, CmykCurveSettingsWithAdvancedSettingsOnly) {
  CmykCurveSettings settings;
  settings.setAdvancedCurveSettings(AdvancedCurveSettings());
  CMYKCurves curves;
  curves.setC(Curve{9});
  settings.setCmykCurves(curves);
  // The curves are not optional, so their lists follow directly: count 1 and the value 9 for the
  // first, then three zero counts, 8 + 12 = 20 bytes. With 2 before the advanced settings, 12 for
  // them and 1 for the preset name, the whole is 35.
  EXPECT_EQ(Hex(Encoded<CmykCurveSettingsMarshaller>(settings)),
            "00 01 "                                      // simple absent, advanced present
            "00 00 00 00 00 00 00 00 00 00 00 00 "        // c, m, y, k: every field absent
            "01 00 00 00 09 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 "  // the four curves
            "00");                                        // preset name absent
}

TEST(ValueBytes, EnumerationFieldOutsideItsRangeIsKept) {
  const FilePath path(static_cast<FileType>(77), "x");
  const Bytes bytes = Encoded<FilePathMarshaller>(path);
  // 77 is 4D in hex. The number passes through both directions unchanged, so a value without an
  // enumerator is neither rejected nor replaced.
  EXPECT_EQ(Hex(bytes.data(), 4), "4D 00 00 00");
  EXPECT_EQ(DecodedWhole<FilePathMarshaller>(bytes).getType(), static_cast<FileType>(77));
}

TEST(ListBytes, CountThenElements) {
  EXPECT_EQ(Hex(Encoded<BarResultTypeListMarshaller>(BarResultTypeList{BARRESULTTYPE_SUCCESS, BARRESULTTYPE_FAILURE})),
            "02 00 00 00 00 00 00 00 04 00 00 00");
  EXPECT_EQ(Hex(Encoded<SpotcolorsRemoveResultListMarshaller>(
                SpotcolorsRemoveResultList{SPOTCOLORSREMOVERESULT_FAILURE_IN_USE_COLOR_MAPPING})),
            "01 00 00 00 02 00 00 00");
  EXPECT_EQ(Hex(Encoded<BarIdListMarshaller>(BarIdList{7, 8})), "02 00 00 00 07 00 00 00 08 00 00 00");
  // Booleans take one byte each, so three of them after the count make seven bytes, not sixteen.
  EXPECT_EQ(Hex(Encoded<BooleanListMarshaller>(BooleanList{true, false, true})), "03 00 00 00 01 00 01");
}

TEST(ListBytes, ListsOfListsNestWholeInnerLists) {
  Bytes texts;
  // Outer count 2, then an inner list with count 0, then one with count 1 and its text. The empty
  // inner list still writes its count.
  Append32(texts, 2);
  Append32(texts, 0);
  Append32(texts, 1);
  AppendText(texts, "t");
  const SettingValuesList values{SettingValues(), SettingValues{"t"}};
  EXPECT_EQ(Hex(Encoded<SettingValuesListMarshaller>(values)), Hex(texts));
  EXPECT_EQ(DecodedWhole<SettingValuesListMarshaller>(texts), values);

  const DeviceColorList colors{DeviceColor(), DeviceColor{5}};
  EXPECT_EQ(Hex(Encoded<DeviceColorListMarshaller>(colors)), "02 00 00 00 00 00 00 00 01 00 00 00 05 00 00 00");
}

}  // namespace
}  // namespace marshal_test
