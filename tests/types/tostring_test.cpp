/*
 * Checks ToString on primitives, enumerations, pointers, value classes and lists. Its text matches
 * what stream insertion gives with default settings, which is why doubles are rounded and bools
 * print as digits. Where a pointer is involved, the expected text comes from AddressText, as it
 * differs between platforms.
 */
#include <climits>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "support.h"

namespace types_test {
namespace {

using namespace tincta;

TEST(ToString, Primitives) {
  EXPECT_EQ(ToString(-5), "-5");
  // The cast comes before the multiplication, since INT_MAX * 1000 would overflow an int.
  EXPECT_EQ(ToString(static_cast<long long>(INT_MAX) * 1000 + 7), "2147483647007");
  EXPECT_EQ(ToString(true), "1");
  EXPECT_EQ(ToString(false), "0");
  EXPECT_EQ(ToString(0.1), "0.1");
  // The default precision is six significant digits; 1e8 would need nine, so it switches to
  // exponent form.
  EXPECT_EQ(ToString(1e8), "1e+08");
  EXPECT_EQ(ToString(1.0 / 3), "0.333333");
  EXPECT_EQ(ToString(3.0), "3");
  EXPECT_EQ(ToString(std::string()), "");
  EXPECT_EQ(ToString(std::string(" a  b ")), " a  b ");
}

TEST(ToString, Enumerations) {
  EXPECT_EQ(ToString(SHEETSIDE_BACK), "SHEETSIDE_BACK");
  EXPECT_EQ(ToString(static_cast<SheetSide>(7)), "unknown SheetSide");
  EXPECT_EQ(ToString(REMOVESCENARIORESULTCODE_REMOVAL_NOT_ALLOWED),
            "REMOVESCENARIORESULTCODE_REMOVAL_NOT_ALLOWED");
}

TEST(ToString, PointersPrintTheirAddress) {
  EXPECT_EQ(ToString(std::shared_ptr<IServer>()), AddressText(nullptr));
  EXPECT_EQ(ToString(std::shared_ptr<InterfaceBrokers>()), AddressText(nullptr));
  auto spot = std::make_shared<FakeSpotcolor>();
  std::shared_ptr<ISpotcolor> again = spot;
  // The address printed is that of the object pointed to, not of the shared_ptr, so separate
  // pointers to one object give the same text.
  EXPECT_EQ(ToString(std::shared_ptr<ISpotcolor>(spot)), ToString(again));
  EXPECT_EQ(ToString(again), AddressText(spot.get()));
  EXPECT_EQ(ToString(std::shared_ptr<IActionReply>()), AddressText(nullptr));
}

TEST(ToString, ValuesAndListsAsTheirInsertion) {
  SpotColorData spot;
  spot.setName("red");
  // The value's own toString is the reference here, so the two routes to its text cannot drift
  // apart.
  EXPECT_EQ(ToString(spot), spot.toString());
  EXPECT_EQ(ToString(ValidationTolerance(3, 1)),
            "ValidationTolerance; value=3; number_of_decimals=1");
  EXPECT_EQ(ToString(LabList{}), "[]");
  EXPECT_EQ(ToString(std::vector<Lab>{Lab()}), "[Lab; l=0; a=0; b=0]");
  EXPECT_EQ(ToString(SettingValuesList{{"x"}}), "[[x]]");
  EXPECT_EQ(ToString(SpotcolorsRemoveResultList{SPOTCOLORSREMOVERESULT_FAILURE}),
            "[SPOTCOLORSREMOVERESULT_FAILURE]");
  EXPECT_EQ(ToString(ColorValidationScenarioIds{1, 2}), "[1, 2]");
  EXPECT_EQ(ToString(ProfileList{nullptr}), "[" + AddressText(nullptr) + "]");
}

}  // namespace
}  // namespace types_test
