// The client of the reliability tests, one mode per run; it tells the driver what happened in
// lines on stdout and exits 0 when every result it checked was right.
//   load <name> <threads> <iterations>  mixed calls, callbacks and references; "ok <calls>"
//   pending <threads>                   calls that block in the service until it is killed
//   callback-hang                       a listener that never returns from its callback
//   hold                                holds references until it is killed
//   listen                              subscribes a listener to the colour defaults, then waits
//                                       until stdin closes and ends without unsubscribing
//   nest <levels> <threads>             callbacks that call the service, which calls back, levels
//                                       deep on each thread; "nested <callbacks> <deepest>
//                                       <errors>"
//   probe                               "connected", or "refused", "reason <reason>: <message>" (as
//                                       LastConnectFailure tells) and "why <the runtime's reports>"
//   read <bytes> <times>                reads a setting of so many bytes so many times, storing it
//                                       first where the service does not hold it; "read <right>"
//   duplex <threads> <rounds> <bytes>   large bodies both ways: requests and replies of up to
//                                       bytes, or callbacks nested 1-2 deep whose requests are
//                                       small and inside which a reply of up to bytes comes,
//                                       while a thread of the service calls back with half as
//                                       much, answered at once; as load
//   storm                               one call whose callbacks it counts; "returned
//                                       <callbacks> <connected>"
//   slow <ms,ms,...> <service ms>       a call per ms whose listener works that long inside it,
//                                       then calls a method that takes the service's ms; "slow
//                                       <calls right> <errors> <connected>"
//   lose <ms>                           a callback that works ms while another thread watches
//                                       the connection; "lost <seen while it ran> <connected>"
//
// With RELIABILITY_GATE set it says "gate <pid>" and waits for a line on stdin before its mode
// runs, and ends only once stdin closes, so that the driver can see what it holds before and
// after. With RELIABILITY_DEFAULT_SINK set the library's records go to stderr, as by default.
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <tovi/tovi.h>
#include <velt/hofkit/sendra/iproxy.h>
#include <velt/hofkit/sendra/runtime.h>

#include "testkit.h"

namespace {

using namespace velt::iface::tincta;
namespace tk = velt::iface::tincta::testkit;

void Emit(const std::string& line) {
  static std::mutex mutex;
  std::lock_guard<std::mutex> lock(mutex);
  std::fputs((line + "\n").c_str(), stdout);
  std::fflush(stdout);
}

[[noreturn]] void Hang() {
  for (;;) ::pause();
}

std::atomic<long> lostReports{0};
std::atomic<long> otherReports{0};
std::atomic<long> runtimeFailures{0};  // the runtime's failures, refusals among them

std::mutex runtimeReportsMutex;
std::string runtimeReports;  // under runtimeReportsMutex

// Counts the library's reports of lost connections; every other record is a fault here.
void CaptureReports() {
  tovi::SetRecordSink([](const tovi::Record& record) {
    if (record.component == "TINCTA" &&
        record.message.find("was lost unexpectedly") != std::string::npos) {
      ++lostReports;
      return;
    }
    if (record.component != "TINCTA") {  // the runtime's own account of the end, or a refusal
      if (record.kind == "fatal") ++runtimeFailures;
      std::lock_guard<std::mutex> lock(runtimeReportsMutex);
      runtimeReports += (runtimeReports.empty() ? "" : " | ") + record.message;
      return;
    }
    ++otherReports;
    tovi::DefaultRecordSink(record);
  });
}

// Calls the service back inside the service's callback and checks what it reads.
class Listener : public tk::DefaultConversionDataListener {
 public:
  Listener(std::shared_ptr<IConversionData> data) : data_(std::move(data)) {}
  void Expect(std::string name, std::string value) {
    name_ = std::move(name);
    value_ = std::move(value);
  }
  void conversionCompleted(bool success) override {
    ++calls;
    if (!success || data_->getIlsConversionData(name_) != value_) ++wrong;
  }
  std::atomic<long> calls{0};
  std::atomic<long> wrong{0};

