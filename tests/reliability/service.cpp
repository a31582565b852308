// The service of the reliability tests: a few objects with real behaviour, counted while they
// live, behind the library. The driver reads its events on stdout and asks for its counters
// through IConversionData::getIlsConversionData (see Query below); it stops when stdin closes.
#include <dirent.h>
#include <malloc.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <velt/hofkit/sendra/iproxy.h>
#include <velt/hofkit/sendra/runtime.h>

#include "testkit.h"

namespace {

using namespace velt::iface::tincta;
namespace tk = velt::iface::tincta::testkit;
namespace sendra = velt::hofkit::sendra;

// Every wait of a query ends by this, so that a fault shows as a wrong figure, not a hang.
constexpr auto kWaitLimit = std::chrono::seconds(60);
// A hold ends by itself sooner: the driver releases it as soon as it has seen what it looks for.
constexpr auto kHoldLimit = std::chrono::seconds(20);

void Emit(const std::string& line) {
  static std::mutex mutex;
  std::lock_guard<std::mutex> lock(mutex);
  std::fputs((line + "\n").c_str(), stdout);
  std::fflush(stdout);
}

// Named counters that queries can wait for.
class Stats {
 public:
  void Add(const std::string& name, long delta) {
    std::lock_guard<std::mutex> lock(mutex_);
    counters_[name] += delta;
    cv_.notify_all();
  }
  long Get(const std::string& name) {
    std::lock_guard<std::mutex> lock(mutex_);
    return counters_[name];
  }
  // Until the counter holds value (or the limit passes); its value then.
  long WaitFor(const std::string& name, long value, std::chrono::seconds limit = kWaitLimit) {
    std::unique_lock<std::mutex> lock(mutex_);
    cv_.wait_for(lock, limit, [&] { return counters_[name] == value; });
    return counters_[name];
  }
  // Blocks until the process ends; counted while it waits.
  void Block() {
    std::unique_lock<std::mutex> lock(mutex_);
    long now = ++counters_["blocked"];
    cv_.notify_all();
    Emit("blocked " + std::to_string(now));
    cv_.wait(lock, [] { return false; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::map<std::string, long> counters_;
};

Stats& Counters() {
  static Stats* stats = new Stats;  // never destroyed: runtime threads may outlive main
  return *stats;
}

// Every object the service hands out is counted while it lives.
struct Tracked {
  Tracked() { Counters().Add("live", 1); }
  ~Tracked() { Counters().Add("live", -1); }
  Tracked(const Tracked&) = delete;
  Tracked& operator=(const Tracked&) = delete;
};

// The runtime's threads, waited for on a helper thread so that the query can give up.
long WaitForThreads(long atMost) {
  struct Wait {
    std::mutex mutex;
    std::condition_variable cv;
    bool done = false;
  };
  auto wait = std::make_shared<Wait>();
  std::thread helper([=] {
    sendra::WaitForRuntimeThreads(static_cast<std::size_t>(atMost));
    std::lock_guard<std::mutex> lock(wait->mutex);
    wait->done = true;
    wait->cv.notify_all();
  });
  bool done;
  {
    std::unique_lock<std::mutex> lock(wait->mutex);
    done = wait->cv.wait_for(lock, kWaitLimit, [&] { return wait->done; });
  }
  // Joined when it finished, so that it is gone from the process before the answer goes.
  if (done) {
    helper.join();
  } else {
    helper.detach();
  }
  return static_cast<long>(sendra::RuntimeThreadCount());
}

class CMSet : public tk::DefaultCMSet, Tracked {
 public:
  explicit CMSet(std::string description) : description_(std::move(description)) {}
  std::string getDescription() override { return description_; }

 private:
  std::string description_;
};

// A client numbers the names it adds through one CMSets 0, 1, 2 ... after a '#', so that a
// repeated number is a duplicated call and a skipped one a lost call, without keeping the names.
class CMSets : public tk::DefaultCMSets, Tracked {
 public:
  bool add(const std::string& name, const NameList&) override {
    Counters().Add("adds", 1);
    std::size_t mark = name.rfind('#');
    if (mark == std::string::npos) return true;
    long number = std::atol(name.c_str() + mark + 1);
    std::lock_guard<std::mutex> lock(mutex_);
    if (number < next_) {
      Counters().Add("dups", 1);
      return false;
    }
    if (number > next_) Counters().Add("lost", number - next_);
    next_ = number + 1;
    return true;
  }
  NameList find(const std::string& pattern) override { return NameList{pattern, pattern + "!"}; }
  std::shared_ptr<ICMSet> get(const std::string& name) override {
    return std::make_shared<CMSet>(name);
  }
  bool contains(const std::string& name) override { return !name.empty(); }
  // The listener of the set hears of a rename inside the call, with both names, as large as
  // the caller made them.
  void subscribeListener(std::shared_ptr<ICMSetsListener> listener) override {
    std::lock_guard<std::mutex> lock(mutex_);
    listener_ = std::move(listener);
  }
  void unsubscribeListener(std::shared_ptr<ICMSetsListener>) override {
    std::shared_ptr<ICMSetsListener> gone;
    std::lock_guard<std::mutex> lock(mutex_);
    gone.swap(listener_);
  }
  // "pump <rounds> <size>": a thread of the service's own tells the listener rounds times of a
  // rename of a name of size bytes (the new name says "<round> <size> 0 1": the name's size, no
  // reply for the listener to ask for, one level), while the caller goes on; "pumped" waits
  // until it is done.
  bool copy(const std::string& name, const std::string&) override {
    std::istringstream words(name);
    std::string verb;
    words >> verb;
    std::lock_guard<std::mutex> lock(pumpMutex_);
    if (verb == "pumped") {
      if (pump_.joinable()) pump_.join();
      return true;
    }
    long rounds = 0;
    std::size_t size = 0;
    if (verb != "pump" || !(words >> rounds >> size) || pump_.joinable()) return false;
    pump_ = std::thread([this, rounds, size] {
      for (long round = 0; round < rounds; ++round) {
        std::shared_ptr<ICMSetsListener> listener;
        {
          std::lock_guard<std::mutex> lock(mutex_);
          listener = listener_;
        }
        if (!listener) return;
        listener->notifyCMSetRenamed(std::string(size, static_cast<char>('a' + round % 26)),
                                     std::to_string(round) + " " + std::to_string(size) + " 0 1");
      }
    });
    return true;
  }
  ~CMSets() override {
    std::lock_guard<std::mutex> lock(pumpMutex_);
    if (pump_.joinable()) pump_.join();
  }
  bool rename(const std::string& name, const std::string& newName) override {
    std::shared_ptr<ICMSetsListener> listener;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      listener = listener_;
    }
    if (listener) listener->notifyCMSetRenamed(name, newName);
    return !name.empty();
  }

 private:
  std::mutex mutex_;
  long next_ = 0;
  std::shared_ptr<ICMSetsListener> listener_;
  std::mutex pumpMutex_;
  std::thread pump_;
};

class SpotcolorLibrary : public tk::DefaultSpotcolorLibrary, Tracked {
 public:
  explicit SpotcolorLibrary(std::string name) : name_(std::move(name)) {}
  std::string getName() override { return name_; }

 private:
  std::string name_;
};

class Spotcolors : public tk::DefaultSpotcolors, Tracked {
 public:
  bool addLibrary(const std::string& name, std::shared_ptr<ISpotcolorLibrary>& library) override {
    library = std::make_shared<SpotcolorLibrary>(name);
    return true;
  }
  // The reference comes back from the client and must name the object handed out.
  bool exportLibrary(std::shared_ptr<ISpotcolorLibrary> library, std::string& path) override {
    if (!library) return false;
    path = library->getName() + ".exp";
    return true;
  }
  bool resetLibrary(std::shared_ptr<ISpotcolorLibrary> library) override {
    return library != nullptr;
  }
};

class CurvePresets : public tk::DefaultCurvePresets, Tracked {
 public:
  void add(const CmykCurveSettings& settings) override {
    std::lock_guard<std::mutex> lock(mutex_);
    presets_[settings.getPresetName()] = settings;
  }
  bool get(const std::string& name, CmykCurveSettings& settings) override {
    std::lock_guard<std::mutex> lock(mutex_);
    auto found = presets_.find(name);
    if (found == presets_.end()) return false;
    settings = found->second;
    presets_.erase(found);
    return true;
  }

 private:
  std::mutex mutex_;
  std::map<std::string, CmykCurveSettings> presets_;
};

// Data by name, a callback to the listener inside the call, and the driver's queries:
//   live | adds | dups | lost | callbacks | calling | blocked | notified | told | holding |
//   expired | restored | texts | changes |         a counter (or pid); "calling": callbacks
//   restores | pid                                 that have not returned yet, "texts": big
//                                                  texts made, "changes": changes begun,
//                                                  "restores": restores of a backup begun
//   threads                                        the runtime's running threads
//   wait <counter> <value>                         waits until the counter holds the value
//   waitthreads <n>                                waits until at most n runtime threads run
//   block                                          never returns
//   hold                                           returns "released" once the driver asks
//                                                  "release", or "expired" at the wait's limit
//                                                  ("holding" and "expired" count them)
//   release                                        ends the holds
//   big <n>                                        a text of n bytes
//   sleep <ms>                                     "slept" after that long
//   meet <counter> <n>                             counts itself in the counter and waits
//                                                  until n calls have (10 s at most); the count
// Anything else is the data stored under that name.
class ConversionData : public tk::DefaultConversionData, Tracked {
 public:
  std::string getIlsConversionData(const std::string& name) override {
    std::istringstream words(name);
    std::string verb;
    words >> verb;
    if (verb == "live" || verb == "adds" || verb == "dups" || verb == "lost" ||
        verb == "callbacks" || verb == "calling" || verb == "blocked" || verb == "notified" ||
        verb == "told" || verb == "holding" || verb == "expired" || verb == "restored" ||
        verb == "texts" || verb == "changes" || verb == "restores")
      return std::to_string(Counters().Get(verb));
    if (verb == "pid") return std::to_string(::getpid());
    if (verb == "threads") return std::to_string(sendra::RuntimeThreadCount());
    if (verb == "wait") {
      std::string counter;
      long value = 0;
      words >> counter >> value;
      return std::to_string(Counters().WaitFor(counter, value));
    }
    if (verb == "waitthreads") {
      long value = 0;
      words >> value;
      return std::to_string(WaitForThreads(value));
    }
    if (verb == "block") {
      Counters().Block();
      return "unblocked";
    }
    if (verb == "hold") {
      Counters().Add("holding", 1);
      const bool released = Counters().WaitFor("released", 1, kHoldLimit) == 1;
      Counters().Add("holding", -1);
      if (!released) Counters().Add("expired", 1);
      return released ? "released" : "expired";
    }
    if (verb == "release") {
      Counters().Add("released", 1);
      return "1";
    }
    if (verb == "sleep") {
      long ms = 0;
      words >> ms;
      std::this_thread::sleep_for(std::chrono::milliseconds(ms));
      return "slept";
    }
    if (verb == "meet") {
      std::string counter;
      long count = 0;
      words >> counter >> count;
      Counters().Add(counter, 1);
      return std::to_string(Counters().WaitFor(counter, count, std::chrono::seconds(10)));
    }
    if (verb == "big") {
      std::size_t size = 0;
      words >> size;
      Counters().Add("texts", 1);
      return std::string(size, 'x');
    }
    std::lock_guard<std::mutex> lock(mutex_);
    auto found = data_.find(name);
    return found != data_.end() ? found->second : std::string();
  }
  void setIlsConversionData(const std::string& name, const std::string& data,
                            std::shared_ptr<IConversionDataListener> listener) override {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      data_[name] = data;
    }
    if (listener) {
      Counters().Add("calling", 1);
      listener->conversionCompleted(true);
      Counters().Add("calling", -1);
      Counters().Add("callbacks", 1);
    }
  }
  void clearIlsConversionData(const std::string& name) override {
    std::lock_guard<std::mutex> lock(mutex_);
    data_.erase(name);
  }

 private:
  std::mutex mutex_;
  std::map<std::string, std::string> data_;
};

// A listener whose client is gone can never hear anything again; a service drops it.
template <class Listener>
bool Reachable(const std::shared_ptr<Listener>& listener) {
  auto* proxy = dynamic_cast<sendra::IProxy*>(listener.get());
  return proxy == nullptr || sendra::IsConnected(proxy->GetConnectionHandler());
}

// One for the whole service: every change is told to every subscribed listener, inside the call
// that made it, as a service tells its clients of changes ("told" counts the listeners told).
class ColorDefaults : public tk::DefaultColorDefaults {
 public:
  void subscribe(std::shared_ptr<IColorDefaultsListener> listener) override {
    if (!listener) return;
    std::vector<std::shared_ptr<IColorDefaultsListener>> gone;
    std::lock_guard<std::mutex> lock(mutex_);
    gone = TakeUnreachable();
    listeners_.push_back(std::move(listener));
  }
  void unsubscribe(std::shared_ptr<IColorDefaultsListener> listener) override {
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto it = listeners_.begin(); it != listeners_.end(); ++it) {
      if (*it == listener) {
        listeners_.erase(it);
        break;
      }
    }
  }
  void setDefaultCMSet(const std::string& name) override { Change(&name); }
  // Every listener hears of the change inside the call; the name stays where there is none.
  void Change(const std::string* name) {
    Counters().Add("changes", 1);
    std::vector<std::shared_ptr<IColorDefaultsListener>> gone;
    std::vector<std::shared_ptr<IColorDefaultsListener>> listeners;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (name != nullptr) name_ = *name;
      gone = TakeUnreachable();
      listeners = listeners_;
    }
    for (auto& listener : listeners) listener->notifyColorDefaultsChanged();
    Counters().Add("told", static_cast<long>(listeners.size()));
    Counters().Add("notified", 1);
  }
  std::string getDefaultCMSet() override {
    std::lock_guard<std::mutex> lock(mutex_);
    return name_;
  }

