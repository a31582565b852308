// A request to any stub: the first byte picks one of the 33 stubs, the rest is the request past
// its object id (module byte, method id, arguments). The stub's implementation records its calls,
// so that each answer can be checked against the request that caused it.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include <tovi/tovi.h>

#include "fake_handler.h"
#include "methodids.h"

namespace {

using namespace fuzzkit;

int ReleaseId(int which) {
  static const int ids[] = {
#define FUZZKIT_RELEASE(Name, service) tincta::kI##Name##_release,
      TINCTA_TESTKIT_INTERFACES(FUZZKIT_RELEASE)
#undef FUZZKIT_RELEASE
  };
  return ids[which];
}

void Check(bool good) {
  if (!good) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  tovi::SetRecordSink([](const tovi::Record&) {});
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  static const std::shared_ptr<tincta::InterfaceBrokers> brokers = tincta::MakeInterfaceBrokers();
  const int which = data[0] % kInterfaces;
  // The stub lives on the side that implements its interface.
  auto handler = std::make_shared<FakeHandler>(ImplementedByService(which), brokers);
  std::shared_ptr<CallRecord> record;
  auto stub = MakeRecordingStub(which, 7, handler, brokers, record);
  Check(stub && record);

  auto request = std::make_shared<sendra::ByteStream>(static_cast<unsigned int>(size - 1));
  request->Write(data + 1, static_cast<unsigned int>(size - 1));
  int methodId = -1;
  if (size >= 6) {
    std::uint32_t bits =
        static_cast<std::uint32_t>(data[2]) | static_cast<std::uint32_t>(data[3]) << 8 |
        static_cast<std::uint32_t>(data[4]) << 16 | static_cast<std::uint32_t>(data[5]) << 24;
    std::memcpy(&methodId, &bits, sizeof methodId);
  }

  std::shared_ptr<sendra::ByteStream> reply = stub->Receive(std::move(request), handler);
  if (reply) {
    // Allocated at exactly the size that was then encoded.
    Check(!reply->Failed() && reply->Size() == reply->Capacity());
    // The method named in the request ran once, or it was the release (or the bootstrap).
    const bool bookkeeping =
        methodId == ReleaseId(which) || (which == 0 && methodId == tincta::kBootstrapId);
    Check(record->calls == 1 ? record->last == methodId : record->calls == 0 && bookkeeping);
  } else {
    // Refused (unknown method, damaged request): the implementation never saw it.
    Check(record->calls == 0);
  }
  reply.reset();
  stub.reset();
  handler->Clear();
  return 0;
}