 private:
  std::shared_ptr<IConversionData> data_;
  std::string name_;
  std::string value_;
};

struct Worker {
  long calls = 0;
  long errors = 0;
  void Check(bool good, const char* what) {
    if (!good) {
      if (errors < 5) Emit(std::string("wrong ") + what);
      ++errors;
    }
  }
};

// "why <the runtime's failures>", where it reported any.
void EmitWhy() {
  if (runtimeFailures == 0) return;
  std::lock_guard<std::mutex> lock(runtimeReportsMutex);
  Emit("why " + runtimeReports);
}

// The last line of a load: "ok <calls> 0", or "failed <calls> <errors>" and "why <the runtime's
// failures>"; every record of a failure counts as an error.
int Outcome(long calls, long errors) {
  errors += lostReports + otherReports + runtimeFailures;
  Emit((errors == 0 ? "ok " : "failed ") + std::to_string(calls) + " " + std::to_string(errors));
  EmitWhy();
  return errors == 0 ? 0 : 1;
}

// Runs body(t, worker) on threads threads at once, then tells their outcome.
template <class Body>
int RunWorkers(int threads, Body body) {
  std::vector<Worker> workers(static_cast<std::size_t>(threads));
  std::vector<std::thread> running;
  for (int t = 0; t < threads; ++t)
    running.emplace_back([&body, &workers, t] { body(t, workers[static_cast<std::size_t>(t)]); });
  for (auto& thread : running) thread.join();
  long calls = 0;
  long errors = 0;
  for (const auto& worker : workers) {
    calls += worker.calls;
    errors += worker.errors;
  }
  return Outcome(calls, errors);
}

// The conversion data of a configuration of that name on a new connection, held with what it
// came from; data is empty, said as "wrong connect", when there is none.
struct Opened {
  std::shared_ptr<IServer> server;
  std::shared_ptr<IConfiguration> configuration;
  std::shared_ptr<IConversionData> data;
};
Opened ConversionDataOf(const std::string& name) {
  Opened opened;
  opened.server = IServer::Connect();
  if (opened.server) opened.configuration = opened.server->openConfiguration(name, false, false);
  if (opened.configuration) opened.data = opened.configuration->getConversionData();
  if (!opened.data) Emit("wrong connect");
  return opened;
}

void LoadThread(std::shared_ptr<IServer> server, const std::string& prefix, int iterations,
                Worker& worker, std::atomic<int>& progressed) {
  auto configuration = server->openConfiguration(prefix, false, false);
  worker.Check(configuration != nullptr, "configuration");
  if (!configuration) return;
  auto cmSets = configuration->getCMSets();
  auto spotcolors = configuration->getSpotcolors();
  auto presets = configuration->getCurvePresets();
  auto data = configuration->getConversionData();
  worker.calls += 5;
  worker.Check(cmSets && spotcolors && presets && data, "objects");
  if (!cmSets || !spotcolors || !presets || !data) return;
  auto listener = std::make_shared<Listener>(data);
  long callbacks = 0;
  for (int k = 0; k < iterations; ++k) {
    const std::string token = prefix + "#" + std::to_string(k);
    worker.Check(cmSets->add(token, NameList{token}), "add");
    NameList found = cmSets->find(token);
    worker.Check(found.size() == 2 && found[0] == token && found[1] == token + "!", "find");
    auto set = cmSets->get(token);
    worker.Check(set && set->getDescription() == token, "cmset");
    std::shared_ptr<ISpotcolorLibrary> library;
    worker.Check(spotcolors->addLibrary(token, library) && library, "library");
    std::string path;
    worker.Check(spotcolors->exportLibrary(library, path) && path == token + ".exp", "export");
    CmykCurveSettings settings;
    tk::Fill(settings);
    settings.setPresetName(token);
    presets->add(settings);
    CmykCurveSettings back;
    worker.Check(presets->get(token, back) && back.equals(settings), "preset");
    worker.calls += 8;
    if (k % 4 == 0) {
      listener->Expect(token, "data " + token);
      data->setIlsConversionData(token, "data " + token, listener);
      ++callbacks;
      worker.calls += 2;  // the callback and the call back inside it
      worker.Check(listener->calls == callbacks && listener->wrong == 0, "callback");
    }
    if (k == iterations / 2 && progressed++ == 0) Emit("progress");
  }
}

int Load(const std::string& name, int threads, int iterations) {
  auto server = IServer::Connect();
  if (!server) {
    Emit("wrong connect");
    return 1;
  }
  std::atomic<int> progressed{0};
  return RunWorkers(threads, [&](int t, Worker& worker) {
    LoadThread(server, name + "t" + std::to_string(t), iterations, worker, progressed);
  });
}

// Each thread's call waits in the service until the service is killed; then it must return the
// default with one report, and a later call must fail the same way at once.
int Pending(int threads) {
  auto server = IServer::Connect();
  auto configuration = server ? server->openConfiguration("pending", false, false) : nullptr;
  auto data = configuration ? configuration->getConversionData() : nullptr;
  if (!data) {
    Emit("wrong connect");
    return 1;
  }
  std::atomic<int> defaults{0};
  std::vector<std::thread> running;
  for (int t = 0; t < threads; ++t) {
    running.emplace_back([&] {
      if (data->getIlsConversionData("block").empty()) ++defaults;
    });
  }
  for (auto& thread : running) thread.join();
  const bool laterEmpty = data->getIlsConversionData("live").empty();
  Emit("result " + std::to_string(defaults.load()) + " " + std::to_string(lostReports.load()) +
       " " + (laterEmpty ? "1" : "0"));
  return 0;
}

class HangingListener : public tk::DefaultConversionDataListener {
 public:
  void conversionCompleted(bool) override {
    Emit("in-callback");
    Hang();
  }
};

int CallbackHang() {
  auto server = IServer::Connect();
  auto configuration = server ? server->openConfiguration("hang", false, false) : nullptr;
  auto data = configuration ? configuration->getConversionData() : nullptr;
  if (!data) {
    Emit("wrong connect");
    return 1;
  }
  data->setIlsConversionData("hang", "x", std::make_shared<HangingListener>());
  Emit("returned");
  return 0;
}

int Hold() {
  auto server = IServer::Connect();
  auto configuration = server ? server->openConfiguration("hold", false, false) : nullptr;
  auto cmSets = configuration ? configuration->getCMSets() : nullptr;
  auto spotcolors = configuration ? configuration->getSpotcolors() : nullptr;
  if (!cmSets || !spotcolors) {
    Emit("wrong connect");
    return 1;
  }
  auto set = cmSets->get("held");
  std::shared_ptr<ISpotcolorLibrary> library;
  spotcolors->addLibrary("held", library);
  Emit(set && library ? "holding" : "wrong hold");
  Hang();
}

int Listen() {
  auto server = IServer::Connect();
  auto configuration = server ? server->openConfiguration("listen", false, false) : nullptr;
  auto defaults = configuration ? configuration->getColorDefaults() : nullptr;
  if (!defaults) {
    Emit("wrong connect");
    return 1;
  }
  defaults->subscribe(std::make_shared<tk::DefaultColorDefaultsListener>());
  Emit("subscribed");
  char byte;
  while (::read(0, &byte, 1) > 0) {
  }
  return 0;
}

// Each callback calls the service again with itself as the listener, until it is levels deep;
// every level checks afterwards that the service holds what the deepest level stored.
class NestingListener : public tk::DefaultConversionDataListener {
 public:
  NestingListener(std::shared_ptr<IConversionData> data, std::string name, int levels)
      : data_(std::move(data)), name_(std::move(name)), levels_(levels) {}
  void Start(const std::shared_ptr<NestingListener>& self) {
    self_ = self;
    Descend(0);
  }
  void conversionCompleted(bool success) override {
    const int level = ++depth_;
    ++callbacks;
    if (level > deepest) deepest = level;
    if (!success) ++wrong;
    if (level < levels_) Descend(level);
    --depth_;
  }
  std::atomic<long> callbacks{0};
  std::atomic<int> deepest{0};
  std::atomic<long> wrong{0};

