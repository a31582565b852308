// Stands in for the demo until the demo service and client exist: one message through the byte
// layer and back.
#include <cstdio>
#include <memory>
#include <string>

#include "tovi/tovi.h"
#include "velt/hofkit/sendra/byte_stream.h"
#include "velt/hofkit/sendra/marshallers.h"
#include "velt/iface/vendaro/vendaro.h"

// The exit status is the result: 0 after a complete round trip, 1 otherwise.
int main() {
  namespace sendra = velt::hofkit::sendra;
  namespace vendaro = velt::iface::vendaro;
  const std::string text = "colour service";
  const auto intent = vendaro::RENDERINGINTENT_RELATIVE_COLORIMETRIC;
  // The capacity is fixed here, so each value written below needs its SizeOf in the sum: 4 for the
  // int, 4 + 14 for the text, plus the intent.
  auto stream = std::make_shared<sendra::ByteStream>(
      sendra::IntMarshaller::SizeOf(7) + sendra::StringMarshaller::SizeOf(text) +
      vendaro::RenderingIntentMarshaller::SizeOf(intent));
  sendra::IntMarshaller::Encode(stream, 7, nullptr);
  sendra::StringMarshaller::Encode(stream, text, nullptr);
  vendaro::RenderingIntentMarshaller::Encode(stream, intent, nullptr);
  // The reads must follow the order of the writes.
  const int number = sendra::IntMarshaller::Decode(stream, nullptr);
  const std::string back = sendra::StringMarshaller::Decode(stream, nullptr);
  const auto intentBack = vendaro::RenderingIntentMarshaller::Decode(stream, nullptr);
  // Decode returns zeros on a failed stream instead of reporting it, so Failed is asked as well.
  if (stream->Failed() || number != 7 || back != text || intentBack != intent) {
    tovi_rekka_log(__FILE__, __LINE__, "main", "SMOKE",
                   tovi_rekka_fatal(1, 1, "round trip failed"));
    return 1;
  }
  std::printf("platform smoke: %u bytes round trip ok (\"%s\")\n", stream->Size(), back.c_str());
  return 0;
}
