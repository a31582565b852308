#include <cstdio>
#include <memory>
#include <sstream>
#include <string>

#include "tovi/tovi.h"
#include "velt/hofkit/sendra/byte_stream.h"
#include "velt/hofkit/sendra/marshallers.h"
#include "velt/iface/tincta/tincta.h"
#include "velt/iface/vendaro/vendaro.h"

int main() {
  namespace sendra = velt::hofkit::sendra;
  namespace vendaro = velt::iface::vendaro;

  std::string seen;
  tovi::SetRecordSink([&seen](const tovi::Record& record) { seen = record.message; });
  tovi_rekka_log(__FILE__, __LINE__, "main", "CONSUMER", tovi_rekka_fatal(1, 2, "%s", "logged"));

  auto stream = std::make_shared<sendra::ByteStream>(8);
  sendra::IntMarshaller::Encode(stream, 5, nullptr);
  vendaro::BlackpointCompensationMarshaller::Encode(stream, vendaro::BLACKPOINTCOMPENSATION_ON,
                                                    nullptr);
  std::ostringstream text;
  text << sendra::IntMarshaller::Decode(stream, nullptr) << ' '
       << vendaro::BlackpointCompensationMarshaller::Decode(stream, nullptr);

  bool ok = seen == "logged" && text.str() == "5 BLACKPOINTCOMPENSATION_ON" && !stream->Failed();
  // A value built, copied and compared through the installed library.
  const velt::iface::tincta::AddBarResult value;
  const velt::iface::tincta::AddBarResult copy(value);
  ok = ok && copy.equals(value);
  std::printf("consumer: %s\n", ok ? "ok" : "FAILED");
  return ok ? 0 : 1;
}
