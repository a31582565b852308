// The service side of tincta-bench: a colour service with just what the cases call, the raw
// ping-pong beside it, and control commands. Started by tincta-bench with SENDRA_RUNTIME_DIR set;
// writes "ready" on stdout once both sockets listen and ends when stdin closes.
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common.h"
#include "defaults.h"
#include "heap_count.h"

namespace velt::iface::tincta::bench {
namespace {

using Clock = std::chrono::steady_clock;

// The flag is fixed at construction, so calls from several threads read it without a lock.
class Spotcolor : public DefaultSpotcolor {
 public:
  explicit Spotcolor(bool changed) : changed_(changed) {}
  bool isChanged() override { return changed_; }

 private:
  const bool changed_;
};

// Serves the fixed small color, the fixed large list and a replaceable set of numbered objects.
// The first two are const and need no lock; the mutex guards only the numbered set, which control
// commands swap while clients look objects up.
class Spotcolors : public DefaultSpotcolors {
 public:
  // A copy, as a service hands out its data: the copy is measured on its own as list_copy.
  SpotColorDataList getSpotColorData(const std::string&) override { return list_; }

  bool get(const std::string& name, std::shared_ptr<ISpotcolor>& spotcolor) override {
    if (name == ::bench::kSmallSpotcolor) {
      spotcolor = small_;
      return true;
    }
    if (name.size() < 2 || name[0] != '#') return false;
    // "#12" gives index 12; the bounds check has to wait for the lock, as the set may be swapped
    // at any time.
    const std::size_t index = std::strtoul(name.c_str() + 1, nullptr, 10);
    std::lock_guard<std::mutex> lock(mutex_);
    if (index >= objects_.size()) return false;
    spotcolor = objects_[index];
    return true;
  }

  // The new set is built before the lock is taken, so lookups wait only for the swap. Afterwards
  // "made" holds the old set; being declared before the lock, it is destroyed after the unlock.
  void MakeObjects(int count) {
    std::vector<std::shared_ptr<ISpotcolor>> made;
    made.reserve(static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i) made.push_back(std::make_shared<Spotcolor>(i % 2 == 0));
    std::lock_guard<std::mutex> lock(mutex_);
    objects_.swap(made);
  }

  void DropObjects() {
    // Declared before the lock so that the service's references are released after the unlock.
    // Objects that clients still hold live on.
    std::vector<std::shared_ptr<ISpotcolor>> dropped;
    std::lock_guard<std::mutex> lock(mutex_);
    objects_.swap(dropped);
  }

 private:
  const std::shared_ptr<ISpotcolor> small_ = std::make_shared<Spotcolor>(true);
  const SpotColorDataList list_ = ::bench::MakeSpotColorList(::bench::kLargeCount);
  std::mutex mutex_;
  std::vector<std::shared_ptr<ISpotcolor>> objects_;
};

// Keeps a single listener: a later subscription replaces the earlier one, and unsubscribing a
// listener that is no longer the current one changes nothing.
class ColorDefaults : public DefaultColorDefaults {
 public:
  void subscribe(std::shared_ptr<IColorDefaultsListener> listener) override {
    std::lock_guard<std::mutex> lock(mutex_);
    listener_ = std::move(listener);
  }
  void unsubscribe(std::shared_ptr<IColorDefaultsListener> listener) override {
    std::lock_guard<std::mutex> lock(mutex_);
    if (listener_ == listener) listener_.reset();
  }

  // The total time of count round trips to the listener, in nanoseconds.
  long long CallBack(int count) {
    std::shared_ptr<IColorDefaultsListener> listener;
    {
      // Copied under the lock but called without it, so the listener stays alive for the whole run
      // and may itself subscribe or unsubscribe without a deadlock.
      std::lock_guard<std::mutex> lock(mutex_);
      listener = listener_;
    }
    // Without a subscriber the caller sees "-1" in place of a time.
    if (!listener) return -1;
    const Clock::time_point start = Clock::now();
    for (int i = 0; i < count; ++i) listener->notifyColorDefaultsChanged();
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start).count();
  }