 private:
  void Descend(int level) {
    const std::string value = std::to_string(level);
    data_->setIlsConversionData(name_, value, self_.lock());
    // The levels above this one stored theirs since; only the deepest value stays.
    if (data_->getIlsConversionData(name_) != std::to_string(levels_ - 1)) ++wrong;
  }
  std::shared_ptr<IConversionData> data_;
  std::string name_;
  int levels_;
  std::weak_ptr<NestingListener> self_;
  std::atomic<int> depth_{0};
};

int Nest(int levels, int threads) {
  auto server = IServer::Connect();
  auto configuration = server ? server->openConfiguration("nest", false, false) : nullptr;
  auto data = configuration ? configuration->getConversionData() : nullptr;
  if (!data) {
    Emit("wrong connect");
    return 1;
  }
  std::vector<std::shared_ptr<NestingListener>> listeners;
  for (int t = 0; t < threads; ++t) {
    listeners.push_back(
        std::make_shared<NestingListener>(data, "nest" + std::to_string(t), levels));
  }
  std::vector<std::thread> running;
  for (auto& listener : listeners) running.emplace_back([&listener] { listener->Start(listener); });
  for (auto& thread : running) thread.join();
  long callbacks = 0;
  int deepest = levels;
  long errors = lostReports + otherReports;
  for (auto& listener : listeners) {
    callbacks += listener->callbacks;
    if (listener->deepest < deepest) deepest = listener->deepest;
    errors += listener->wrong;
  }
  Emit("nested " + std::to_string(callbacks) + " " + std::to_string(deepest) + " " +
       std::to_string(errors));
  return errors == 0 ? 0 : 1;
}

const char* ReasonName(velt::hofkit::sendra::ConnectFailure::Reason reason) {
  using Reason = velt::hofkit::sendra::ConnectFailure::Reason;
  switch (reason) {
    case Reason::None:
      return "None";
    case Reason::NoRuntimeDir:
      return "NoRuntimeDir";
    case Reason::NoSocket:
      return "NoSocket";
    case Reason::NobodyListens:
      return "NobodyListens";
    case Reason::NotTrusted:
      return "NotTrusted";
    case Reason::NoAnswer:
      return "NoAnswer";
    case Reason::Other:
      return "Other";
    case Reason::Closed:
      return "Closed";
    case Reason::BadGreeting:
      return "BadGreeting";
    case Reason::DefinitionDiffers:
      return "DefinitionDiffers";
  }
  return "?";
}

int Probe() {
  auto server = IServer::Connect();
  Emit(server ? "connected" : "refused");
  if (!server) {
    const velt::hofkit::sendra::ConnectFailure failure = velt::hofkit::sendra::LastConnectFailure();
    Emit(std::string("reason ") + ReasonName(failure.reason) + ": " + failure.message);
    std::lock_guard<std::mutex> lock(runtimeReportsMutex);
    Emit("why " + runtimeReports);
  }
  return 0;
}

// The setting "large" of the given size, stored first if the service holds another; each read
// is checked for its size and contents.
int Read(std::size_t bytes, int times) {
  auto server = IServer::Connect();
  auto settings = server ? server->getSettingsServer("memory") : nullptr;
  if (!settings) {
    Emit("wrong connect");
    return 1;
  }
  const SettingKeys keys{"large"};
  const auto right = [&](const SettingItems& items) {
    if (items.size() != 1) return false;
    const std::string& value = items[0].getValue();
    return value.size() == bytes && (bytes == 0 || (value.front() == 'v' && value.back() == 'v'));
  };
  if (!right(settings->getSetting(keys))) {
    settings->setSetting(SettingItems{SettingItem("large", std::string(bytes, 'v'))});
  }
  int good = 0;
  for (int i = 0; i < times; ++i) good += right(settings->getSetting(keys));
  Emit("read " + std::to_string(good));
  return good == times && lostReports + otherReports == 0 ? 0 : 1;
}

bool Connected(const std::shared_ptr<IConversionData>& data) {
  auto* proxy = dynamic_cast<velt::hofkit::sendra::IProxy*>(data.get());
  return proxy != nullptr && velt::hofkit::sendra::IsConnected(proxy->GetConnectionHandler());
}

// A text whose bytes tell the round it was made for.
std::string Text(std::size_t size, long round) {
  return std::string(size, static_cast<char>('a' + round % 26));
}
bool IsText(const std::string& text, std::size_t size, long round) {
  const char mark = static_cast<char>('a' + round % 26);
  return text.size() == size &&
         (size == 0 || (text.front() == mark && text[size / 2] == mark && text.back() == mark));
}

// Hears of renames whose new name says "<round> <size> <levels left>": checks the old name,
// asks for a large reply inside the callback, and renames again, nested, while levels are left.
// The service's own thread tells it of renames too, so its callbacks may run at once on several
// threads.
class DuplexListener : public tk::DefaultCMSetsListener {
 public:
  DuplexListener(std::shared_ptr<ICMSets> cmSets, std::shared_ptr<IConversionData> data)
      : cmSets_(std::move(cmSets)), data_(std::move(data)) {}
  void notifyCMSetRenamed(const std::string& oldName, const std::string& newName) override {
    long round = 0;
    std::size_t size = 0;   // of the name
    std::size_t large = 0;  // of the reply asked for inside the callback
    int left = 0;
    if (std::sscanf(newName.c_str(), "%ld %zu %zu %d", &round, &size, &large, &left) != 4) left = 0;
    ++callbacks;
    Check(left > 0 && IsText(oldName, size, round), "renamed");
    ++calls;
    if (large > 0) {
      const std::string reply = data_->getIlsConversionData("big " + std::to_string(large));
      Check(reply.size() == large, "reply inside the callback");
      ++calls;
    }
    if (left > 1) {
      Check(cmSets_->rename(oldName, std::to_string(round) + " " + std::to_string(size) + " " +
                                         std::to_string(large) + " " + std::to_string(left - 1)),
            "nested rename");
      ++calls;
    }
  }
  std::atomic<long> callbacks{0};
  std::atomic<long> calls{0};
  std::atomic<long> errors{0};

