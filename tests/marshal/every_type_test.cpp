// Every exchanged type without interface references, from the table generated out of the
// interface definition: SizeOf is the number of bytes Encode appends, and Decode gives back an
// equal value, with all optional fields present and with all absent.
#include <climits>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "marshal_types.h"
#include "support.h"

namespace marshal_test {
namespace {

using namespace ::velt::iface::tincta;

struct TypeCase {
  const char* name;
  void (*check)();
};
void PrintTo(const TypeCase& c, std::ostream* os) { *os << c.name; }

template <class T, class M>
void CheckRoundTrip(Optionals optionals) {
  SCOPED_TRACE(optionals == Optionals::kPresent ? "optionals present" : "optionals absent");
  const T value = Filled<T>(optionals);
  const Bytes bytes = Encoded<M>(value);
  EXPECT_EQ(DecodedWhole<M>(bytes), value);
  // One byte too little room fails the stream and leaves nothing behind its end.
  if (bytes.empty()) return;
  auto tight = std::make_shared<sendra::ByteStream>(static_cast<unsigned int>(bytes.size() - 1));
  EncodeWith<M>(tight, value);
  EXPECT_TRUE(tight->Failed());
  EXPECT_LE(tight->Size(), tight->Capacity());
}

template <class T, class M>
void CheckValue() {
  CheckRoundTrip<T, M>(Optionals::kPresent);
  CheckRoundTrip<T, M>(Optionals::kAbsent);
  // A default value, and a value that was moved from, are written alike.
  T filled = Filled<T>(Optionals::kPresent);
  const T taken = std::move(filled);
  EXPECT_NE(Encoded<M>(taken), Encoded<M>(T()));
  EXPECT_EQ(Encoded<M>(filled), Encoded<M>(T()));
  EXPECT_EQ(DecodedWhole<M>(Encoded<M>(T())), T());
}

template <class T, class M>
void CheckList() {
  CheckRoundTrip<T, M>(Optionals::kPresent);
  CheckRoundTrip<T, M>(Optionals::kAbsent);
  EXPECT_EQ(Hex(Encoded<M>(T())), "00 00 00 00");
  EXPECT_EQ(DecodedWhole<M>(Bytes{0, 0, 0, 0}), T());
}

// Every value of the underlying int passes unchanged, in 4 bytes, also outside the enumerators.
template <class E, class M>
void CheckEnum() {
  for (const int raw : {0, 1, 5, -1, INT_MIN, INT_MAX}) {
    const E value = static_cast<E>(raw);
    EXPECT_EQ(M::SizeOf(value), 4);
    Bytes expected;
    Append32(expected, raw);
    EXPECT_EQ(Hex(Encoded<M>(value)), Hex(expected));
    EXPECT_EQ(static_cast<int>(DecodedWhole<M>(expected)), raw);
  }
}

#define MARSHAL_VALUE_CASE(N) TypeCase{#N, &CheckValue<N, N##Marshaller>},
#define MARSHAL_LIST_CASE(N) TypeCase{#N, &CheckList<N, N##Marshaller>},
#define MARSHAL_ENUM_CASE(N) TypeCase{#N, &CheckEnum<N, N##Marshaller>},

class EveryValueClass : public ::testing::TestWithParam<TypeCase> {};
class EveryList : public ::testing::TestWithParam<TypeCase> {};
class EveryEnumeration : public ::testing::TestWithParam<TypeCase> {};

TEST_P(EveryValueClass, SizesEncodesAndDecodesWithOptionalsPresentAndAbsent) { GetParam().check(); }
TEST_P(EveryList, SizesEncodesAndDecodesWithOptionalsPresentAndAbsent) { GetParam().check(); }
TEST_P(EveryEnumeration, PassesEveryIntUnchangedInFourBytes) { GetParam().check(); }

std::string CaseName(const ::testing::TestParamInfo<TypeCase>& info) { return info.param.name; }

INSTANTIATE_TEST_SUITE_P(Marshal, EveryValueClass,
                         ::testing::ValuesIn(std::vector<TypeCase>{MARSHAL_VALUES(MARSHAL_VALUE_CASE)}),
                         CaseName);
INSTANTIATE_TEST_SUITE_P(Marshal, EveryList,
                         ::testing::ValuesIn(std::vector<TypeCase>{MARSHAL_LISTS(MARSHAL_LIST_CASE)}),
                         CaseName);
INSTANTIATE_TEST_SUITE_P(Marshal, EveryEnumeration,
                         ::testing::ValuesIn(std::vector<TypeCase>{MARSHAL_ENUMS(MARSHAL_ENUM_CASE)}),
                         CaseName);

}  // namespace
}  // namespace marshal_test
