/*
 * Pins the exact bytes of the primitive marshallers and the failure rules of ByteStream. Expected
 * messages are literal byte lists, so an encoder and decoder that agree on a wrong form still
 * fail. Encoded covers the writing direction of a table row and StreamOf feeds the same bytes to
 * Decode. The failure tests push a stream past its capacity or its end and check that it stays
 * failed, yields zeros and does not allocate for a false length.
 */
#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "alloc_probe.h"
#include "velt/hofkit/sendra/byte_stream.h"
#include "velt/hofkit/sendra/marshallers.h"

namespace sendra = velt::hofkit::sendra;
using Bytes = std::vector<unsigned char>;

namespace {

// Size counts the bytes written and does not shrink as they are read, so this is the whole message
// at any time.
Bytes Written(const sendra::ByteStream& stream) {
  return Bytes(stream.Data(), stream.Data() + stream.Size());
}

// The capacity equals the message, so the first read beyond the last byte is already past the end.
std::shared_ptr<sendra::ByteStream> StreamOf(const Bytes& bytes) {
  auto stream = std::make_shared<sendra::ByteStream>(static_cast<unsigned int>(bytes.size()));
  stream->Write(bytes.data(), static_cast<unsigned int>(bytes.size()));
  return stream;
}

// Encodes through the shared_ptr form that generated code calls, into a stream of exactly SizeOf
// bytes, so that a SizeOf smaller than the form fails the stream.
template <typename Marshaller, typename T>
Bytes Encoded(const T& value) {
  auto stream = std::make_shared<sendra::ByteStream>(Marshaller::SizeOf(value));
  Marshaller::Encode(stream, value, nullptr);
  EXPECT_FALSE(stream->Failed());
  // Catches a SizeOf that is too large: 5 for an int would leave Size 4 against Capacity 5 without
  // failing the stream.
  EXPECT_EQ(stream->Size(), stream->Capacity());
  return Written(*stream);
}

}  // namespace