 private:
  void Check(bool good, const char* what) {
    if (!good && errors++ < 5) Emit(std::string("wrong ") + what);
  }
  std::shared_ptr<ICMSets> cmSets_;
  std::shared_ptr<IConversionData> data_;
};

// Calls of its own, and a thread of the service's own that calls the listener meanwhile, each
// rounds times.
void DuplexThread(std::shared_ptr<IServer> server, int thread, int rounds, std::size_t most,
                  Worker& worker) {
  auto configuration = server->openConfiguration("duplex" + std::to_string(thread), false, false);
  auto cmSets = configuration ? configuration->getCMSets() : nullptr;
  auto data = configuration ? configuration->getConversionData() : nullptr;
  worker.Check(cmSets && data, "objects");
  if (!cmSets || !data) return;
  auto listener = std::make_shared<DuplexListener>(cmSets, data);
  cmSets->subscribeListener(listener);
  worker.Check(cmSets->copy("pump " + std::to_string(rounds) + " " + std::to_string(most / 2), ""),
               "pump");
  long expected = rounds;
  std::uint32_t seed = 2654435761u * static_cast<std::uint32_t>(thread + 1);
  for (long k = 0; k < rounds; ++k) {
    seed = seed * 1103515245u + 12345u;
    // Between half the most and the most.
    const std::size_t size = most / 2 + (seed >> 8) % (most / 2);
    const int levels = static_cast<int>(k % 3);
    if (levels == 0) {
      worker.Check(cmSets->contains(Text(size, k)), "large request");
      worker.Check(data->getIlsConversionData("big " + std::to_string(size)).size() == size,
                   "large reply");
      worker.calls += 2;
    } else {
      // A chain's requests are small and the reply inside each callback large: a large request
      // that waits for its own nested ones to be read could hold what they need (see the README).
      constexpr std::size_t kName = 64;
      const std::string name = Text(kName, k);
      worker.Check(cmSets->rename(name, std::to_string(k) + " " + std::to_string(kName) + " " +
                                            std::to_string(size) + " " + std::to_string(levels)),
                   "rename");
      ++worker.calls;
      expected += levels;
    }
  }
  worker.Check(cmSets->copy("pumped", ""), "pumped");
  worker.calls += 2;
  cmSets->unsubscribeListener(listener);
  worker.Check(listener->callbacks == expected, "callbacks");
  worker.calls += listener->calls + listener->callbacks;
  worker.errors += listener->errors;
}

int Duplex(int threads, int rounds, std::size_t most) {
  auto server = IServer::Connect();
  if (!server || most < 1024) {
    Emit("wrong connect");
    return 1;
  }
  return RunWorkers(threads,
                    [&](int t, Worker& worker) { DuplexThread(server, t, rounds, most, worker); });
}

class CountingListener : public tk::DefaultConversionDataListener {
 public:
  void conversionCompleted(bool) override { ++calls; }
  std::atomic<long> calls{0};
};

int Storm() {
  const Opened opened = ConversionDataOf("storm");
  const auto& data = opened.data;
  if (!data) return 1;
  auto listener = std::make_shared<CountingListener>();
  data->setIlsConversionData("storm", "x", listener);
  Emit("returned " + std::to_string(listener->calls.load()) + " " + (Connected(data) ? "1" : "0"));
  return 0;
}

// Works inside the callback, then calls the service from there.
class SlowListener : public tk::DefaultConversionDataListener {
 public:
  SlowListener(std::shared_ptr<IConversionData> data, long serviceMs)
      : data_(std::move(data)), serviceMs_(serviceMs) {}
  void conversionCompleted(bool success) override {
    ++calls;
    if (!success) ++wrong;
    std::this_thread::sleep_for(std::chrono::milliseconds(workMs));
    if (serviceMs_ > 0 &&
        data_->getIlsConversionData("sleep " + std::to_string(serviceMs_)) != "slept")
      ++wrong;
  }
  long workMs = 0;
  std::atomic<long> calls{0};
  std::atomic<long> wrong{0};