 private:
  // Let go by the caller once the lock is released: a proxy's end talks to the runtime.
  std::vector<std::shared_ptr<IColorDefaultsListener>> TakeUnreachable() {
    auto firstGone = std::stable_partition(listeners_.begin(), listeners_.end(),
                                           Reachable<IColorDefaultsListener>);
    std::vector<std::shared_ptr<IColorDefaultsListener>> gone(
        std::make_move_iterator(firstGone), std::make_move_iterator(listeners_.end()));
    listeners_.erase(firstGone, listeners_.end());
    return gone;
  }

  std::mutex mutex_;
  std::string name_;
  std::vector<std::shared_ptr<IColorDefaultsListener>> listeners_;
};

std::shared_ptr<ColorDefaults> SharedColorDefaults() {
  static auto* shared = new std::shared_ptr<ColorDefaults>(std::make_shared<ColorDefaults>());
  return *shared;
}

class Configuration : public tk::DefaultConfiguration, Tracked {
 public:
  std::shared_ptr<IColorDefaults> getColorDefaults() override { return SharedColorDefaults(); }
  std::shared_ptr<ICMSets> getCMSets() override { return cmSets_; }
  std::shared_ptr<ISpotcolors> getSpotcolors() override { return spotcolors_; }
  std::shared_ptr<ICurvePresets> getCurvePresets() override { return curvePresets_; }
  std::shared_ptr<IConversionData> getConversionData() override { return conversionData_; }