 private:
  std::mutex mutex_;
  std::shared_ptr<IColorDefaultsListener> listener_;
};

// Both figures are read before the text is built, so the strings made here are not part of the
// answer.
std::string HeapText() {
  ::bench::HeapCount count = ::bench::ReadHeapCount();
  return std::to_string(count.allocations) + " " + std::to_string(count.liveBytes);
}

// Runs the commands that arrive as string keys. The mutex guards the callback thread and its
// result; the heap, object and nested commands return before it is taken, so a pending wait does
// not hold them up.
class Control : public DefaultConversionData {
 public:
  Control(std::shared_ptr<Spotcolors> spotcolors, std::shared_ptr<ColorDefaults> colorDefaults)
      : spotcolors_(std::move(spotcolors)), colorDefaults_(std::move(colorDefaults)) {}
  // Destroying a thread that is still joinable ends the program, and the thread uses this object.
  ~Control() override {
    if (callbacks_.joinable()) callbacks_.join();
  }

  std::string getIlsConversionData(const std::string& command) override {
    if (command == "heap start") {
      ::bench::StartHeapCount();
      return "";
    }
    if (command == "heap read") return HeapText();
    if (command == "heap stop") {
      ::bench::StopHeapCount();
      return HeapText();
    }
    // Has to come before the "objects " prefix, which this command matches too.
    if (command == "objects drop") {
      spotcolors_->DropObjects();
      return "";
    }
    if (command.rfind("objects ", 0) == 0) {
      // The number starts after the 8 characters of the prefix: "objects 100" makes 100.
      spotcolors_->MakeObjects(std::atoi(command.c_str() + 8));
      return "";
    }
    // Tested ahead of the shorter "callbacks " prefix, under which atoi would read "nested 5" as
    // 0. The callbacks run on the calling thread, so the reply waits for them.
    if (command.rfind("callbacks nested ", 0) == 0) {
      return std::to_string(colorDefaults_->CallBack(std::atoi(command.c_str() + 17)));
    }
    std::lock_guard<std::mutex> lock(mutex_);
    if (command == "callbacks wait") {
      // The join also makes the thread's plain write of the result visible here. A second wait
      // finds nothing to join and returns the same figure.
      if (callbacks_.joinable()) callbacks_.join();
      return std::to_string(callbackNanoseconds_);
    }
    if (command.rfind("callbacks ", 0) == 0) {
      // Assigning to a joinable thread would end the program, so an earlier run is finished first.
      if (callbacks_.joinable()) callbacks_.join();
      const int count = std::atoi(command.c_str() + 10);
      // The thread must not take mutex_, because the joins above wait for it while holding that
      // lock.
      callbacks_ =
          std::thread([this, count] { callbackNanoseconds_ = colorDefaults_->CallBack(count); });
      return "";
    }
    return "unknown command";
  }

 private:
  const std::shared_ptr<Spotcolors> spotcolors_;
  const std::shared_ptr<ColorDefaults> colorDefaults_;
  std::mutex mutex_;
  std::thread callbacks_;
  long long callbackNanoseconds_ = 0;
};

// Hands out the same three objects on each call, so that commands sent to the control object act
// on the very spotcolors and listener that clients use.
class Configuration : public DefaultConfiguration {
 public:
  std::shared_ptr<ISpotcolors> getSpotcolors() override { return spotcolors_; }
  std::shared_ptr<IColorDefaults> getColorDefaults() override { return colorDefaults_; }
  std::shared_ptr<IConversionData> getConversionData() override { return control_; }

 private:
  // Members are initialised in the order of declaration, and control_ takes the two above it.
  const std::shared_ptr<Spotcolors> spotcolors_ = std::make_shared<Spotcolors>();
  const std::shared_ptr<ColorDefaults> colorDefaults_ = std::make_shared<ColorDefaults>();
  const std::shared_ptr<Control> control_ = std::make_shared<Control>(spotcolors_, colorDefaults_);
};

class Server : public DefaultServer {
 public:
  // The arguments are ignored: whatever is opened, clients share one configuration and its state.
  std::shared_ptr<IConfiguration> openConfiguration(const std::string&, bool, bool) override {
    return configuration_;
  }
  static void Register(std::shared_ptr<Server> server) { RegisterServer(std::move(server)); }
  static void Unregister() { UnregisterServer(); }