 private:
  std::shared_ptr<IConversionData> data_;
  long serviceMs_;
};

int Slow(const std::string& workList, long serviceMs) {
  const Opened opened = ConversionDataOf("slow");
  const auto& data = opened.data;
  if (!data) return 1;
  auto listener = std::make_shared<SlowListener>(data, serviceMs);
  long right = 0;
  long errors = 0;
  std::size_t at = 0;
  for (long k = 0; at < workList.size(); ++k) {
    std::size_t end = workList.find(',', at);
    if (end == std::string::npos) end = workList.size();
    listener->workMs = std::atol(workList.substr(at, end - at).c_str());
    at = end + 1;
    const std::string value = "slow " + std::to_string(k);
    data->setIlsConversionData("slow", value, listener);
    if (listener->calls == k + 1 && listener->wrong == 0 &&
        data->getIlsConversionData("slow") == value) {
      ++right;
    } else {
      ++errors;
    }
  }
  errors += lostReports + otherReports + runtimeFailures;
  Emit("slow " + std::to_string(right) + " " + std::to_string(errors) + " " +
       (Connected(data) ? "1" : "0"));
  EmitWhy();
  return errors == 0 ? 0 : 1;
}

// Says "in-callback" and works; meanwhile another thread watches whether the connection ends.
class WatchedListener : public tk::DefaultConversionDataListener {
 public:
  explicit WatchedListener(long ms) : ms_(ms) {}
  void conversionCompleted(bool) override {
    Emit("in-callback");
    std::this_thread::sleep_for(std::chrono::milliseconds(ms_));
    done = true;
  }
  std::atomic<bool> done{false};