TEST(PrimitiveForms, Int) {
  // The row 0x12345678 shows the byte order, with 0x78 first. The negative rows fix two's
  // complement: INT_MIN has just its top bit set, which lands in the last byte.
  const struct {
    int value;
    Bytes bytes;
  } cases[] = {
      {0, {0, 0, 0, 0}},
      {1, {1, 0, 0, 0}},
      {-1, {0xFF, 0xFF, 0xFF, 0xFF}},
      {0x12345678, {0x78, 0x56, 0x34, 0x12}},
      {INT_MAX, {0xFF, 0xFF, 0xFF, 0x7F}},
      {INT_MIN, {0, 0, 0, 0x80}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(Encoded<sendra::IntMarshaller>(c.value), c.bytes);
    EXPECT_EQ(sendra::IntMarshaller::Decode(StreamOf(c.bytes), nullptr), c.value);
  }
}

TEST(PrimitiveForms, ByteAndBool) {
  EXPECT_EQ(Encoded<sendra::ByteMarshaller>(static_cast<unsigned char>(0xAB)), Bytes{0xAB});
  EXPECT_EQ(Encoded<sendra::BoolMarshaller>(true), Bytes{1});
  EXPECT_EQ(Encoded<sendra::BoolMarshaller>(false), Bytes{0});
  // Any non-zero byte reads as true.
  for (unsigned char byte : {0x01, 0x02, 0x7F, 0x80, 0xFF}) {
    EXPECT_TRUE(sendra::BoolMarshaller::Decode(StreamOf({byte}), nullptr)) << int(byte);
  }
  EXPECT_FALSE(sendra::BoolMarshaller::Decode(StreamOf({0}), nullptr));
}

TEST(PrimitiveForms, Double) {
  // IEEE 754 bits, lowest byte first. For example -2.5 is -1.25 * 2: sign and exponent 1024 give
  // 0xC00, the fraction 0.25 gives 4, so 0xC004000000000000 ends in 04 C0.
  const struct {
    double value;
    Bytes bytes;
  } cases[] = {
      {0.0, {0, 0, 0, 0, 0, 0, 0, 0}},
      {-0.0, {0, 0, 0, 0, 0, 0, 0, 0x80}},
      {1.0, {0, 0, 0, 0, 0, 0, 0xF0, 0x3F}},
      {-2.5, {0, 0, 0, 0, 0, 0, 0x04, 0xC0}},
      {0.1, {0x9A, 0x99, 0x99, 0x99, 0x99, 0x99, 0xB9, 0x3F}},
      {std::numeric_limits<double>::infinity(), {0, 0, 0, 0, 0, 0, 0xF0, 0x7F}},
      {std::numeric_limits<double>::denorm_min(), {1, 0, 0, 0, 0, 0, 0, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(Encoded<sendra::DoubleMarshaller>(c.value), c.bytes);
    double decoded = sendra::DoubleMarshaller::Decode(StreamOf(c.bytes), nullptr);
    // Compared bit by bit, because == holds -0.0 equal to 0.0 and would miss a lost sign.
    EXPECT_EQ(std::memcmp(&decoded, &c.value, sizeof decoded), 0);
  }
  // NaN is unequal even to itself, so it has no table row; the round trip must only give some NaN.
  double nan = sendra::DoubleMarshaller::Decode(
      StreamOf(Encoded<sendra::DoubleMarshaller>(std::nan(""))), nullptr);
  EXPECT_TRUE(std::isnan(nan));
}

TEST(PrimitiveForms, String) {
  using namespace std::string_literals;
  // The length counts bytes, not characters, and a zero byte does not end the text. The s suffix
  // keeps the literal's embedded zero, which a plain char pointer would cut to "a".
  const struct {
    std::string value;
    Bytes bytes;
  } cases[] = {
      {"", {0, 0, 0, 0}},
      {"abc", {3, 0, 0, 0, 'a', 'b', 'c'}},
      {"a\0b"s, {3, 0, 0, 0, 'a', 0, 'b'}},
      {"\xC3\xA9", {2, 0, 0, 0, 0xC3, 0xA9}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(Encoded<sendra::StringMarshaller>(c.value), c.bytes);
    auto stream = StreamOf(c.bytes);
    EXPECT_EQ(sendra::StringMarshaller::Decode(stream, nullptr), c.value);
    EXPECT_FALSE(stream->Failed());
  }
  // 1000 is 0x3E8, so the length needs its second byte, which the short rows leave at zero.
  const std::string longer(1000, 'x');
  EXPECT_EQ(sendra::StringMarshaller::SizeOf(longer), 1004);
  EXPECT_EQ(sendra::StringMarshaller::Decode(StreamOf(Encoded<sendra::StringMarshaller>(longer)),
                                             nullptr),
            longer);
}

// One message of every kind, written and read back in order through the ByteStream& forms.
TEST(PrimitiveForms, MixedMessageRoundTrip) {
  // The last two terms are the string: 4 for its length and 5 for "hello", 23 bytes in all.
  sendra::ByteStream stream(4 + 1 + 1 + 8 + 4 + 5);
  sendra::IntMarshaller::Encode(stream, -42);
  sendra::ByteMarshaller::Encode(stream, 7);
  sendra::BoolMarshaller::Encode(stream, true);
  sendra::DoubleMarshaller::Encode(stream, 3.25);
  sendra::StringMarshaller::Encode(stream, std::string("hello"));
  ASSERT_FALSE(stream.Failed());
  // Writing and reading keep separate positions: after the writes all 23 bytes are still unread.
  EXPECT_EQ(stream.Remaining(), stream.Capacity());
  EXPECT_EQ(sendra::IntMarshaller::Decode(stream), -42);
  EXPECT_EQ(sendra::ByteMarshaller::Decode(stream), 7);
  EXPECT_TRUE(sendra::BoolMarshaller::Decode(stream));
  EXPECT_EQ(sendra::DoubleMarshaller::Decode(stream), 3.25);
  EXPECT_EQ(sendra::StringMarshaller::Decode(stream), "hello");
  EXPECT_EQ(stream.Remaining(), 0u);
  EXPECT_FALSE(stream.Failed());
}

TEST(ByteStreamFailure, WritePastCapacityWritesNothingAndFails) {
  sendra::ByteStream stream(6);
  sendra::IntMarshaller::Encode(stream, 0x01020304);
  sendra::IntMarshaller::Encode(stream, 0x05060708);  // 2 bytes short
  EXPECT_TRUE(stream.Failed());
  // A write is all or nothing: the 2 bytes that had room are not filled with 08 07.
  EXPECT_EQ(Written(stream), (Bytes{4, 3, 2, 1}));
  // A failed stream takes nothing more, not even what would fit.
  sendra::ByteMarshaller::Encode(stream, 9);
  EXPECT_EQ(stream.Size(), 4u);
  EXPECT_EQ(stream.Extend(1), nullptr);
}

TEST(ByteStreamFailure, TruncatedReadYieldsZerosFromThenOn) {
  // The bytes left after the first read are all non-zero, so one leaking into a later value would
  // show.
  auto stream = StreamOf({0xFF, 0xFF, 0xFF, 0x11, 0x22});
  EXPECT_EQ(sendra::ByteMarshaller::Decode(*stream), 0xFF);
  EXPECT_EQ(sendra::DoubleMarshaller::Decode(*stream), 0.0);  // 8 asked, 4 left
  EXPECT_TRUE(stream->Failed());
  // The bytes left behind are not handed out after the failure either.
  EXPECT_EQ(sendra::IntMarshaller::Decode(*stream), 0);
  EXPECT_FALSE(sendra::BoolMarshaller::Decode(*stream));
  EXPECT_EQ(sendra::StringMarshaller::Decode(*stream), "");
}

TEST(ByteStreamFailure, LargeReadPastEndIsAllZeros) {
  auto stream = StreamOf({1, 2, 3});
  // The second request is larger while the first pointer is still in use. A shared zero buffer
  // that was reallocated to grow would leave the first one dangling.
  const unsigned char* first = stream->Read(100000);
  const unsigned char* second = stream->Read(300000);
  ASSERT_TRUE(stream->Failed());
  // Both pointers stay valid; a sanitizer build catches any byte outside them.
  EXPECT_EQ(Bytes(first, first + 100000), Bytes(100000, 0));
  EXPECT_EQ(Bytes(second, second + 300000), Bytes(300000, 0));
}

TEST(ByteStreamFailure, StringLengthBeyondMessage) {
  // In turn: a length of INT_MAX, one of INT_MIN, 4 with only 3 bytes left, and 3 bytes where the
  // length itself needs 4.
  const struct {
    const char* name;
    Bytes bytes;
  } cases[] = {
      {"length attack", {0xFF, 0xFF, 0xFF, 0x7F, 'a', 'b', 'c'}},
      {"negative length", {0x00, 0x00, 0x00, 0x80, 'a', 'b', 'c'}},
      {"one byte short", {4, 0, 0, 0, 'a', 'b', 'c'}},
      {"truncated length", {3, 0, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto stream = StreamOf(c.bytes);
    std::string decoded;
    std::size_t largest = 0;
    {
      // The block ends the probe before the assertions, so it measures Decode and not the test's
      // own reporting.
      alloc_probe::LargestAllocation probe;
      decoded = sendra::StringMarshaller::Decode(stream, nullptr);
      largest = probe.Bytes();
    }
    EXPECT_EQ(decoded, "");
    EXPECT_TRUE(stream->Failed());
    // Reserving the claimed length before comparing it with the message would request about 2 GiB
    // in the first row.
    EXPECT_LT(largest, 1024u);
  }
}

TEST(ByteStream, ExtendReservesBytesForTheCaller) {
  sendra::ByteStream stream(8);
  sendra::ByteMarshaller::Encode(stream, 1);
  // Extend counts the 4 bytes as written at once, so the caller must fill them before anything
  // reads that far.
  unsigned char* reserved = stream.Extend(4);
  ASSERT_NE(reserved, nullptr);
  const unsigned char payload[4] = {0x2A, 0, 0, 0};
  std::memcpy(reserved, payload, 4);
  EXPECT_EQ(stream.Size(), 5u);
  EXPECT_EQ(stream.Remaining(), 5u);
  EXPECT_EQ(sendra::ByteMarshaller::Decode(stream), 1);
  EXPECT_EQ(sendra::IntMarshaller::Decode(stream), 42);
  EXPECT_EQ(stream.Extend(4), nullptr);  // 3 left
  EXPECT_TRUE(stream.Failed());
  EXPECT_EQ(stream.Size(), 5u);

  // Asking for zero bytes succeeds even without capacity and gives a non-null pointer, so null
  // from Extend can be taken as failure.
  sendra::ByteStream empty(0);
  EXPECT_NE(empty.Read(0), nullptr);
  EXPECT_NE(empty.Extend(0), nullptr);
  EXPECT_FALSE(empty.Failed());
}
