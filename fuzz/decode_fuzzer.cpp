// Decode of any value class or list type: the first byte picks the type, the rest is its wire
// form. What decodes cleanly must encode back to exactly as many bytes as it took, at the size
// SizeOf says, and decode again to the same bytes.
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <vector>

#include <tovi/tovi.h>

#include "fake_handler.h"

namespace {

using namespace fuzzkit;
using Handler = std::shared_ptr<sendra::ConnectionHandler>;
using Brokers = std::shared_ptr<tincta::InterfaceBrokers>;

void Check(bool good) {
  if (!good) std::abort();
}

std::shared_ptr<sendra::ByteStream> StreamOf(const std::uint8_t* data, std::size_t size) {
  auto stream = std::make_shared<sendra::ByteStream>(static_cast<unsigned int>(size));
  stream->Write(data, static_cast<unsigned int>(size));
  return stream;
}

template <class M, class T>
std::vector<unsigned char> Encoded(const T& value, const Handler& handler, const Brokers& brokers) {
  const int size = M::SizeOf(value);
  Check(size >= 0);
  auto stream = std::make_shared<sendra::ByteStream>(static_cast<unsigned int>(size));
  M::Encode(stream, value, handler, brokers);
  Check(!stream->Failed() && stream->Size() == static_cast<unsigned int>(size));
  return std::vector<unsigned char>(stream->Data(), stream->Data() + stream->Size());
}

template <class M>
void RoundTrip(const std::uint8_t* data, std::size_t size, const Handler& handler,
               const Brokers& brokers) {
  auto stream = StreamOf(data, size);
  auto value = M::Decode(stream, handler, brokers);
  if (stream->Failed()) return;
  const std::size_t used = size - stream->Remaining();
  std::vector<unsigned char> first = Encoded<M>(value, handler, brokers);
  Check(first.size() == used);
  auto again = StreamOf(first.data(), first.size());
  auto second = M::Decode(again, handler, brokers);
  Check(!again->Failed() && again->Remaining() == 0);
  Check(Encoded<M>(second, handler, brokers) == first);
}

using RoundTripFunction = void (*)(const std::uint8_t*, std::size_t, const Handler&,
                                   const Brokers&);

const RoundTripFunction kTypes[] = {
#define FUZZKIT_TYPE(Name) &RoundTrip<tincta::Name##Marshaller>,
    TINCTA_TESTKIT_VALUES(FUZZKIT_TYPE) TINCTA_TESTKIT_LISTS(FUZZKIT_TYPE)
#undef FUZZKIT_TYPE
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  tovi::SetRecordSink([](const tovi::Record&) {});
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  static const Brokers brokers = tincta::MakeInterfaceBrokers();
  constexpr std::size_t kCount = sizeof kTypes / sizeof kTypes[0];
  // References in lists resolve on the client's side: to proxies.
  auto handler = std::make_shared<FakeHandler>(false, brokers);
  kTypes[data[0] % kCount](data + 1, size - 1, handler, brokers);
  handler->Clear();
  return 0;
}
