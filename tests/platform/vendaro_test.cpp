/*
 * Checks that the enum marshallers of velt::iface::vendaro write a value as four bytes, lowest
 * first, read it back unchanged, and mark the stream as failed when bytes are short. One template
 * does the encoding, the byte comparison and the decoding on a single stream, so an empty
 * remainder shows that the whole value was consumed. A separate test covers the output operators,
 * which print an enumerator's name or a fallback text.
 */
#include <gtest/gtest.h>

#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "velt/iface/vendaro/vendaro.h"

namespace sendra = velt::hofkit::sendra;
namespace vendaro = velt::iface::vendaro;

namespace {

template <typename Marshaller, typename Enum>
void ExpectFourBytesLittleEndian(Enum value) {
  SCOPED_TRACE(static_cast<int>(value));
  // ASSERT leaves only this helper, so after a fatal failure the caller's loop still goes on to
  // the next marshaller.
  ASSERT_EQ(Marshaller::SizeOf(value), 4);
  auto stream = std::make_shared<sendra::ByteStream>(4);
  Marshaller::Encode(stream, value, nullptr);
  ASSERT_FALSE(stream->Failed());
  // Shifting an unsigned copy keeps -1 well defined: it gives FF FF FF FF, while 0x01020304 gives
  // 04 03 02 01.
  const unsigned int bits = static_cast<unsigned int>(value);
  const std::vector<unsigned char> expected = {
      static_cast<unsigned char>(bits), static_cast<unsigned char>(bits >> 8),
      static_cast<unsigned char>(bits >> 16), static_cast<unsigned char>(bits >> 24)};
  EXPECT_EQ(std::vector<unsigned char>(stream->Data(), stream->Data() + 4), expected);
  // Decoding needs no rewind after Encode: reading starts at the first byte written.
  EXPECT_EQ(Marshaller::Decode(stream, nullptr), value);
  EXPECT_EQ(stream->Remaining(), 0u);
}

template <typename Enum>
std::string Text(Enum value) {
  std::ostringstream out;
  out << value;
  return out.str();
}

}  // namespace

// Values outside the enumerators travel unchanged: the receiver may know more of them.
TEST(VendaroMarshallers, FourBytesLittleEndianForEveryValue) {
  for (int v : {0, 1, 3, 0x01020304, -1}) {
    ExpectFourBytesLittleEndian<vendaro::RenderingIntentMarshaller>(
        static_cast<vendaro::RenderingIntent>(v));
    ExpectFourBytesLittleEndian<vendaro::BlackpointCompensationMarshaller>(
        static_cast<vendaro::BlackpointCompensation>(v));
    ExpectFourBytesLittleEndian<vendaro::ForceBlackOverprintMarshaller>(
        static_cast<vendaro::ForceBlackOverprint>(v));
    ExpectFourBytesLittleEndian<vendaro::ImageMoireReductionMarshaller>(
        static_cast<vendaro::ImageMoireReduction>(v));
    ExpectFourBytesLittleEndian<vendaro::OverruleEmbeddedProfileIntentMarshaller>(
        static_cast<vendaro::OverruleEmbeddedProfileIntent>(v));
  }
}

TEST(VendaroMarshallers, TruncatedDecodeFailsTheStream) {
  sendra::ByteStream stream(2);
  const unsigned char two[2] = {2, 0};
  stream.Write(two, 2);
  // Only two of the four bytes exist. The decoder still returns an ordinary enumerator, so a
  // caller learns of the failure from Failed() and not from the value.
  EXPECT_EQ(vendaro::RenderingIntentMarshaller::Decode(stream),
            vendaro::RENDERINGINTENT_PERCEPTUAL);
  EXPECT_TRUE(stream.Failed());
}

TEST(VendaroText, RenderingIntentAndBlackpointCompensation) {
  EXPECT_EQ(Text(vendaro::RENDERINGINTENT_PERCEPTUAL), "RENDERINGINTENT_PERCEPTUAL");
  EXPECT_EQ(Text(vendaro::RENDERINGINTENT_RELATIVE_COLORIMETRIC),
            "RENDERINGINTENT_RELATIVE_COLORIMETRIC");
  EXPECT_EQ(Text(vendaro::RENDERINGINTENT_SATURATION), "RENDERINGINTENT_SATURATION");
  EXPECT_EQ(Text(vendaro::RENDERINGINTENT_ABSOLUTE_COLORIMETRIC),
            "RENDERINGINTENT_ABSOLUTE_COLORIMETRIC");
  // Values on both sides of the named range, 4 and -1, must reach the fallback text.
  EXPECT_EQ(Text(static_cast<vendaro::RenderingIntent>(4)), "unknown RenderingIntent");
  EXPECT_EQ(Text(static_cast<vendaro::RenderingIntent>(-1)), "unknown RenderingIntent");

  EXPECT_EQ(Text(vendaro::BLACKPOINTCOMPENSATION_OFF), "BLACKPOINTCOMPENSATION_OFF");
  EXPECT_EQ(Text(vendaro::BLACKPOINTCOMPENSATION_ON), "BLACKPOINTCOMPENSATION_ON");
  EXPECT_EQ(Text(vendaro::BLACKPOINTCOMPENSATION_AUTOMATIC), "BLACKPOINTCOMPENSATION_AUTOMATIC");
  EXPECT_EQ(Text(static_cast<vendaro::BlackpointCompensation>(3)),
            "unknown BlackpointCompensation");
}
