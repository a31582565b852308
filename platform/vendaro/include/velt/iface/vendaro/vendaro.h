#ifndef VELT_IFACE_VENDARO_VENDARO_H
#define VELT_IFACE_VENDARO_VENDARO_H

#include "tovi/require_cxx17.h"

#include <memory>
#include <ostream>

#include "velt/hofkit/sendra/byte_stream.h"
#include "velt/hofkit/sendra/marshallers.h"

namespace velt {
namespace hofkit {
namespace sendra {
class ConnectionHandler;
}
}  // namespace hofkit

namespace iface {
namespace vendaro {

// Rendering options of the colour system; values travel as 4-byte little-endian ints.

enum RenderingIntent : int {
  RENDERINGINTENT_PERCEPTUAL = 0,
  RENDERINGINTENT_RELATIVE_COLORIMETRIC = 1,
  RENDERINGINTENT_SATURATION = 2,
  RENDERINGINTENT_ABSOLUTE_COLORIMETRIC = 3,
};

enum BlackpointCompensation : int {
  BLACKPOINTCOMPENSATION_OFF = 0,
  BLACKPOINTCOMPENSATION_ON = 1,
  BLACKPOINTCOMPENSATION_AUTOMATIC = 2,
};

enum ForceBlackOverprint : int {
  FORCEBLACKOVERPRINT_OFF = 0,
  FORCEBLACKOVERPRINT_TEXT = 1,
  FORCEBLACKOVERPRINT_TEXT_AND_GRAPHICS = 2,
};

enum ImageMoireReduction : int {
  IMAGEMOIREREDUCTION_OFF = 0,
  IMAGEMOIREREDUCTION_LOW = 1,
  IMAGEMOIREREDUCTION_MEDIUM = 2,
  IMAGEMOIREREDUCTION_HIGH = 3,
};

enum OverruleEmbeddedProfileIntent : int {
  OVERRULEEMBEDDEDPROFILEINTENT_NONE = 0,
  OVERRULEEMBEDDEDPROFILEINTENT_PROFILE = 1,
  OVERRULEEMBEDDEDPROFILEINTENT_INTENT = 2,
  OVERRULEEMBEDDEDPROFILEINTENT_PROFILE_AND_INTENT = 3,
};

namespace detail {

// Values are carried as they are, also outside the enumerators: a newer peer may know more.
template <typename Enum>
class EnumMarshaller {
 public:
  static void Encode(hofkit::sendra::ByteStream& stream, Enum value) {
    hofkit::sendra::IntMarshaller::Encode(stream, static_cast<int>(value));
  }
  static Enum Decode(hofkit::sendra::ByteStream& stream) {
    // The fixed underlying type int keeps this cast defined for every int: a received 7 stays 7
    // and is encoded as 7 again.
    return static_cast<Enum>(hofkit::sendra::IntMarshaller::Decode(stream));
  }
  static int SizeOf(Enum) { return 4; }

  static void Encode(std::shared_ptr<hofkit::sendra::ByteStream> stream, Enum value,
                     std::shared_ptr<hofkit::sendra::ConnectionHandler>) {
    if (stream) Encode(*stream, value);
  }
  static Enum Decode(std::shared_ptr<hofkit::sendra::ByteStream> stream,
                     std::shared_ptr<hofkit::sendra::ConnectionHandler>) {
    // Without a stream the result is 0, a listed enumerator in all five enumerations, so the
    // caller cannot tell it from a decoded 0.
    return stream ? Decode(*stream) : static_cast<Enum>(0);
  }
};

}  // namespace detail

class RenderingIntentMarshaller : public detail::EnumMarshaller<RenderingIntent> {};
class BlackpointCompensationMarshaller : public detail::EnumMarshaller<BlackpointCompensation> {};
class ForceBlackOverprintMarshaller : public detail::EnumMarshaller<ForceBlackOverprint> {};
class ImageMoireReductionMarshaller : public detail::EnumMarshaller<ImageMoireReduction> {};
class OverruleEmbeddedProfileIntentMarshaller
    : public detail::EnumMarshaller<OverruleEmbeddedProfileIntent> {};

// The enumerator's name, or "unknown " and the enumeration's name for any other value.
std::ostream& operator<<(std::ostream& stream, const RenderingIntent& value);
// An unscoped enumeration without such an overload converts to int and prints as a number, so
// FORCEBLACKOVERPRINT_TEXT would appear as 1.
std::ostream& operator<<(std::ostream& stream, const BlackpointCompensation& value);

}  // namespace vendaro
}  // namespace iface
}  // namespace velt

#endif
