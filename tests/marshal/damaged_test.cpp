// Messages that a peer may send but Encode never writes: presence bytes other than 0 and 1,
// negative and hostile counts, and messages cut short at any byte.
#include <climits>
#include <string>

#include <gtest/gtest.h>

#include "support.h"

namespace marshal_test {
namespace {

using namespace ::velt::iface::tincta;

TEST(DamagedInput, AnyNonZeroPresenceByteMeansPresent) {
  Bytes bytes{0x02};
  AppendText(bytes, "h");
  bytes.push_back(0xFF);
  Append32(bytes, 1);
  CapturedRecords records;
  const HalftoneSheetSide side = DecodedWhole<HalftoneSheetSideMarshaller>(bytes);
  ASSERT_TRUE(side.hasHalftone());
  EXPECT_EQ(side.getHalftone(), "h");
  ASSERT_TRUE(side.hasSheetSide());
  EXPECT_EQ(side.getSheetSide(), SHEETSIDE_BACK);
  EXPECT_TRUE(records.records().empty());
}

// A count of zero or below is an empty list of 4 bytes; what follows is read as usual.
template <class M>
void ExpectEmptyAfterCount(std::int32_t count) {
  Bytes bytes;
  Append32(bytes, count);
  Append32(bytes, 42);
  auto stream = StreamOf(bytes);
  EXPECT_TRUE(DecodeWith<M>(stream).empty()) << count;
  EXPECT_EQ(sendra::IntMarshaller::Decode(*stream), 42) << count;
  EXPECT_FALSE(stream->Failed()) << count;
}

TEST(DamagedInput, NegativeCountsDecodeEmptyLists) {
  for (const std::int32_t count : {-1, -5, INT_MIN}) {
    ExpectEmptyAfterCount<BarIdListMarshaller>(count);
    ExpectEmptyAfterCount<LabListMarshaller>(count);
    ExpectEmptyAfterCount<SettingValuesListMarshaller>(count);
  }
}

// A count far beyond the message costs only the bytes sent: the list keeps the elements that
// arrived whole, and the stream fails.
TEST(DamagedInput, HostileCountStopsAtTheEndOfTheMessage) {
  Bytes ints;
  Append32(ints, INT_MAX);
  Append32(ints, 7);
  Append32(ints, 8);
  ints.push_back(0x09);  // a stray byte, no whole int
  auto stream = StreamOf(ints);
  const BarIdList ids = BarIdListMarshaller::Decode(stream, nullptr, nullptr);
  EXPECT_TRUE(stream->Failed());
  EXPECT_EQ(ids, (BarIdList{7, 8}));
  EXPECT_LT(ids.capacity(), 64u);

  Bytes texts;
  Append32(texts, INT_MAX);
  AppendText(texts, "ab");
  stream = StreamOf(texts);
  const NameList names = NameListMarshaller::Decode(stream, nullptr, nullptr);
  EXPECT_TRUE(stream->Failed());
  EXPECT_EQ(names, NameList{"ab"});
  EXPECT_LT(names.capacity(), 64u);

  // An inner list with the hostile count: the outer list keeps its complete elements only.
  Bytes nested;
  Append32(nested, 3);
  Append32(nested, 1);
  AppendText(nested, "x");
  Append32(nested, INT_MAX);
  AppendText(nested, "y");
  stream = StreamOf(nested);
  const SettingValuesList lists = SettingValuesListMarshaller::Decode(stream, nullptr, nullptr);
  EXPECT_TRUE(stream->Failed());
  EXPECT_EQ(lists, SettingValuesList{SettingValues{"x"}});
}

// A message cut at every byte of one value with every field kind: Decode never reads past the
// end (the sanitizers watch), reports nothing and leaves the stream failed.
template <class T, class M>
void ExpectEveryCutFails() {
  const T full = Filled<T>(Optionals::kPresent);
  const Bytes bytes = Encoded<M>(full);
  ASSERT_GT(bytes.size(), 40u);
  CapturedRecords records;
  for (std::size_t cut = 0; cut < bytes.size(); ++cut) {
    auto stream = StreamOf(Bytes(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(cut)));
    const T back = DecodeWith<M>(stream);
    EXPECT_TRUE(stream->Failed()) << "cut at " << cut;
    EXPECT_NE(back, full) << "cut at " << cut;
  }
  EXPECT_TRUE(records.records().empty());
}

TEST(DamagedInput, TruncatedMessagesFailTheStream) {
  ExpectEveryCutFails<ColorValidationScenario, ColorValidationScenarioMarshaller>();
  ExpectEveryCutFails<SpotColorDataList, SpotColorDataListMarshaller>();
}

}  // namespace
}  // namespace marshal_test