 private:
  const std::shared_ptr<Configuration> configuration_ = std::make_shared<Configuration>();
};

// The raw peer's ways to answer, to show what the runtime's thread hand-offs cost on their own.
enum RawMode : std::uint32_t {
  kPlain = 0,    // the reading thread writes the reply
  kWake = 1,     // it also wakes an idle thread first, as a leader passes the reading on
  kHandOff = 2,  // it hands the request to another thread, which writes the reply
};

// One raw client: request size, reply size and mode first, then request for reply until it goes.
void ServeRaw(int fd) {
  // Sent as plain memory in the machine's byte order, which works because a Unix socket joins
  // processes on one host.
  std::uint32_t setup[3];
  if (!::bench::ReadAll(fd, setup, sizeof setup)) {
    ::close(fd);
    return;
  }
  std::vector<unsigned char> request(setup[0]);
  const std::vector<unsigned char> reply(setup[1], 0x5a);
  std::mutex mutex;
  std::condition_variable wake;
  long pending = 0;
  bool done = false;
  std::thread other;
  if (setup[2] == kWake) {
    // Captures the locals by reference, so this thread has to be joined before the function
    // returns.
    other = std::thread([&] {
      std::unique_lock<std::mutex> lock(mutex);
      while (!done) {
        wake.wait(lock, [&] { return pending > 0 || done; });
        // Several wakes may merge into one, since this thread has no work beyond waking up.
        pending = 0;
      }
    });
  } else if (setup[2] == kHandOff) {
    other = std::thread([&] {
      std::unique_lock<std::mutex> lock(mutex);
      for (;;) {
        wake.wait(lock, [&] { return pending > 0 || done; });
        // Leaves only when nothing is pending, so requests already handed over are still answered
        // after done is set.
        if (pending == 0) return;
        --pending;
        // Unlocked during the write so that the reader can hand over the next request meanwhile.
        lock.unlock();
        // Makes the reader's blocking read fail, which ends its loop; the descriptor itself stays
        // open until both threads are through.
        if (!::bench::WriteAll(fd, reply.data(), reply.size())) ::shutdown(fd, SHUT_RDWR);
        lock.lock();
      }
    });
  }
  while (::bench::ReadAll(fd, request.data(), request.size())) {
    if (setup[2] != kPlain) {
      std::lock_guard<std::mutex> lock(mutex);
      ++pending;
      wake.notify_one();
    }
    // In wake mode the notification comes before this write, so its cost falls inside the measured
    // round trip.
    if (setup[2] != kHandOff && !::bench::WriteAll(fd, reply.data(), reply.size())) break;
  }
  if (other.joinable()) {
    {
      std::lock_guard<std::mutex> lock(mutex);
      // Set under the lock, or the other thread could miss it between testing its condition and
      // going to sleep.
      done = true;
      wake.notify_one();
    }
    other.join();
  }
  ::close(fd);
}

bool StartRawListener() {
  const std::string path = ::bench::RuntimeDirectory() + "/" + ::bench::kRawSocketName;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The path needs room for its terminating zero: with the 108 bytes of Linux, 107 characters
  // still fit.
  if (path.size() >= sizeof address.sun_path) return false;
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  // A socket file left by an earlier run would make bind fail, hence the unlink before it.
  int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ::unlink(path.c_str());
  if (listener < 0 ||
      ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listener, 16) != 0) {
    std::perror("tincta-bench-service: raw socket");
    return false;
  }
  // The socket already listens at this point, so a client that connects before the first accept
  // waits in the queue.
  std::thread([listener] {
    for (;;) {
      int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      std::thread(ServeRaw, fd).detach();
    }
  }).detach();
  return true;
}

}  // namespace
}  // namespace velt::iface::tincta::bench

// Sets up the runtime server first and the raw listener second, reports ready, then sleeps until
// its parent closes stdin. SIGPIPE is ignored so that writing to a departed peer gives an error,
// which WriteAll reports as false, instead of killing the process. Exit code 2 means the directory
// is not set, 1 a failed raw listener or ready message.
int main() {
  namespace service = velt::iface::tincta::bench;
  ::signal(SIGPIPE, SIG_IGN);
  if (bench::RuntimeDirectory().empty()) {
    std::fprintf(stderr, "tincta-bench-service: SENDRA_RUNTIME_DIR is not set\n");
    return 2;
  }
  service::Server::Register(std::make_shared<service::Server>());
  if (!service::StartRawListener()) return 1;
  // Written straight to the descriptor, so no stdio buffer can hold the message back from the
  // waiting parent.
  if (!bench::WriteAll(1, "ready\n", 6)) return 1;
  char byte;
  // The bytes themselves are ignored; end of file or an error ends the loop.
  while (::read(0, &byte, 1) > 0) {
  }
  service::Server::Unregister();
  // Raw threads and a callback thread may still run: end without static destructors.
  std::fflush(nullptr);
  ::_exit(0);
}