 private:
  std::shared_ptr<ICMSets> cmSets_ = std::make_shared<CMSets>();
  std::shared_ptr<ISpotcolors> spotcolors_ = std::make_shared<Spotcolors>();
  std::shared_ptr<ICurvePresets> curvePresets_ = std::make_shared<CurvePresets>();
  std::shared_ptr<IConversionData> conversionData_ = std::make_shared<ConversionData>();
};

// Values stored by key, one store for all connections, as a service keeps its settings.
class Settings : public tk::DefaultSettings {
 public:
  SettingItems getSetting(const SettingKeys& keys) override {
    std::lock_guard<std::mutex> lock(mutex_);
    SettingItems items;
    for (const std::string& key : keys) {
      auto found = values_.find(key);
      if (found != values_.end()) items.emplace_back(key, found->second);
    }
    return items;
  }
  void setSetting(const SettingItems& items) override {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const SettingItem& item : items) values_[item.getKey()] = item.getValue();
  }

 private:
  std::mutex mutex_;
  std::map<std::string, std::string> values_;
};

class Root : public tk::DefaultServer {
 public:
  std::shared_ptr<ISettings> getSettingsServer(const std::string&) override { return settings_; }
  std::shared_ptr<IConfiguration> openConfiguration(const std::string&, bool, bool) override {
    return std::make_shared<Configuration>();
  }
  // The caller hears of the end inside the call, as a service ends an action.
  void createBackup(const std::string&, std::shared_ptr<IActionReply> actionReply) override {
    if (actionReply) actionReply->actionCompleted(true);
  }
  // The same for a restore, counted as it begins ("restores").
  void restoreBackup(const std::string&, bool, std::shared_ptr<IActionReply> actionReply) override {
    Counters().Add("restores", 1);
    if (actionReply) actionReply->actionCompleted(true);
  }
  // The defaults change back, which every listener of them hears of ("restored" counts).
  void restoreFactoryDefaults(Continent) override {
    SharedColorDefaults()->Change(nullptr);
    Counters().Add("restored", 1);
  }
  static void Publish(std::shared_ptr<IServer> root) { RegisterServer(std::move(root)); }
  static void Withdraw() { UnregisterServer(); }

