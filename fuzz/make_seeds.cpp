// Writes the seed corpora of the three fuzz targets from real traffic of the library:
//   stub_request/  every method's request (and every release) as a proxy sends it
//   decode/        a sample of every value class and list type, encoded
//   frame/         both directions of a real client session with a service, as on the socket
//     tincta_fuzz_seeds OUT_DIR
#include <sys/stat.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <tovi/tovi.h>

#include "fake_handler.h"
#include "service_end.h"

namespace {

using namespace fuzzkit;
using Bytes = std::vector<unsigned char>;

// A seed is one selector byte followed by the data, the layout the decode and frame targets take
// apart again. mkdir creates only the last part of `dir`, so its parent must exist; that it fails
// on an existing directory does not matter. A file of the same name is replaced.
void WriteSeed(const std::string& dir, const std::string& name, unsigned char first,
               const unsigned char* data, std::size_t size) {
  ::mkdir(dir.c_str(), 0755);
  std::ofstream out(dir + "/" + name, std::ios::binary);
  out.put(static_cast<char>(first));
  out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
}

// Reads the four bytes at offset 5, lowest first: 02 01 00 00 gives 2 + 256 = 258. They follow a
// four-byte field and the module byte, so the request must hold at least 9 bytes. The casts keep
// the shift by 24 out of the sign bit of an int.
int MethodIdOf(const sendra::ByteStream& request) {
  const unsigned char* p = request.Data() + 5;
  return static_cast<int>(static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
                          static_cast<std::uint32_t>(p[2]) << 16 |
                          static_cast<std::uint32_t>(p[3]) << 24);
}

// A null proxy, or one that is not an I, makes no calls and so leaves no seeds.
template <class I>
void CallThrough(const std::shared_ptr<sendra::IProxy>& proxy) {
  if (auto target = std::dynamic_pointer_cast<I>(proxy)) tk::CallEveryMethod(*target);
}

int StubRequests(const std::string& out, const std::shared_ptr<tincta::InterfaceBrokers>& brokers) {
  int written = 0;
  // Row number of the interface, written as the first byte of each of its seeds. It must go up
  // once per row, in table order.
  int which = 0;
// The inner block destroys the proxy before `sent` is read, so that the release it sends is among
// the requests. The first four bytes of each request are cut off, so the seed data starts at the
// module byte. Requests with the same method id share a file name, and the later one stays.
#define FUZZKIT_SEEDS(Name, service)                                                          \
  {                                                                                           \
    /* The proxy lives on the side that does not implement the interface. */                  \
    auto handler = std::make_shared<FakeHandler>(!(service), brokers);                        \
    handler->keepSent = true;                                                                 \
    {                                                                                         \
      auto proxy = brokers->broker->make##Name##Proxy(7, handler, brokers);                   \
      CallThrough<tincta::I##Name>(proxy);                                                    \
    }                                                                                         \
    for (auto& request : handler->sent) {                                                     \
      WriteSeed(out + "/stub_request", #Name "-" + std::to_string(MethodIdOf(*request)),      \
                static_cast<unsigned char>(which), request->Data() + 4, request->Size() - 4); \
      ++written;                                                                              \
    }                                                                                         \
    handler->Clear();                                                                         \
    ++which;                                                                                  \
  }
  TINCTA_TESTKIT_INTERFACES(FUZZKIT_SEEDS)
#undef FUZZKIT_SEEDS
  // The bootstrap request, which no proxy sends: module 0, method 0.
  const unsigned char bootstrap[5] = {0, 0, 0, 0, 0};
  // One module byte and a four-byte method id, the same layout the other seeds have after their
  // first four bytes are cut.
  WriteSeed(out + "/stub_request", "Server-bootstrap", 0, bootstrap, sizeof bootstrap);
  return written + 1;
}

// Writes one filled value in its wire form. M must be the marshaller of T, since its SizeOf sets
// the size of the stream that Encode then writes into.
template <class M, class T>
void WriteSample(const std::string& dir, const char* name, int index,
                 const std::shared_ptr<tincta::InterfaceBrokers>& brokers) {
  T value;
  tk::Fill(value);
  // Not the server side, the same side on which the decode target reads the sample back.
  auto handler = std::make_shared<FakeHandler>(false, brokers);
  auto stream = std::make_shared<sendra::ByteStream>(static_cast<unsigned int>(M::SizeOf(value)));
  M::Encode(stream, value, handler, brokers);
  WriteSeed(dir, name, static_cast<unsigned char>(index), stream->Data(), stream->Size());
  // Encoding a value with references may have left stubs in the handler's tables, and those would
  // keep it alive.
  handler->Clear();
}

// The index has to follow the order of kTypes in the decode target, values first and then lists,
// because that target picks the type by the first byte. The number goes into a single byte, so it
// can tell at most 256 types apart.
int Samples(const std::string& out, const std::shared_ptr<tincta::InterfaceBrokers>& brokers) {
  int index = 0;
#define FUZZKIT_SAMPLE(Name) \
  WriteSample<tincta::Name##Marshaller, tincta::Name>(out + "/decode", #Name, index++, brokers);
  TINCTA_TESTKIT_VALUES(FUZZKIT_SAMPLE)
  TINCTA_TESTKIT_LISTS(FUZZKIT_SAMPLE)
#undef FUZZKIT_SAMPLE
  return index;
}

// A session of a client of the library with the service end, through a relay that keeps what
// each side sent.
int Sessions(const std::string& out, const std::string& dir) {
  // Listening starts before the client connects, so a connection made before the relay reaches
  // accept4 waits in the queue.
  int listener = ListenAt(dir + "/TINCTA.sock");
  Bytes fromClient;
  Bytes fromService;
  // Takes exactly one connection and fills the two buffers by reference, so they may be read only
  // after the join.
  std::thread relay([&] {
    int client = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    int service = ConnectTo(dir + "/" + kServiceComponent + ".sock");
    // Each direction ends on its own: one side may have finished sending while the other still has
    // data under way.
    bool clientOpen = true;
    bool serviceOpen = true;
    while (clientOpen || serviceOpen) {
      // A finished side asks for no events, but poll can still report a hangup on it, which is why
      // the flags are tested again below.
      pollfd ready[2] = {{client, static_cast<short>(clientOpen ? POLLIN : 0), 0},
                         {service, static_cast<short>(serviceOpen ? POLLIN : 0), 0}};
      if (::poll(ready, 2, -1) < 0) break;
      unsigned char chunk[65536];
      // Any event leads to a read, not only POLLIN: after a hangup or an error, read returns 0 or
      // -1 and the branch below closes this direction.
      if (clientOpen && ready[0].revents != 0) {
        ssize_t got = ::read(client, chunk, sizeof chunk);
        if (got > 0) {
          fromClient.insert(fromClient.end(), chunk, chunk + got);
          ::send(service, chunk, static_cast<std::size_t>(got), MSG_NOSIGNAL);
        } else {
          // The end of the client's data is passed on as a half close, so the service sees it
          // while its remaining bytes still flow back.
          clientOpen = false;
          ::shutdown(service, SHUT_WR);
        }
      }
      if (serviceOpen && ready[1].revents != 0) {
        ssize_t got = ::read(service, chunk, sizeof chunk);
        if (got > 0) {
          fromService.insert(fromService.end(), chunk, chunk + got);
          ::send(client, chunk, static_cast<std::size_t>(got), MSG_NOSIGNAL);
        } else {
          serviceOpen = false;
          ::shutdown(client, SHUT_WR);
        }
      }
    }
    ::close(client);
    ::close(service);
  });
  {
    // The client's objects live in this block only. They must be gone before the join below, since
    // the relay runs until both directions have ended.
    auto root = tincta::IServer::Connect();
    auto configuration = root ? root->openConfiguration("seed", false, false) : nullptr;
    if (configuration) {
      auto cmSets = configuration->getCMSets();
      // The calls are chosen for different kinds of arguments: none, strings, a listener object, a
      // null library reference and filled or empty value classes.
      cmSets->getNames();
      cmSets->contains("office");
      cmSets->subscribeListener(std::make_shared<tk::DefaultCMSetsListener>());
      auto spotcolors = configuration->getSpotcolors();
      std::shared_ptr<tincta::ISpotcolorLibrary> library;
      spotcolors->addLibrary("library", library);
      tincta::Lab lab;
      tk::Fill(lab);
      spotcolors->add("red", lab);
      auto presets = configuration->getCurvePresets();
      tincta::CmykCurveSettings settings;
      presets->get("preset", settings);
      configuration->getConversionData()->setIlsConversionData(
          "name", "data", std::make_shared<tk::DefaultConversionDataListener>());
    }
  }
  // After this the buffers are complete and no other thread touches them.
  relay.join();
  ::close(listener);
  // The service's reader starts after its greeting, which the client's stream does not carry.
  WriteSeed(out + "/frame", "service-session", 0, fromClient.data(), fromClient.size());
  // The first byte is the side the frame target plays: even (0) feeds the client's bytes to a
  // service, odd (1) feeds the service's bytes to a client, greeting included.
  WriteSeed(out + "/frame", "client-session", 1, fromService.data(), fromService.size());
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s OUT_DIR\n", argv[0]);
    return 2;
  }
  tovi::SetRecordSink([](const tovi::Record&) {});
  const std::string out = argv[1];
  ::mkdir(out.c_str(), 0755);
  auto brokers = tincta::MakeInterfaceBrokers();
  int requests = StubRequests(out, brokers);
  int samples = Samples(out, brokers);
  // Has to come before Register and Sessions, because it sets the directory in which the runtime
  // and the relay meet. The two steps above need no sockets.
  const std::string dir = UseOwnRuntimeDir();
  auto service = std::make_shared<ServiceConnector>();
  service->Register(std::make_shared<Root>(), brokers);
  int sessions = Sessions(out, dir);
  service->Unregister();
  // Zero, where the frame target waits for a higher number: here the service has been
  // unregistered, so its accept thread must end too.
  sendra::WaitForRuntimeThreads(0);
  std::printf("seeds: %d requests, %d values, %d sessions in %s\n", requests, samples, sessions,
              out.c_str());
  return 0;
}
