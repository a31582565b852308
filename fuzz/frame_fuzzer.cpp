// Raw bytes on a connection's socket, as a hostile peer would send them. An even first byte feeds
// the rest to a listening service's reader (after its greeting); an odd one plays a service to a
// client that connects through the library, so the rest reaches the client's reader, the
// greeting included. After each input the runtime must be back to its one accept thread.
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

#include <tovi/tovi.h>

#include "service_end.h"

namespace {

using namespace fuzzkit;

// Plays the service to one client at a time, on a thread of its own that lives as long as the
// process (a thread per input would cost the sanitizers' bookkeeping of every thread ever run).
class Peer {
 public:
  explicit Peer(int listener) : listener_(listener), thread_([this] { Run(); }) {
    thread_.detach();
  }
  void Start(const std::uint8_t* data, std::size_t size) {
    std::lock_guard<std::mutex> lock(mutex_);
    data_ = data;
    size_ = size;
    busy_ = true;
    cv_.notify_all();
  }
  void Finish() {
    std::unique_lock<std::mutex> lock(mutex_);
    cv_.wait(lock, [this] { return !busy_; });
  }

 private:
  void Run() {
    for (;;) {
      const std::uint8_t* data;
      std::size_t size;
      {
        std::unique_lock<std::mutex> lock(mutex_);
        cv_.wait(lock, [this] { return busy_; });
        data = data_;
        size = size_;
      }
      int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) std::abort();
      Exchange(fd, data, size);
      ::close(fd);
      std::lock_guard<std::mutex> lock(mutex_);
      busy_ = false;
      cv_.notify_all();
    }
  }

  const int listener_;
  std::mutex mutex_;
  std::condition_variable cv_;
  const std::uint8_t* data_ = nullptr;
  std::size_t size_ = 0;
  bool busy_ = false;
  std::thread thread_;
};

struct Ends {
  std::string dir;
  std::shared_ptr<ServiceConnector> service;
  std::string servicePath;
  Peer* peer = nullptr;     // where the library's clients connect: <dir>/TINCTA.sock
  std::size_t threads = 0;  // the runtime's threads between inputs
};

Ends& Setup() {
  static Ends* ends = [] {
    auto* made = new Ends;  // lives as long as the process: the runtime's threads use it
    made->dir = UseOwnRuntimeDir();
    made->service = std::make_shared<ServiceConnector>();
    made->service->Register(std::make_shared<Root>(), tincta::MakeInterfaceBrokers());
    made->servicePath = made->dir + "/" + kServiceComponent + ".sock";
    made->peer = new Peer(ListenAt(made->dir + "/TINCTA.sock"));
    made->threads = sendra::RuntimeThreadCount();
    return made;
  }();
  return *ends;
}

void FeedService(Ends& ends, const std::uint8_t* data, std::size_t size) {
  int fd = ConnectTo(ends.servicePath);
  if (ReadGreeting(fd)) Exchange(fd, data, size);
  ::close(fd);
}

void FeedClient(Ends& ends, const std::uint8_t* data, std::size_t size) {
  ends.peer->Start(data, size);
  if (auto root = tincta::IServer::Connect()) {
    auto configuration = root->openConfiguration("fuzz", false, false);
    if (configuration) configuration->getCMSets();
  }
  ends.peer->Finish();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  tovi::SetRecordSink([](const tovi::Record&) {});
  Setup();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  Ends& ends = Setup();
  if ((data[0] & 1) == 0) {
    FeedService(ends, data + 1, size - 1);
  } else {
    FeedClient(ends, data + 1, size - 1);
  }
  // Every connection of the input has ended and taken its threads with it.
  sendra::WaitForRuntimeThreads(ends.threads);
  return 0;
}
