/*
 * Pins down the value semantics of the library's record types: defaults, deep copies, cheap moves,
 * and how a moved-from object behaves. Most cases build a value, copy or move it, change one side
 * through its setters and compare the other with a freshly built expectation. SampleSpot supplies
 * that expectation for the nested cases, so it has to give equal contents on each call. Allocation
 * counts and shared_ptr use counts check what equality can't show. Counters sit in their own
 * blocks, which keeps the allocations of the comparisons out of the measurement.
 */
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <gtest/gtest.h>

#include "alloc_counter.h"
#include "support.h"

namespace types_test {
namespace {

using namespace tincta;

TEST(ValueLifecycle, DefaultsOfANewRecord) {
  AddBarResult bar;
  EXPECT_EQ(bar.getResultType(), BARRESULTTYPE_SUCCESS);
  EXPECT_FALSE(bar.hasBarId());

  ColorValidationScenario scenario;
  EXPECT_EQ(static_cast<int>(scenario.getCmykRenderingIntent()), 0);
  EXPECT_EQ(static_cast<int>(scenario.getBlackPointCompensation()), 0);
  EXPECT_FALSE(scenario.hasId());
  EXPECT_EQ(scenario.getName(), "");
  EXPECT_TRUE(scenario.getColorValidationThresholds().empty());

  ColorMapping mapping;
  EXPECT_EQ(mapping.getTargetSpotcolor(), nullptr);
  EXPECT_FALSE(mapping.hasSourceSpotcolor());

  TrappingSettings trapping;
  EXPECT_EQ(trapping.getTrapWidth(), 0.0);
  EXPECT_FALSE(trapping.getImageMaskTrapping());
  EXPECT_EQ(trapping.getImageTrapPlacement(), IMAGETRAPPLACEMENT_CENTER);
}

// Writes to one of five Lab fields and checks that the other four still equal a default Lab, which
// would fail if the defaults were one shared mutable record.
TEST(ValueLifecycle, NestedDefaultsAreDistinctRecords) {
  PurePaperwhiteCmyk p;
  Lab c = p.getC();
  c.setL(5);
  p.setC(c);
  EXPECT_EQ(p.getC().getL(), 5);
  for (const Lab& other : {p.getPaperwhite(), p.getM(), p.getY(), p.getK()})
    EXPECT_EQ(other, Lab());
}

// Fills a string, a nested value and a list whose element holds another nested value, so copy
// tests reach each of these depths.
SpotColorData SampleSpot() {
  SpotColorData spot;
  spot.setName("red");
  spot.setLabColor(Lab(50, 60, 70));
  spot.setCmykList({CMYKContext("set", "ht", 100, CMYKType(1, 2, 3, 4))});
  return spot;
}

// Both kinds of copy, so every case runs through the copy constructor and copy assignment.
const std::function<SpotColorData(const SpotColorData&)> kSpotCopies[] = {
    [](const SpotColorData& s) { return SpotColorData(s); },
    [](const SpotColorData& s) {
      // The target already holds a full value with a different name, so assignment has to replace
      // existing contents rather than fill a blank object.
      SpotColorData target = SampleSpot();
      target.setName("old");
      target = s;
      return target;
    },
};

TEST(ValueLifecycle, CopiesAreIndependentAtEveryDepth) {
  for (const auto& copy : kSpotCopies) {
    SpotColorData source = SampleSpot();
    SpotColorData target = copy(source);
    EXPECT_EQ(target, source);

    // Nested values are changed on a local and written back through the setter. For the list that
    // means value, then element, then whole list.
    Lab lab = target.getLabColor();
    lab.setA(-1);
    target.setLabColor(lab);
    auto list = target.getCmykList();
    CMYKType value = list[0].getValue();
    value.setK(99);
    list[0].setValue(value);
    target.setCmykList(list);
    // Comparing with a new sample, not with a second copy, catches a change that leaked into the
    // source.
    EXPECT_EQ(source, SampleSpot());

    // The reverse direction: changing the source must not reach the copy.
    source.setName("changed");
    EXPECT_EQ(target.getName(), "red");
  }
}

TEST(ValueLifecycle, CopiesOfListElementsAndOptionalValuesAreIndependent) {
  ColorMappingGroup group(1, "g", "d", {ColorMapping(), ColorMapping()});
  ColorMappingGroup copy = group;
  auto mappings = copy.getColorMappings();
  // Only the second element changes, so the original's element 1 must keep the default id 0 while
  // the copy's becomes 7.
  mappings[1].setId(7);
  copy.setColorMappings(mappings);
  EXPECT_EQ(group.getColorMappings()[1].getId(), 0);

  GetColorBarResult result(BARRESULTTYPE_SUCCESS, ColorBar(3, false, "bar", "", {}, 10, 20));
  GetColorBarResult other;
  other = result;
  ColorBar bar = other.getColorBar();
  bar.setFilePaths({FilePath(FILETYPE_PNG, "/x.png")});
  other.setColorBar(bar);
  EXPECT_TRUE(result.getColorBar().getFilePaths().empty());
  EXPECT_EQ(other.getColorBar().getFilePaths().size(), 1u);
}

TEST(ValueLifecycle, CopiesShareInterfaceObjects) {
  auto target = std::make_shared<FakeSpotcolor>();
  auto source = std::make_shared<FakeSpotcolor>();
  ColorMapping mapping;
  mapping.setTargetSpotcolor(target);
  mapping.setSourceSpotcolor(source);
  // Baselines are taken after the setters, so they already include the references held by mapping.
  // The copy then adds exactly one to each, and leaving the block takes it away again.
  const long targetUses = target.use_count();
  const long sourceUses = source.use_count();
  {
    ColorMapping copy = mapping;
    EXPECT_EQ(copy.getTargetSpotcolor().get(), target.get());
    EXPECT_EQ(copy.getSourceSpotcolor().get(), source.get());
    EXPECT_EQ(target.use_count(), targetUses + 1);
    EXPECT_EQ(source.use_count(), sourceUses + 1);
  }
  EXPECT_EQ(target.use_count(), targetUses);
  EXPECT_EQ(source.use_count(), sourceUses);
}

// Presence has to be copied both ways: the set field stays set and the unset ones don't turn into
// present defaults.
TEST(ValueLifecycle, OptionalPresenceSurvivesCopies) {
  CmykCurveSettings settings;
  settings.setAdvancedCurveSettings(AdvancedCurveSettings());
  CmykCurveSettings copy = settings;
  EXPECT_FALSE(copy.hasSimpleCurveSettings());
  EXPECT_TRUE(copy.hasAdvancedCurveSettings());
  EXPECT_FALSE(copy.hasPresetName());
}

TEST(ValueLifecycle, SelfCopyAssignmentChangesAndAllocatesNothing) {
  SpotColorData spot = SampleSpot();
  // Assigning through a reference makes source and target the same object without a literal
  // self-assignment in the code.
  SpotColorData& alias = spot;
  {
    AllocationCounter counter;
    spot = alias;
    EXPECT_EQ(counter.Count(), 0u);
  }
  EXPECT_EQ(spot, SampleSpot());
}

TEST(ValueLifecycle, MoveHandsOverTheRecordWithoutAllocating) {
  SpotColorData source = SampleSpot();
  // The optional provides storage up front, so emplace runs just the move constructor inside the
  // counted block.
  std::optional<SpotColorData> target;
  {
    AllocationCounter counter;
    target.emplace(std::move(source));
    EXPECT_EQ(counter.Count(), 0u);
  }
  EXPECT_EQ(*target, SampleSpot());
  {
    AllocationCounter counter;  // a copy does allocate: the counter sees the library's allocations
    SpotColorData copy = *target;
    EXPECT_GE(counter.Count(),
              4u);  // the records of the value, two nested values and a list element
  }
  // The source holds no record any more: it reads as a default value.
  EXPECT_EQ(source, SpotColorData());

  SpotColorData assigned;
  {
    AllocationCounter counter;
    // The optional stays engaged after this; it merely holds a moved-from value.
    assigned = std::move(*target);
    EXPECT_EQ(counter.Count(), 0u);
  }
  EXPECT_EQ(assigned, SampleSpot());

  source = assigned;  // a moved-from value takes a record again
  EXPECT_EQ(source, SampleSpot());
  SpotColorData& alias = assigned;
  // Self-move has to keep the contents, unlike a move into another object, which leaves the source
  // reading as default.
  assigned = std::move(alias);
  EXPECT_EQ(assigned, SampleSpot());
}

TEST(ValueLifecycle, CopyingAValueWithoutRecordReleasesTheTargetsRecord) {
  auto spot = std::make_shared<FakeSpotcolor>();
  ColorMapping empty;
  // The move serves only to strip empty of its record; taken is not used afterwards.
  ColorMapping taken = std::move(empty);
  ColorMapping target;
  target.setTargetSpotcolor(spot);
  const long uses = spot.use_count();
  {
    AllocationCounter counter;
    target = empty;
    EXPECT_EQ(counter.Count(), 0u);
  }
  // The target's reference to spot must go at assignment, not when target is destroyed, hence one
  // use fewer while target is still alive.
  EXPECT_EQ(spot.use_count(), uses - 1);
  ColorMapping copy(empty);
  EXPECT_EQ(copy, ColorMapping());
}

// A moved-from value (no record) reads as the default value everywhere and becomes a normal
// value again at its first setter.
TEST(ValueLifecycle, AMovedFromValueActsOnADefaultRecord) {
  // Must be constructed before the reads below, since the later count of one covers all of them.
  CapturedRecords captured;
  AddBarResult source(BARRESULTTYPE_FAILURE, 12);
  AddBarResult keep = std::move(source);

  EXPECT_EQ(source.getResultType(), BARRESULTTYPE_SUCCESS);
  EXPECT_FALSE(source.hasBarId());
  // With no bar id present the fallback argument 3 comes back, whereas getBarId below yields 0.
  EXPECT_EQ(source.getOrDefaultBarId(3), 3);
  EXPECT_EQ(source.toString(), "AddBarResult; result_type=BARRESULTTYPE_SUCCESS; bar_id='none'");
  EXPECT_EQ(ToString(source), AddBarResult().toString());
  EXPECT_TRUE(source == AddBarResult());
  EXPECT_TRUE(source < keep);
  EXPECT_EQ(source.getBarId(), 0);
  EXPECT_EQ(captured.records().size(), 1u);

  source.setBarId(5);
  EXPECT_EQ(source.toString(), "AddBarResult; result_type=BARRESULTTYPE_SUCCESS; bar_id=5");

  AddBarResult taken = std::move(keep);
  // Here clearing is the first change made to a moved-from value, and it must leave an ordinary
  // default that later setters can build on.
  keep.clearBarId();
  EXPECT_EQ(keep, AddBarResult());
  keep.setResultType(BARRESULTTYPE_FAILURE);
  EXPECT_EQ(keep, AddBarResult(BARRESULTTYPE_FAILURE, std::nullopt));

  // A nested value read from a moved-from holder is a value of its own.
  SpotColorData spot = SampleSpot();
  SpotColorData spotTaken = std::move(spot);
  Lab lab = spot.getLabColor();
  lab.setL(1);
  EXPECT_EQ(spot.getLabColor(), Lab());
}

TEST(ValueLifecycle, AllFieldConstructorTakesOptionalStates) {
  // The same constructor parameter takes nullopt for absent and a plain 7 for present.
  EXPECT_FALSE(AddBarResult(BARRESULTTYPE_SUCCESS, std::nullopt).hasBarId());
  AddBarResult seven(BARRESULTTYPE_SUCCESS, 7);
  EXPECT_TRUE(seven.hasBarId());
  EXPECT_EQ(seven.getBarId(), 7);
  InputProfile single(ProfileDescription("a.icc", "A", PROFILETYPE_CMYK));
  EXPECT_EQ(single.getNormalInputProfile().getPath(), "a.icc");
  OptionalCMYKCurves curves(std::nullopt);
  EXPECT_FALSE(curves.hasCurves());
}

}  // namespace
}  // namespace types_test
