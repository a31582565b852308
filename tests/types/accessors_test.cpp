/*
 * Exercises the get, set, has, clear and getOrDefault methods of the value classes, mainly on
 * optional fields. Tests that care about reporting create a CapturedRecords first, so that records
 * land in its list while it is alive, and then count or inspect that list. A get on an absent
 * optional adds one fatal record and still returns a default, whereas has, getOrDefault, set and
 * clear add none. The remaining tests fix that values are copied in and out, how accessor names
 * derive from field names, and that setters do no range check.
 */
#include <cmath>
#include <limits>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "support.h"

namespace types_test {
namespace {

using namespace tincta;

TEST(Accessors, AbsentOptionalIsReportedOnEveryReadAndGivesTheDefault) {
  CapturedRecords captured;
  AddBarResult bar;
  EXPECT_FALSE(bar.hasBarId());
  EXPECT_EQ(bar.getOrDefaultBarId(7), 7);
  // Asking for presence or supplying a fallback is not a failed read, so nothing has been recorded
  // so far.
  EXPECT_TRUE(captured.records().empty());
  // Two identical reads must give two records: the first neither stores the default it returned
  // nor silences later reports.
  EXPECT_EQ(bar.getBarId(), 0);
  EXPECT_EQ(bar.getBarId(), 0);
  // This has to stop the test, because with an empty list the loop below would pass without
  // checking anything.
  ASSERT_EQ(captured.records().size(), 2u);
  for (const tovi::Record& r : captured.records()) {
    EXPECT_EQ(r.kind, "fatal");
    EXPECT_EQ(r.code, 11504);
    EXPECT_EQ(r.severity, 1);
    EXPECT_EQ(r.message, "Optional not assigned");
    EXPECT_EQ(r.function, "velt::iface::tincta::AddBarResult::getBarId");
    EXPECT_EQ(r.component, "TINCTA");
    EXPECT_EQ(r.sourceFile, "src/tinctastructimpl.cpp");
  }
  EXPECT_FALSE(bar.hasBarId());
}

TEST(Accessors, AbsentOptionalsOfEveryKindReadAsTheirDefaults) {
  CapturedRecords captured;
  // The absent fields are, in order, a value object, a string, an enumeration, a list, an
  // interface pointer and a bool. Each read adds one record, which is why index 0 belongs to
  // getColorBar, 3 to getControlPoints and 5 to getPaperSimulation.
  EXPECT_EQ(GetColorBarResult().getColorBar(), ColorBar());
  EXPECT_EQ(HalftoneSheetSide().getHalftone(), "");
  EXPECT_EQ(HalftoneSheetSide().getSheetSide(), SHEETSIDE_FRONT);
  EXPECT_TRUE(CurveControlInfo().getControlPoints().empty());
  EXPECT_EQ(ColorMapping().getSourceSpotcolor(), nullptr);
  EXPECT_FALSE(OutputProfile().getPaperSimulation());
  ASSERT_EQ(captured.records().size(), 6u);
  EXPECT_EQ(captured.records()[0].function, "velt::iface::tincta::GetColorBarResult::getColorBar");
  EXPECT_EQ(captured.records()[3].function,
            "velt::iface::tincta::CurveControlInfo::getControlPoints");
  EXPECT_EQ(captured.records()[5].function,
            "velt::iface::tincta::OutputProfile::getPaperSimulation");
}

TEST(Accessors, AnySetMakesPresentAndClearMakesAbsent) {
  CapturedRecords captured;
  AddBarResult bar;
  // Zero is also what an absent bar id reads as, so presence must be tracked apart from the value.
  // With 0 stored, the fallback 7 is not used.
  bar.setBarId(0);
  EXPECT_TRUE(bar.hasBarId());
  EXPECT_EQ(bar.getBarId(), 0);
  EXPECT_EQ(bar.getOrDefaultBarId(7), 0);
  bar.clearBarId();
  EXPECT_FALSE(bar.hasBarId());
  // Clearing a field that is already absent is allowed and changes nothing.
  bar.clearBarId();
  EXPECT_FALSE(bar.hasBarId());

  OutputProfile profile;
  profile.setPaperSimulation(false);
  EXPECT_FALSE(profile.getOrDefaultPaperSimulation(true));

  ExportColorBarResult exported;
  exported.setPath("");
  EXPECT_TRUE(exported.hasPath());
  EXPECT_TRUE(captured.records().empty());
}

TEST(Accessors, InterfacePointerFields) {
  CapturedRecords captured;
  ColorMapping mapping;
  // A null pointer counts as an assigned value, so the field is present and reading it gives null
  // without a record.
  mapping.setSourceSpotcolor(nullptr);
  EXPECT_TRUE(mapping.hasSourceSpotcolor());
  EXPECT_EQ(mapping.getSourceSpotcolor(), nullptr);

  auto spot = std::make_shared<FakeSpotcolor>();
  mapping.setSourceSpotcolor(spot);
  // One reference is held by spot and one by mapping.
  EXPECT_EQ(spot.use_count(), 2);
  EXPECT_EQ(mapping.getSourceSpotcolor().get(), spot.get());
  // Clearing must release the held reference, not just mark the field absent: the count falls from
  // 2 to 1.
  mapping.clearSourceSpotcolor();
  EXPECT_EQ(spot.use_count(), 1);
  EXPECT_EQ(mapping.getOrDefaultSourceSpotcolor(spot).get(), spot.get());

  mapping.setTargetSpotcolor(spot);
  // Overwriting with null also gives up the reference taken by the previous set.
  mapping.setTargetSpotcolor(nullptr);
  EXPECT_EQ(spot.use_count(), 1);
  EXPECT_TRUE(captured.records().empty());
}

TEST(Accessors, GettersAndSettersCopyAtTheBoundary) {
  SpotColorData spot;
  Lab got = spot.getLabColor();
  // The getter handed out a copy, so setting 10 here leaves the stored 0 alone.
  got.setL(10);
  EXPECT_EQ(spot.getLabColor().getL(), 0);

  Lab named(1, 2, 3);
  spot.setLabColor(named);
  named.setL(99);
  EXPECT_EQ(spot.getLabColor(), Lab(1, 2, 3));

  GetColorBarResult result;
  result.setColorBar(ColorBar(1, false, "first", "", {}, 0, 0));
  result.setColorBar(ColorBar(2, false, "second", "", {}, 0, 0));
  EXPECT_EQ(result.getColorBar().getName(), "second");

  GetColorBarResult absent;
  const ColorBar fallback(9, true, "fallback", "", {FilePath()}, 1, 1);
  ColorBar fromDefault = absent.getOrDefaultColorBar(fallback);
  EXPECT_EQ(fromDefault, fallback);
  fromDefault.setName("changed");
  EXPECT_EQ(fallback.getName(), "fallback");
}

TEST(Accessors, NamesFollowTheStoredFieldNames) {
  // Names are built from the field names by dropping underscores and raising the first letter of
  // each part, with other capitals kept: CM_set gives getCMSet and is_G7 gives getIsG7. A renamed
  // accessor breaks the build here.
  CMYKContext context;
  context.setCMSet("Default");
  EXPECT_EQ(context.getCMSet(), "Default");
  OutputProfile profile;
  profile.setIsG7(true);
  EXPECT_TRUE(profile.getIsG7());
  ProcedureConfigurationThresholds thresholds;
  EXPECT_FALSE(thresholds.hasG7GrayscaleComplianceTresholds());
  thresholds.setG7GrayscaleComplianceTresholds(G7GrayscaleComplianceTresholds());
  thresholds.clearG7GrayscaleComplianceTresholds();
  EXPECT_EQ(thresholds.getOrDefaultG7GrayscaleComplianceTresholds(G7GrayscaleComplianceTresholds()),
            G7GrayscaleComplianceTresholds());
  SpotColorData spot;
  spot.setLabColor(Lab());
  EXPECT_EQ(spot.getLabColor(), Lab());
  MeasurementAccuracyThresholds accuracy;
  accuracy.setAvgDeltaE00(1.5);
  EXPECT_EQ(accuracy.getAvgDeltaE00(), 1.5);
  G7GrayscaleComplianceTresholds g7;
  g7.setAvgDeltaLK(1);
  g7.setAvgDeltaChCmy(2);
  EXPECT_EQ(g7.getAvgDeltaLK() + g7.getAvgDeltaChCmy(), 3);
  CalibrationTarget target;
  target.setC(1);
  target.setUvFiltered(true);
  EXPECT_EQ(target.getC(), 1);
  ValidationTolerance tolerance;
  tolerance.setNumberOfDecimals(2);
  EXPECT_EQ(tolerance.getNumberOfDecimals(), 2);
  // The same field name in several classes, each with its own type.
  EXPECT_EQ(InformationBarField().getId(), INFORMATIONBARFIELDID_CONTROLLER_TYPE_AND_VERSION);
  EXPECT_EQ(ColorBar().getId(), 0);
  EXPECT_EQ(ColorValidationScenario().getOrDefaultId(4), 4);
}

TEST(Accessors, SettersStoreAnyValueUnchecked) {
  AddBarResult bar;
  // BarResultType has five enumerators, so 42 is far outside them, yet the setter keeps it and the
  // getter returns it.
  bar.setResultType(static_cast<BarResultType>(42));
  EXPECT_EQ(static_cast<int>(bar.getResultType()), 42);
  Lab lab;
  lab.setL(std::numeric_limits<double>::quiet_NaN());
  EXPECT_TRUE(std::isnan(lab.getL()));
}

}  // namespace
}  // namespace types_test
