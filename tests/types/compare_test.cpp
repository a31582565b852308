/*
 * Checks how the value classes are ordered: fields are compared in sequence, the first difference
 * decides, and an absent optional comes before a present one. Lists go element by element, strings
 * byte by byte and interface pointers by address. ExpectOrdered and ExpectEqual run the whole set
 * of operators on one pair, so a test case only has to supply two values. Several pairs have later
 * fields that point the other way, which shows that the earlier field won. Values holding NaN fit
 * neither helper and are checked one operator at a time.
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

// All six operators agree with a strict order where `before` orders first.
template <class T>
void ExpectOrdered(const T& before, const T& after) {
  EXPECT_TRUE(before < after);
  EXPECT_FALSE(after < before);
  EXPECT_TRUE(after > before);
  EXPECT_TRUE(before <= after);
  EXPECT_FALSE(before >= after);
  EXPECT_TRUE(before != after);
  EXPECT_FALSE(before == after);
  EXPECT_TRUE(before.lessThan(after));
  EXPECT_FALSE(before.equals(after));
}

template <class T>
void ExpectEqual(const T& a, const T& b) {
  EXPECT_TRUE(a == b);
  EXPECT_TRUE(a <= b);
  EXPECT_TRUE(a >= b);
  EXPECT_FALSE(a != b);
  EXPECT_FALSE(a < b);
  EXPECT_FALSE(a > b);
}

TEST(Comparison, FirstDifferingFieldDecides) {
  // The result type decides here, although the bar ids, 9 and 1, are the other way round.
  ExpectOrdered(AddBarResult(BARRESULTTYPE_SUCCESS, 9),
                AddBarResult(BARRESULTTYPE_FAILURE_NON_EXISTENT, 1));
  // Absence sorts below a present value even when that value is negative.
  ExpectOrdered(AddBarResult(BARRESULTTYPE_SUCCESS, std::nullopt),
                AddBarResult(BARRESULTTYPE_SUCCESS, -5));
  ExpectOrdered(AddBarResult(BARRESULTTYPE_SUCCESS, 1), AddBarResult(BARRESULTTYPE_SUCCESS, 2));
  ExpectEqual(AddBarResult(), AddBarResult());
  // Enumerations compare as signed numbers, so -1 comes before the default result type with value
  // 0.
  ExpectOrdered(AddBarResult(static_cast<BarResultType>(-1), 0), AddBarResult());
  // The smallest int and an empty string still sort after absent fields, since presence is
  // compared before the value.
  ExpectOrdered(ColorValidationScenario(), [] {
    ColorValidationScenario s;
    s.setId(std::numeric_limits<int>::min());
    s.setName("");
    return s;
  }());
  ColorValidationScenario a, b;
  a.setId(1);
  b.setId(1);
  a.setName("a");
  b.setName("b");
  ExpectOrdered(a, b);
  ExpectOrdered(TrappingPresetInfo("x", false), TrappingPresetInfo("x", true));
}

TEST(Comparison, Doubles) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const Lab withNan(nan, 0, 0);
  // An object holding NaN is unequal even to itself, so equality must not take a shortcut on
  // identical addresses.
  EXPECT_FALSE(withNan == withNan);
  EXPECT_TRUE(withNan != withNan);
  // Comparison stops at the NaN. If two NaNs were treated as a tie, the next fields of withNan and
  // Lab(nan, 5, 0), 0 and 5, would make the first one smaller.
  for (const Lab& other : {withNan, Lab(nan, 5, 0), Lab(0, 0, 0)}) {
    EXPECT_FALSE(withNan < other);
    EXPECT_FALSE(withNan > other);
  }
  // These two behave as the negations of > and <, so they hold for NaN even though == does not.
  EXPECT_TRUE(withNan <= Lab(nan, 1, 1));
  EXPECT_TRUE(withNan >= Lab(nan, -1, -1));
  ExpectEqual(Lab(-0.0, 1, 2), Lab(0.0, 1, 2));
  ExpectOrdered(Lab(-0.0, 1, 2), Lab(0.0, 1, 3));  // -0 == 0, so the next field decides
}

TEST(Comparison, StringsByUnsignedBytes) {
  // Where char is signed, byte 200 is a negative number. It must still sort after "~", which is
  // 126, so bytes are compared as unsigned.
  const std::string highByte(1, static_cast<char>(200));
  const std::string order[] = {"", "B", "a", "ab", "abc", "~", highByte};
  for (size_t i = 0; i + 1 < std::size(order); ++i) {
    SCOPED_TRACE(i);
    ExpectOrdered(SettingItem(order[i], ""), SettingItem(order[i + 1], ""));
  }
  ExpectEqual(SettingItem("k", "v"), SettingItem("k", "v"));
}

TEST(Comparison, ListsLexicographically) {
  auto curves = [](Curve c, Curve m) {
    return CMYKCurves(std::move(c), std::move(m), Curve{}, Curve{});
  };
  // A list comes before any longer list that starts with it: {1, 2} before {1, 2, 0}. The second
  // curves, {9} and {}, would reverse the result if they were reached.
  ExpectOrdered(curves({1, 2}, {9}), curves({1, 2, 0}, {}));
  ExpectOrdered(curves({1, 2}, {9}), curves({1, 3}, {}));
  ExpectOrdered(curves({}, {9}), curves({0}, {}));
  ExpectOrdered(curves({1, 2}, {1}), curves({1, 2}, {2}));
  ExpectEqual(curves({1, 2}, {3}), curves({1, 2}, {3}));

  ColorBar shortList(1, false, "", "", {FilePath(FILETYPE_PNG, "a")}, 0, 0);
  ColorBar longList(1, false, "", "", {FilePath(FILETYPE_PNG, "a"), FilePath()}, 0, 0);
  ExpectOrdered(shortList, longList);
  PossibleValues values(SettingKeys{}, {SettingValues{"a"}});
  ExpectOrdered(values, PossibleValues(SettingKeys{}, {SettingValues{"a", ""}}));
}

TEST(Comparison, OptionalListsAndValues) {
  CurveControlInfo absent, empty, one;
  empty.setControlPoints({});
  one.setControlPoints({CurveControlPoint(0, 0)});
  ExpectOrdered(absent, empty);
  ExpectOrdered(empty, one);
  GetColorBarResult noBar, bar;
  bar.setColorBar(ColorBar());
  ExpectOrdered(noBar, bar);
}

TEST(Comparison, InterfaceReferencesByAddress) {
  auto first = std::make_shared<FakeSpotcolor>();
  auto second = std::make_shared<FakeSpotcolor>();
  // The two allocations may lie in either order, so they are swapped if needed to make first the
  // lower address. std::less gives a total order on unrelated pointers, which the built-in < does
  // not promise.
  if (std::less<const void*>()(second.get(), first.get())) std::swap(first, second);
  ColorMapping a, b, c;
  a.setTargetSpotcolor(first);
  b.setTargetSpotcolor(second);
  c.setTargetSpotcolor(first);
  ExpectOrdered(a, b);
  ExpectEqual(a, c);
  ExpectOrdered(ColorMapping(), a);  // the empty pointer first
  ColorMapping withSource = a;
  withSource.setSourceSpotcolor(nullptr);
  ExpectOrdered(a, withSource);  // absent before present, even before an empty pointer
}

TEST(Comparison, NestedValuesDecideInFieldOrder) {
  SpotColorData left, right;
  left.setLabColor(Lab(1, 0, 0));
  right.setLabColor(Lab(1, 0, 1));
  ExpectOrdered(left, right);
  right.setIsChanged(false);
  // The name is compared before the Lab colour, so "b" now places left after right, although right
  // still has the larger last Lab component.
  left.setName("b");
  ExpectOrdered(right, left);
}

}  // namespace
}  // namespace types_test