 private:
  std::shared_ptr<ISettings> settings_ = std::make_shared<Settings>();
};

// Limits that the driver asks for, set once the service listens:
//   RELIABILITY_LIMIT_AS_MB        its address space, so that what peers make it allocate fails
//   RELIABILITY_SPARE_THREADS      the threads it may start beyond those it runs now (a limit of
//                                  its user's processes, so it counts only for a user of its own)
bool ApplyLimits() {
  if (const char* megabytes = std::getenv("RELIABILITY_LIMIT_AS_MB")) {
    const rlim_t bytes = static_cast<rlim_t>(std::atol(megabytes)) << 20;
    const rlimit limit{bytes, bytes};
    if (::setrlimit(RLIMIT_AS, &limit) != 0) return false;
  }
  if (const char* spare = std::getenv("RELIABILITY_SPARE_THREADS")) {
    long running = 0;
    if (DIR* tasks = ::opendir("/proc/self/task")) {
      while (dirent* entry = ::readdir(tasks)) running += entry->d_name[0] != '.';
      ::closedir(tasks);
    }
    const rlim_t count = static_cast<rlim_t>(running + std::atol(spare));
    const rlimit limit{count, count};
    if (running == 0 || ::setrlimit(RLIMIT_NPROC, &limit) != 0) return false;
  }
  return true;
}

}  // namespace

int main() {
  // As the demo service does, and for the same reason (see the README): texts of 1 MiB and more
  // are mappings of their own, which go back to the system when they are freed.
  ::mallopt(M_MMAP_THRESHOLD, 1 << 20);
  ::signal(SIGPIPE, SIG_IGN);
  auto root = std::make_shared<Root>();
  Root::Publish(root);
  if (!velt::hofkit::sendra::IsListening("TINCTA") || !ApplyLimits()) {
    Emit("failed");
    return 1;
  }
  Emit("ready " + std::to_string(::getpid()));
  char byte;
  while (::read(0, &byte, 1) > 0) {
  }
  Root::Withdraw();
  return 0;
}