 private:
  long ms_;
};

int Lose(long ms) {
  const Opened opened = ConversionDataOf("lose");
  const auto& data = opened.data;
  if (!data) return 1;
  auto listener = std::make_shared<WatchedListener>(ms);
  std::atomic<bool> seenWhileRunning{false};
  std::thread watcher([&] {
    while (!listener->done) {
      if (!Connected(data)) {
        seenWhileRunning = !listener->done;
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });
  data->setIlsConversionData("lose", "x", listener);
  watcher.join();
  Emit(std::string("lost ") + (seenWhileRunning ? "1" : "0") + " " + (Connected(data) ? "1" : "0"));
  return 0;
}

int Run(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "load" && argc == 5) return Load(argv[2], std::atoi(argv[3]), std::atoi(argv[4]));
  if (mode == "pending" && argc == 3) return Pending(std::atoi(argv[2]));
  if (mode == "callback-hang") return CallbackHang();
  if (mode == "hold") return Hold();
  if (mode == "listen") return Listen();
  if (mode == "probe") return Probe();
  if (mode == "read" && argc == 4)
    return Read(std::strtoul(argv[2], nullptr, 10), std::atoi(argv[3]));
  if (mode == "nest" && argc == 4) return Nest(std::atoi(argv[2]), std::atoi(argv[3]));
  if (mode == "duplex" && argc == 5) {
    return Duplex(std::atoi(argv[2]), std::atoi(argv[3]),
                  static_cast<std::size_t>(std::atol(argv[4])));
  }
  if (mode == "storm") return Storm();
  if (mode == "slow" && argc == 4) return Slow(argv[2], std::atol(argv[3]));
  if (mode == "lose" && argc == 3) return Lose(std::atol(argv[2]));
  std::fprintf(stderr,
               "usage: %s load|pending|callback-hang|hold|listen|probe|nest|read|duplex|storm|"
               "slow|lose ...\n",
               argv[0]);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  if (std::getenv("RELIABILITY_DEFAULT_SINK") == nullptr) CaptureReports();
  const bool gated = std::getenv("RELIABILITY_GATE") != nullptr;
  char byte = 0;
  if (gated) {
    Emit("gate " + std::to_string(::getpid()));
    while (::read(0, &byte, 1) > 0 && byte != '\n') {
    }
  }
  const int status = Run(argc, argv);
  if (gated) {
    Emit("done " + std::to_string(status));
    while (::read(0, &byte, 1) > 0) {
    }
  }
  return status;
}
