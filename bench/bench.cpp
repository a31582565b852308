// tincta-bench: a real service process (tincta-bench-service, started here), the client in this
// process over the Unix socket, and the raw limit between the same two processes. Prints the
// Google Benchmark table, then a summary of one figure per line for scripts.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <velt/hofkit/sendra/byte_stream.h>
#include <velt/iface/tincta/tincta.h>

#include "common.h"
#include "heap_count.h"

namespace {

namespace tincta = velt::iface::tincta;
using velt::hofkit::sendra::ByteStream;

// Divides every idle_connection figure. The 65536-byte target per connection therefore allows the
// service to grow by 6,553,600 bytes over the whole set.
constexpr int kIdleConnections = 100;
// Number of objects held at once in MeasurePairs, large enough that page-sized steps in resident
// memory are spread thin. At 512 bytes a pair, a side may hold 5,120,000 live bytes.
constexpr int kPairs = 10000;
constexpr int kCountedCalls = 2000;
// Callbacks asked of the service by one command. The service reports one time for the whole batch,
// so CallbackBatches must divide by this same number.
constexpr int kCallbackBatch = 256;
// Sizes Bench::threads and bounds both registration loops, which double from 1 and so give 1, 2, 4
// and 8. The summary's "threads:8" keys and the message in Loop spell the number out, so they have
// to change with it.
constexpr int kMaxThreads = 8;

// std::exit does not unwind the stack, and Stop is not called here. The service still notices,
// because the kernel closes this process's end of its stdin pipe on exit.
[[noreturn]] void Fail(const std::string& what) {
  std::fprintf(stderr, "tincta-bench: %s\n", what.c_str());
  std::exit(1);
}

// ---- the service process ---------------------------------------------------------------------

class ServiceProcess {
 public:
  // Returns only once the service has written its ready line, so a client may connect straight
  // afterwards. The runtime directory is put into the environment before the fork, which gives
  // this process and the service the same value.
  void Start(const std::string& program) {
    char pattern[] = "/tmp/tincta-bench-XXXXXX";
    if (::mkdtemp(pattern) == nullptr) Fail("cannot make a runtime directory");
    dir_ = pattern;
    ::setenv("SENDRA_RUNTIME_DIR", dir_.c_str(), 1);
    // In both pairs index 0 is the read end and index 1 the write end. The service gets
    // toService[0] as stdin and fromService[1] as stdout.
    int toService[2];
    int fromService[2];
    // O_CLOEXEC drops the original descriptors at exec, while the copies dup2 makes at 0 and 1
    // stay open. Without it the service would inherit the write end of its own stdin pipe and
    // never see end of file there.
    if (::pipe2(toService, O_CLOEXEC) != 0 || ::pipe2(fromService, O_CLOEXEC) != 0)
      Fail("cannot make pipes");
    pid_ = ::fork();
    if (pid_ < 0) Fail("cannot fork");
    if (pid_ == 0) {
      ::dup2(toService[0], 0);
      ::dup2(fromService[1], 1);
      ::execl(program.c_str(), program.c_str(), static_cast<char*>(nullptr));
      // Reached only when execl fails. _exit skips the exit handlers and stdio buffers copied from
      // the parent, which would otherwise run or be flushed twice.
      std::perror("tincta-bench: exec of the service");
      ::_exit(127);
    }
    ::close(toService[0]);
    ::close(fromService[1]);
    // Nothing is ever written to this end. Holding it open keeps the service running, and closing
    // it in Stop is the signal to end.
    stdin_ = toService[1];
    char ready[6];
    // The parent has closed its own write end by now, so if the child dies early the read meets
    // end of file instead of blocking. The six bytes carry no terminating zero, hence memcmp and
    // not a string compare.
    const bool up = bench::ReadAll(fromService[0], ready, sizeof ready) &&
                    std::memcmp(ready, "ready\n", 6) == 0;
    ::close(fromService[0]);
    if (!up) Fail("the service did not start (" + program + ")");
  }

  // Does nothing if no service runs, so a second call is harmless. The order matters: waitpid
  // before closing stdin would wait forever, and the directory goes only after the process that
  // uses it has ended.
  void Stop() {
    if (pid_ <= 0) return;
    ::close(stdin_);  // the service ends when its stdin closes
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    // The overload with an error code does not throw, so a directory that cannot be removed does
    // not turn a finished run into a failure.
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }

  pid_t Pid() const { return pid_; }
  const std::string& Dir() const { return dir_; }

 private:
  pid_t pid_ = -1;
  int stdin_ = -1;
  std::string dir_;
};

// The environment variable wins; otherwise the service is looked for beside this executable, so
// /build/bench/tincta-bench gives /build/bench/tincta-bench-service. argv0 is used only if the
// link cannot be read. A bare argv0 has no parent path, which leaves a name relative to the
// working directory, as execl does not search PATH.
std::string ServiceProgram(const char* argv0) {
  if (const char* set = std::getenv("TINCTA_BENCH_SERVICE")) return set;
  std::error_code error;
  std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error) self = argv0;
  return (self.parent_path() / "tincta-bench-service").string();
}

// ---- clients ---------------------------------------------------------------------------------

class Listener : public tincta::IColorDefaultsListener {
 public:
  // Counts first and takes the mutex only once the target is reached: with a target of 256,
  // notifications 1 to 255 cost two atomic operations each. Locking before notify_all closes the
  // gap in which the waiter has found its condition false but is not asleep yet.
  void notifyColorDefaultsChanged() override {
    const long seen = count_.fetch_add(1) + 1;
    if (seen >= target_.load()) {
      std::lock_guard<std::mutex> lock(mutex_);
      arrived_.notify_all();
    }
  }
  // Waits until count notifications have arrived since the last Reset.
  void WaitFor(long count) {
    // The target is stored before the count is read, while the notifier raises the count before it
    // reads the target. With sequentially consistent atomics at least one side sees the other, so
    // the last notification cannot be missed. If all have arrived already, the wait returns at
    // once.
    target_.store(count);
    std::unique_lock<std::mutex> lock(mutex_);
    arrived_.wait(lock, [&] { return count_.load() >= count; });
  }
  // Call it before starting a batch and with no callbacks under way, or late ones count towards
  // the next batch. The huge target means that nobody waits, so notifications stay off the mutex.
  void Reset() {
    target_.store(1L << 62);
    count_.store(0);
  }

 private:
  std::atomic<long> count_{0};
  std::atomic<long> target_{1L << 62};
  std::mutex mutex_;
  std::condition_variable arrived_;
};

// One connection with the objects the cases call.
struct Client {
  std::shared_ptr<tincta::IServer> server;
  std::shared_ptr<tincta::IConfiguration> configuration;
  std::shared_ptr<tincta::ISpotcolors> spotcolors;
  std::shared_ptr<tincta::ISpotcolor> spotcolor;
  std::shared_ptr<tincta::IConversionData> control;
  std::shared_ptr<tincta::IColorDefaults> colorDefaults;
  // Empty unless Subscribe ran; Close uses that to decide whether there is anything to
  // unsubscribe.
  std::shared_ptr<Listener> listener;

  // Each object comes from the one before it, and any null ends the program. After Open returns,
  // the cases can dereference these pointers without checking them.
  void Open() {
    server = tincta::IServer::Connect();
    if (!server) Fail("cannot connect to the service");
    configuration = server->openConfiguration("bench", false, false);
    if (!configuration) Fail("no configuration");
    spotcolors = configuration->getSpotcolors();
    control = configuration->getConversionData();
    colorDefaults = configuration->getColorDefaults();
    if (!spotcolors || !control || !colorDefaults) Fail("the service's objects are missing");
    if (!spotcolors->get(bench::kSmallSpotcolor, spotcolor) || !spotcolor) Fail("no spotcolor");
  }
  // Keeps its own reference to the listener, since the callback cases reset and wait on it and
  // Close needs the same pointer to unsubscribe.
  void Subscribe() {
    listener = std::make_shared<Listener>();
    colorDefaults->subscribe(listener);
  }
  // Uses an ordinary string call as a control channel: the command travels as the argument and the
  // answer comes back as text, for ParseHeap or atof to read. It is a real call on this
  // connection, so its cost must be kept out of or subtracted from what is measured around it.
  std::string Command(const std::string& command) const {
    return control->getIlsConversionData(command);
  }
  void Close() {
    // Unsubscribing needs colorDefaults and the connection, so it comes before the assignment that
    // drops every pointer. Afterwards the listener is empty, and another Close has no effect.
    if (listener) colorDefaults->unsubscribe(listener);
    *this = Client();
  }
};

// ---- raw ping-pong ---------------------------------------------------------------------------

struct RawPeer {
  int fd = -1;
  std::vector<unsigned char> request;
  std::vector<unsigned char> reply;

  // Connects and announces the sizes that every later round trip uses. The mode selects how the
  // service answers: 0 plainly, 1 with a wake-up of an idle thread, 2 through a second thread.
  void Open(const std::string& dir, std::uint32_t requestSize, std::uint32_t replySize,
            std::uint32_t mode = 0) {
    const std::string path = dir + "/" + bench::kRawSocketName;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // Copies the terminating zero too, so path and zero together must fit sun_path. The directory
    // takes 24 characters and the slash one, which leaves the rest for the socket name.
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
      Fail("cannot reach the raw socket");
    // Three 32-bit numbers in host byte order, which is enough because both ends run on the same
    // machine. They are sent once, ahead of the first request.
    const std::uint32_t setup[3] = {requestSize, replySize, mode};
    if (!bench::WriteAll(fd, setup, sizeof setup)) Fail("raw setup failed");
    request.assign(requestSize, 0xa5);
    reply.resize(replySize);
  }
  // Sends one whole request and then reads one whole reply, so at most one is outstanding. The
  // stream has no message borders: if either size differed from the announced one, all later round
  // trips would be out of step.
  void RoundTrip() {
    if (!bench::WriteAll(fd, request.data(), request.size()) ||
        !bench::ReadAll(fd, reply.data(), reply.size()))
      Fail("raw round trip failed");
  }
  void Close() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
};

// ---- everything the cases share --------------------------------------------------------------

struct Bench {
  ServiceProcess service;
  Client plain;       // no stubs: a lone caller reads its own reply
  Client subscribed;  // holds a subscribed listener: its connection has a background reader
  // ConcurrentConnections gives thread i the client at index i, and ConcurrentOneConnection lets
  // every thread use index 0. All are opened in SetUp, so connecting is never part of a timed run.
  Client threads[kMaxThreads];
  RawPeer rawSmall;
  RawPeer rawSmallWake;     // the service also wakes an idle thread before each reply
  RawPeer rawSmallHandOff;  // the service's reading thread hands each request to another
  RawPeer rawLarge;
  tincta::SpotColorDataList list;
  int listBytes = 0;
  // The list encoded once in SetUp. It is the input of the decoding cases and the block that
  // Memcpy copies, so both work on the same bytes.
  std::vector<unsigned char> encoded;
};
// Global because benchmark functions and the captureless lambdas receive no context of their own.
// SetUp must have run before any case, measurement or loop touches it.
Bench* env = nullptr;

// ---- the cases -------------------------------------------------------------------------------

void RawSmall(benchmark::State& state) {
  for (auto _ : state) env->rawSmall.RoundTrip();
}

void RawSmallWake(benchmark::State& state) {
  for (auto _ : state) env->rawSmallWake.RoundTrip();
}

void RawSmallHandOff(benchmark::State& state) {
  for (auto _ : state) env->rawSmallHandOff.RoundTrip();
}

void RawLarge(benchmark::State& state) {
  for (auto _ : state) env->rawLarge.RoundTrip();
  // Counts only the reply's bytes; the short request is left out of the throughput.
  state.SetBytesProcessed(state.iterations() *
                          static_cast<std::int64_t>(env->rawLarge.reply.size()));
}

void CallSmall(benchmark::State& state) {
  tincta::ISpotcolor& spotcolor = *env->plain.spotcolor;
  for (auto _ : state) benchmark::DoNotOptimize(spotcolor.isChanged());
}

// The same call as CallSmall on the connection that holds a listener, so the difference between
// the two is what the background reader costs a caller.
void CallSmallSubscribed(benchmark::State& state) {
  tincta::ISpotcolor& spotcolor = *env->subscribed.spotcolor;
  for (auto _ : state) benchmark::DoNotOptimize(spotcolor.isChanged());
}

// Each iteration is one round trip of the service to the listener, as the service timed it; the
// round trips run in batches of kCallbackBatch, each made by runBatch, which gives the service's
// nanoseconds for the whole batch.
template <class RunBatch>
void CallbackBatches(benchmark::State& state, RunBatch runBatch) {
  // Spreads one batch over many iterations: 2,560,000 ns for 256 callbacks gives 0.00001 s,
  // reported 256 times before the next batch runs. If the library stops in the middle of a batch,
  // the remainder is simply not reported.
  double perCallback = 0;
  int left = 0;
  for (auto _ : state) {
    if (left == 0) {
      const double total = runBatch();
      // atof returns 0 for text that is not a number, so an unusable answer ends up here too.
      // SkipWithError does not leave the loop by itself, hence the break.
      if (total <= 0) {
        state.SkipWithError("the service made no callbacks");
        break;
      }
      perCallback = total * 1e-9 / kCallbackBatch;
      left = kCallbackBatch;
    }
    // Takes effect only because Register marks the callback cases with UseManualTime; the wall
    // time of the iteration itself says nothing, as most iterations make no call.
    state.SetIterationTime(perCallback);
    --left;
  }
}

// Started by a command and waited for without a call in flight.
void CallbackSmall(benchmark::State& state) {
  Client& client = env->subscribed;
  CallbackBatches(state, [&client] {
    // Reset has to come before the command, since callbacks may arrive before the command returns.
    // Only after the local wait does "callbacks wait" fetch the time; sent earlier, it would be a
    // call in flight during the callbacks, which is the nested case.
    client.listener->Reset();
    client.Command("callbacks " + std::to_string(kCallbackBatch));
    client.listener->WaitFor(kCallbackBatch);
    return std::atof(client.Command("callbacks wait").c_str());
  });
}

// The same round trips made inside a call of the client, whose caller reads the socket meanwhile.
void CallbackSmallNested(benchmark::State& state) {
  Client& client = env->subscribed;
  CallbackBatches(state, [&client] {
    // The command's answer already carries the time, so nothing waits on the listener. The
    // listener still counts these callbacks, one reason why CallbackSmall resets it before every
    // batch.
    return std::atof(client.Command("callbacks nested " + std::to_string(kCallbackBatch)).c_str());
  });
}

void CallLarge(benchmark::State& state) {
  tincta::ISpotcolors& spotcolors = *env->plain.spotcolors;
  for (auto _ : state) {
    // The list lives inside the iteration, so freeing its records is timed along with the call and
    // the decoding.
    tincta::SpotColorDataList list = spotcolors.getSpotColorData(bench::kLargeLibrary);
    if (list.size() != static_cast<std::size_t>(bench::kLargeCount)) {
      state.SkipWithError("short list");
      break;
    }
    benchmark::DoNotOptimize(list.data());
  }
}

// Size, one allocation at that size and the encoding, as a stub does for its reply.
void MarshalEncode(benchmark::State& state) {
  const tincta::SpotColorDataList& list = env->list;
  for (auto _ : state) {
    const int size = tincta::SpotColorDataListMarshaller::SizeOf(list);
    // Made anew each time, so that allocating and freeing the stream both belong to the measured
    // cost.
    auto stream = std::make_shared<ByteStream>(static_cast<unsigned int>(size));
    tincta::SpotColorDataListMarshaller::Encode(stream, list, nullptr, nullptr);
    benchmark::DoNotOptimize(stream->Data());
  }
  state.SetBytesProcessed(state.iterations() * env->listBytes);
}

// Decoding and dropping the list, as a proxy's caller does; refilling the stream is not timed.
void MarshalDecode(benchmark::State& state) {
  const std::vector<unsigned char>& bytes = env->encoded;
  for (auto _ : state) {
    // Decoding uses the stream up, so each iteration needs a freshly filled one. The stream and
    // the decoded list are released at the end of the iteration, with the timer running again.
    state.PauseTiming();
    auto stream = std::make_shared<ByteStream>(static_cast<unsigned int>(bytes.size()));
    stream->Write(bytes.data(), static_cast<unsigned int>(bytes.size()));
    state.ResumeTiming();
    tincta::SpotColorDataList list =
        tincta::SpotColorDataListMarshaller::Decode(stream, nullptr, nullptr);
    if (stream->Failed() || list.size() != static_cast<std::size_t>(bench::kLargeCount)) {
      state.SkipWithError("decoding failed");
      break;
    }
    benchmark::DoNotOptimize(list.data());
  }
  state.SetBytesProcessed(state.iterations() * env->listBytes);
}

void Memcpy(benchmark::State& state) {
  const std::vector<unsigned char>& from = env->encoded;
  // The vector fills itself with zeros, so its pages are already mapped when the loop starts and
  // page faults do not distort the copy.
  std::vector<unsigned char> to(from.size());
  for (auto _ : state) {
    std::memcpy(to.data(), from.data(), from.size());
    benchmark::DoNotOptimize(to.data());
    // Makes the compiler assume the written memory is read, so it cannot drop or merge the copies.
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(from.size()));
}

// What the bench service does in getSpotColorData before the stub encodes: copy its list.
void ListCopy(benchmark::State& state) {
  for (auto _ : state) {
    tincta::SpotColorDataList copy = env->list;
    benchmark::DoNotOptimize(copy.data());
  }
}

void ConcurrentConnections(benchmark::State& state) {
  // thread_index counts from 0 and stays below kMaxThreads, because Register asks for no more
  // threads than that.
  tincta::ISpotcolor& spotcolor = *env->threads[state.thread_index()].spotcolor;
  for (auto _ : state) benchmark::DoNotOptimize(spotcolor.isChanged());
  // The library adds up the items of all threads and derives items_per_second from them, so the
  // summary reads the rate of the threads together and not that of one.
  state.SetItemsProcessed(state.iterations());
}

void ConcurrentOneConnection(benchmark::State& state) {
  // Every thread calls through the same object and connection, so this measures how well one
  // socket is shared.
  tincta::ISpotcolor& spotcolor = *env->threads[0].spotcolor;
  for (auto _ : state) benchmark::DoNotOptimize(spotcolor.isChanged());
  state.SetItemsProcessed(state.iterations());
}

// ---- figures measured outside the benchmark loop ---------------------------------------------

struct Figure {
  std::string name;
  double value;
  std::string target;  // "<= 65536", ">= 4", or empty
};
// Filled by the Measure functions before the benchmarks run and printed by PrintSummary after the
// table.
std::vector<Figure> figures;

void AddFigure(const std::string& name, double value, const std::string& target = "") {
  figures.push_back({name, value, target});
}

// Reads the service's answer of two numbers: "1200 45000" becomes 1200 allocations and 45000 live
// bytes. Fields that do not parse keep the values a new HeapCount has.
bench::HeapCount ParseHeap(const std::string& text) {
  bench::HeapCount count;
  std::sscanf(text.c_str(), "%lu %ld", &count.allocations, &count.liveBytes);
  return count;
}

// Waits for the service's reader threads of new connections to settle before reading its memory.
void Settle() { std::this_thread::sleep_for(std::chrono::milliseconds(300)); }

// Takes readings before and after opening the connections and divides the growth by their number:
// 100 more threads in the service, for example, give a figure of 1.0 per connection.
void MeasureIdleConnections() {
  const pid_t pid = env->service.Pid();
  Settle();
  const long long serviceBefore = bench::ResidentBytes(pid);
  const long long clientBefore = bench::ResidentBytes(::getpid());
  const int threadsBefore = bench::ThreadCount(pid);
  // Goes over the plain connection opened in SetUp, so the command adds no connection of its own
  // to the figures.
  env->plain.Command("heap start");
  {
    // The block sets the lifetime: all readings must be taken inside it, while the connections are
    // open. They close at its end, before the heap count is stopped.
    std::vector<std::shared_ptr<tincta::IServer>> idle;
    for (int i = 0; i < kIdleConnections; ++i) {
      idle.push_back(tincta::IServer::Connect());
      if (!idle.back()) Fail("cannot open idle connections");
    }
    Settle();
    const long long serviceAfter = bench::ResidentBytes(pid);
    const long long clientAfter = bench::ResidentBytes(::getpid());
    const int threadsAfter = bench::ThreadCount(pid);
    const bench::HeapCount heap = ParseHeap(env->plain.Command("heap read"));
    AddFigure("idle_connection_service_rss_bytes",
              static_cast<double>(serviceAfter - serviceBefore) / kIdleConnections, "<= 65536");
    AddFigure("idle_connection_service_heap_bytes",
              static_cast<double>(heap.liveBytes) / kIdleConnections);
    AddFigure("idle_connection_service_threads",
              static_cast<double>(threadsAfter - threadsBefore) / kIdleConnections);
    AddFigure("idle_connection_client_rss_bytes",
              static_cast<double>(clientAfter - clientBefore) / kIdleConnections);
  }
  env->plain.Command("heap stop");
}

void MeasurePairs() {
  const pid_t pid = env->service.Pid();
  Client& client = env->plain;
  // Sent ahead of the baselines, so whatever the service allocates for this command stays out of
  // the per-pair figures.
  client.Command("objects " + std::to_string(kPairs));
  std::vector<std::shared_ptr<tincta::ISpotcolor>> held;
  // Reserved before counting starts; otherwise the growth of this vector would be charged to the
  // pairs as client heap.
  held.reserve(kPairs);
  Settle();
  const long long serviceBefore = bench::ResidentBytes(pid);
  const long long clientBefore = bench::ResidentBytes(::getpid());
  client.Command("heap start");
  // Started after the service's count, so the strings of the "heap start" command are not counted
  // on this side.
  bench::StartHeapCount();
  for (int i = 0; i < kPairs; ++i) {
    std::shared_ptr<tincta::ISpotcolor> spotcolor;
    if (!client.spotcolors->get("#" + std::to_string(i), spotcolor) || !spotcolor)
      Fail("cannot get the objects");
    held.push_back(std::move(spotcolor));
  }
  // Read before the next command is sent, because that command allocates in this process as well.
  const bench::HeapCount clientHeap = bench::ReadHeapCount();
  const bench::HeapCount serviceHeap = ParseHeap(client.Command("heap read"));
  const long long serviceAfter = bench::ResidentBytes(pid);
  const long long clientAfter = bench::ResidentBytes(::getpid());
  AddFigure("pair_service_heap_bytes", static_cast<double>(serviceHeap.liveBytes) / kPairs,
            "<= 512");
  AddFigure("pair_client_heap_bytes", static_cast<double>(clientHeap.liveBytes) / kPairs, "<= 512");
  AddFigure("pair_service_rss_bytes", static_cast<double>(serviceAfter - serviceBefore) / kPairs);
  AddFigure("pair_client_rss_bytes", static_cast<double>(clientAfter - clientBefore) / kPairs);
  held.clear();  // one release request each
  // Live bytes the service still holds after the releases; they are spread over the pairs like the
  // other figures, so a value near 0 means that handing objects out leaves nothing behind.
  const bench::HeapCount serviceLeft = ParseHeap(client.Command("heap stop"));
  bench::StopHeapCount();
  AddFigure("pair_service_heap_bytes_after_release",
            static_cast<double>(serviceLeft.liveBytes) / kPairs);
  client.Command("objects drop");
}

// Allocations of count operations on each side, less what the control commands around them cost.
template <class Operation>
void CountAllocations(const std::string& name, Client& client, int count, int commands,
                      Operation operation, const std::string& target) {
  for (int i = 0; i < 50; ++i) operation(1);  // warm: lazily made buffers and threads
  client.Command("heap start");
  bench::StartHeapCount();
  // Two readings in a row calibrate the cost of a command. The local difference covers one
  // complete command, and so does the service's difference between the first and second answer.
  const std::uint64_t localStart = bench::ReadHeapCount().allocations;
  const std::uint64_t first = ParseHeap(client.Command("heap read")).allocations;
  const std::uint64_t localOneCommand = bench::ReadHeapCount().allocations - localStart;
  const std::uint64_t second = ParseHeap(client.Command("heap read")).allocations;
  const std::uint64_t serviceOneCommand = second - first;
  const std::uint64_t localBefore = bench::ReadHeapCount().allocations;
  operation(count);
  const std::uint64_t localAfter = bench::ReadHeapCount().allocations;
  // The answer to "heap stop" carries the counts too, so it serves as the closing reading.
  const std::uint64_t third = ParseHeap(client.Command("heap stop")).allocations;
  bench::StopHeapCount();
  // Between the second and third answer lies one control command besides those inside the
  // operation. With 2 commands, 5 allocations each, 2000 operations and a difference of 8015, the
  // result is (8015 - 15) / 2000 = 4.
  const double service = (static_cast<double>(third - second) -
                          static_cast<double>(serviceOneCommand) * (1 + commands)) /
                         count;
  // The local readings enclose the operation alone, so only its own commands are subtracted,
  // without the extra one: (4020 - 2 * 10) / 2000 = 2.
  const double local = (static_cast<double>(localAfter - localBefore) -
                        static_cast<double>(localOneCommand) * commands) /
                       count;
  AddFigure("allocations_per_" + name + "_client", local, target);
  AddFigure("allocations_per_" + name + "_service", service, target);
}

// In this process: what encoding, decoding and copying the large list allocate, per element. A
// decoded element's floor is its records: SpotColorData, Lab, RgbColor, the cmyk_list buffer, and
// a CMYKContext and a CMYKType for each of the three contexts (10).
void MeasureListAllocations() {
  const double elements = bench::kLargeCount;
  // Each part starts the count again and uses the reading as it is, not as a difference, so it
  // relies on the count beginning from zero here.
  bench::StartHeapCount();
  {
    auto stream = std::make_shared<ByteStream>(
        static_cast<unsigned int>(tincta::SpotColorDataListMarshaller::SizeOf(env->list)));
    tincta::SpotColorDataListMarshaller::Encode(stream, env->list, nullptr, nullptr);
  }
  // A total for the whole list, unlike the two figures below, which are per element.
  AddFigure("allocations_encode_list", static_cast<double>(bench::ReadHeapCount().allocations));
  auto stream = std::make_shared<ByteStream>(static_cast<unsigned int>(env->encoded.size()));
  // The stream is filled before the count restarts, so only what Decode allocates is seen.
  stream->Write(env->encoded.data(), static_cast<unsigned int>(env->encoded.size()));
  bench::StartHeapCount();
  {
    tincta::SpotColorDataList list =
        tincta::SpotColorDataListMarshaller::Decode(stream, nullptr, nullptr);
    // The target leaves 0.1 per element above the floor of 10 for allocations made once per list:
    // 1000 elements may take 10,100 in all.
    AddFigure("allocations_per_element_decode",
              static_cast<double>(bench::ReadHeapCount().allocations) / elements, "<= 10.1");
  }
  bench::StartHeapCount();
  {
    tincta::SpotColorDataList copy = env->list;
    AddFigure("allocations_per_element_copy",
              static_cast<double>(bench::ReadHeapCount().allocations) / elements);
  }
  bench::StopHeapCount();
}

void MeasureAllocations() {
  CountAllocations(
      "call", env->plain, kCountedCalls, 0,
      [](int n) {
        for (int i = 0; i < n; ++i) benchmark::DoNotOptimize(env->plain.spotcolor->isChanged());
      },
      "<= 6");
  CountAllocations(
      "call_subscribed", env->subscribed, kCountedCalls, 0,
      [](int n) {
        for (int i = 0; i < n; ++i)
          benchmark::DoNotOptimize(env->subscribed.spotcolor->isChanged());
      },
      "<= 6");
  // Two commands start and wait for the batch.
  CountAllocations(
      "callback", env->subscribed, kCountedCalls, 2,
      [](int n) {
        Client& client = env->subscribed;
        // One batch of n callbacks, so the two commands are sent once however large n is. The
        // warm-up calls go through the same sequence with n = 1.
        client.listener->Reset();
        client.Command("callbacks " + std::to_string(n));
        client.listener->WaitFor(n);
        client.Command("callbacks wait");
      },
      "<= 6");
}

// ---- results ---------------------------------------------------------------------------------

// Keeps the median of every case for the summary while the console shows the table.
class Reporter : public benchmark::ConsoleReporter {
 public:
  // Colour only when stdout is a terminal; in a file or pipe the escape codes would get in the way
  // of scripts.
  Reporter() : ConsoleReporter(::isatty(1) ? OO_Defaults : OO_Tabular) {}
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      if (run.error_occurred) continue;
      const bool median = run.run_type == Run::RT_Aggregate && run.aggregate_name == "median";
      // A single repetition reports no aggregates: its one run is its median.
      const bool single = run.run_type == Run::RT_Iteration && run.repetitions <= 1;
      if (!median && !single) continue;
      // The key is the run name without the "_median" suffix but with parts such as "/manual_time"
      // or "/threads:8". Find and the concurrent lookups in PrintSummary depend on that form.
      Result& result = results[run.run_name.str()];
      // The adjusted time is per iteration in the case's own unit, and the multiplier is units per
      // second: 12.5 microseconds become 12.5 / 1e6 seconds. The summary is thus independent of
      // the units chosen in Register.
      result.seconds = run.GetAdjustedRealTime() / benchmark::GetTimeUnitMultiplier(run.time_unit);
      auto items = run.counters.find("items_per_second");
      if (items != run.counters.end()) result.perSecond = items->second.value;
    }
  }
  struct Result {
    double seconds = 0;
    // Stays 0 for cases that do not call SetItemsProcessed.
    double perSecond = 0;
  };
  std::map<std::string, Result> results;
};

const Reporter::Result* Find(const Reporter& reporter, const std::string& name) {
  for (const auto& entry : reporter.results) {
    // Accepts the plain name or the name followed by a slash, so "callback_small" finds
    // "callback_small/manual_time" but not "callback_small_nested/manual_time". The pointer
    // returned belongs to the reporter's map.
    if (entry.first == name || entry.first.rfind(name + "/", 0) == 0) return &entry.second;
  }
  return nullptr;
}

std::string Verdict(double value, const std::string& target) {
  if (target.empty()) return "";
  // The number starts at offset 3, so a target must be two operator characters, one space and the
  // bound, as in "<= 1.2". Only the first character picks the direction, and a value equal to the
  // bound passes.
  const double bound = std::atof(target.c_str() + 3);
  const bool ok = target[0] == '<' ? value <= bound : value >= bound;
  return " target " + target + (ok ? " ok" : " MISSED");
}

void PrintSummary(const Reporter& reporter) {
  std::printf("\nsummary\n");
  const char* cases[] = {"raw_small",
                         "raw_small_wake",
                         "raw_small_handoff",
                         "call_small",
                         "call_small_subscribed",
                         "callback_small",
                         "callback_small_nested",
                         "raw_large",
                         "call_large",
                         "marshal_encode",
                         "marshal_decode",
                         "memcpy",
                         "list_copy"};
  // Microseconds by case name, holding only cases that ran. A filter on the command line can leave
  // any of them out.
  std::map<std::string, double> us;
  for (const char* name : cases) {
    if (const Reporter::Result* result = Find(reporter, name)) {
      us[name] = result->seconds * 1e6;
      std::printf("time_us %s %.3f\n", name, us[name]);
    }
  }
  // Guards every ratio, because us[name] would insert a 0 for a missing case and the division
  // would print nonsense.
  auto has = [&](std::initializer_list<const char*> names) {
    for (const char* name : names)
      if (us.count(name) == 0) return false;
    return true;
  };
  auto ratio = [&](const std::string& name, double value, const std::string& target) {
    std::printf("ratio %s %.2f%s\n", name.c_str(), value, Verdict(value, target).c_str());
  };
  if (has({"raw_small", "call_small"}))
    ratio("call_small/raw_small", us["call_small"] / us["raw_small"], "<= 1.2");
  if (has({"raw_small", "callback_small"}))
    ratio("callback_small/raw_small", us["callback_small"] / us["raw_small"], "<= 1.3");
  if (has({"raw_small", "call_small_subscribed"}))
    ratio("call_small_subscribed/raw_small", us["call_small_subscribed"] / us["raw_small"],
          "<= 1.6");
  if (has({"raw_small", "raw_small_wake"}))
    ratio("raw_small_wake/raw_small", us["raw_small_wake"] / us["raw_small"], "");
  if (has({"raw_small", "raw_small_handoff"}))
    ratio("raw_small_handoff/raw_small", us["raw_small_handoff"] / us["raw_small"], "");
  if (has({"raw_small", "callback_small_nested"}))
    ratio("callback_small_nested/raw_small", us["callback_small_nested"] / us["raw_small"], "");
  if (has({"marshal_encode", "marshal_decode", "memcpy"}))
    ratio("(marshal_encode+marshal_decode)/memcpy",
          (us["marshal_encode"] + us["marshal_decode"]) / us["memcpy"], "<= 100");
  // Making and dropping the list's records, as a copy of it does, against the same bytes: what
  // any decoding of the list must at least cost.
  if (has({"list_copy", "memcpy"}))
    ratio("list_copy/memcpy", us["list_copy"] / us["memcpy"], "");
  if (has({"call_large", "raw_large", "marshal_encode", "marshal_decode"})) {
    // What the large call must cost: the same bytes over the raw socket plus encoding and
    // decoding. With 100, 50 and 150 us the limit is 300, and a call of 330 us prints 1.10, within
    // the target.
    const double limit = us["raw_large"] + us["marshal_encode"] + us["marshal_decode"];
    ratio("call_large/(raw_large+marshal_encode+marshal_decode)", us["call_large"] / limit,
          "<= 1.2");
    if (us.count("list_copy") != 0)
      ratio("call_large/(raw_large+marshal_encode+marshal_decode+list_copy)",
            us["call_large"] / (limit + us["list_copy"]), "");
  }

  // Thread counts come last in the names: "concurrent/connections/real_time/threads:8".
  std::map<std::string, double> rates;
  for (const char* family : {"concurrent/connections", "concurrent/one_connection"}) {
    for (int threads = 1; threads <= kMaxThreads; threads *= 2) {
      // The printed name drops the "/real_time" part that the library adds, while the lookup below
      // needs it.
      const std::string name = std::string(family) + "/threads:" + std::to_string(threads);
      const std::string full =
          std::string(family) + "/real_time/threads:" + std::to_string(threads);
      auto found = reporter.results.find(full);
      if (found == reporter.results.end()) continue;
      rates[name] = found->second.perSecond;
      std::printf("calls_per_second %s %.0f\n", name.c_str(), found->second.perSecond);
    }
  }
  const std::string one = "concurrent/connections/threads:1";
  // Both families are divided by the same baseline, one thread on its own connection. With 50,000
  // calls per second there and 220,000 for eight connections the ratio is 4.40. The check for a
  // positive rate prevents a division by zero.
  if (rates.count(one) != 0 && rates[one] > 0) {
    if (rates.count("concurrent/connections/threads:8") != 0)
      ratio("concurrent/connections/threads:8/threads:1",
            rates["concurrent/connections/threads:8"] / rates[one], ">= 4");
    if (rates.count("concurrent/one_connection/threads:8") != 0)
      ratio("concurrent/one_connection/threads:8/threads:1",
            rates["concurrent/one_connection/threads:8"] / rates[one], ">= 2");
  }
  for (const Figure& figure : figures) {
    std::printf("figure %s %.1f%s\n", figure.name.c_str(), figure.value,
                Verdict(figure.value, figure.target).c_str());
  }
  std::fflush(stdout);
}

// ---- set-up ----------------------------------------------------------------------------------

void SetUp(const char* argv0) {
  // The service has to be up before any client opens, as Start also sets the runtime directory in
  // which the clients look for it.
  env = new Bench;
  env->service.Start(ServiceProgram(argv0));
  env->plain.Open();
  env->subscribed.Open();
  env->subscribed.Subscribe();
  for (Client& client : env->threads) client.Open();

  // Built in this process for the marshalling and copy cases. Its encoded size also sets the reply
  // size of rawLarge, so the raw frame matches a real reply only as long as the service returns
  // the same list.
  env->list = bench::MakeSpotColorList(bench::kLargeCount);
  env->listBytes = tincta::SpotColorDataListMarshaller::SizeOf(env->list);
  auto stream = std::make_shared<ByteStream>(static_cast<unsigned int>(env->listBytes));
  tincta::SpotColorDataListMarshaller::Encode(stream, env->list, nullptr, nullptr);
  if (stream->Failed()) Fail("encoding the list failed");
  env->encoded.assign(stream->Data(), stream->Data() + stream->Size());

  // The raw frames are the runtime's frames of the calls: isChanged() is the request header
  // alone and a one-byte bool back; getSpotColorData(name) adds the name, and its reply is the
  // list.
  const std::uint32_t libraryLength = static_cast<std::uint32_t>(std::strlen(bench::kLargeLibrary));
  env->rawSmall.Open(env->service.Dir(), bench::kFrameHeader + bench::kRequestHeader,
                     bench::kFrameHeader + 1);
  // Same sizes as rawSmall here and in the next peer. Only the mode differs, so any difference in
  // time comes from how the service's threads handle the request.
  env->rawSmallWake.Open(env->service.Dir(), bench::kFrameHeader + bench::kRequestHeader,
                         bench::kFrameHeader + 1, 1);
  env->rawSmallHandOff.Open(env->service.Dir(), bench::kFrameHeader + bench::kRequestHeader,
                            bench::kFrameHeader + 1, 2);
  env->rawLarge.Open(env->service.Dir(),
                     bench::kFrameHeader + bench::kRequestHeader + 4 + libraryLength,
                     bench::kFrameHeader + static_cast<std::uint32_t>(env->listBytes));
}

void TearDown() {
  env->rawSmall.Close();
  env->rawSmallWake.Close();
  env->rawSmallHandOff.Close();
  env->rawLarge.Close();
  // The clients close while the service still runs, because closing the subscribed one makes an
  // unsubscribe call. Stop comes last and waits for the process to end.
  for (Client& client : env->threads) client.Close();
  env->subscribed.Close();
  env->plain.Close();
  env->service.Stop();
}

void Register() {
  using benchmark::RegisterBenchmark;
  // The unit affects only the console table; Reporter converts the times back to seconds for the
  // summary.
  auto small = [](benchmark::internal::Benchmark* b) { b->Unit(benchmark::kMicrosecond); };
  small(RegisterBenchmark("raw_small", RawSmall));
  small(RegisterBenchmark("raw_small_wake", RawSmallWake));
  small(RegisterBenchmark("raw_small_handoff", RawSmallHandOff));
  small(RegisterBenchmark("call_small", CallSmall));
  small(RegisterBenchmark("call_small_subscribed", CallSmallSubscribed));
  small(RegisterBenchmark("callback_small", CallbackSmall)->UseManualTime());
  small(RegisterBenchmark("callback_small_nested", CallbackSmallNested)->UseManualTime());
  small(RegisterBenchmark("raw_large", RawLarge));
  small(RegisterBenchmark("call_large", CallLarge));
  small(RegisterBenchmark("marshal_encode", MarshalEncode));
  small(RegisterBenchmark("marshal_decode", MarshalDecode));
  small(RegisterBenchmark("memcpy", Memcpy));
  small(RegisterBenchmark("list_copy", ListCopy));
  // One registration per thread count. UseRealTime bases the rate on wall time and puts
  // "/real_time" into the name, which PrintSummary expects.
  for (int threads = 1; threads <= kMaxThreads; threads *= 2) {
    small(RegisterBenchmark("concurrent/connections", ConcurrentConnections)
              ->Threads(threads)
              ->UseRealTime());
  }
  for (int threads = 1; threads <= kMaxThreads; threads *= 2) {
    small(RegisterBenchmark("concurrent/one_connection", ConcurrentOneConnection)
              ->Threads(threads)
              ->UseRealTime());
  }
}

// For profilers and system-call counters: one case, count times, without the benchmark library
// around it (callbacks and marshalling run as in the cases above; the concurrent cases share the
// count among their threads).
int Loop(const std::string& name, long count) {
  using Clock = std::chrono::steady_clock;
  // Each entry performs one operation. The callback and concurrent cases are handled below, since
  // they take the whole count at once.
  std::map<std::string, std::function<void()>> cases = {
      {"raw_small", [] { env->rawSmall.RoundTrip(); }},
      {"raw_large", [] { env->rawLarge.RoundTrip(); }},
      {"raw_small_wake", [] { env->rawSmallWake.RoundTrip(); }},
      {"raw_small_handoff", [] { env->rawSmallHandOff.RoundTrip(); }},
      {"call_small", [] { benchmark::DoNotOptimize(env->plain.spotcolor->isChanged()); }},
      {"call_small_subscribed",
       [] { benchmark::DoNotOptimize(env->subscribed.spotcolor->isChanged()); }},
      {"call_large",
       [] {
         benchmark::DoNotOptimize(env->plain.spotcolors->getSpotColorData(bench::kLargeLibrary));
       }},
      {"marshal_encode",
       [] {
         auto stream = std::make_shared<ByteStream>(static_cast<unsigned int>(env->listBytes));
         tincta::SpotColorDataListMarshaller::Encode(stream, env->list, nullptr, nullptr);
         benchmark::DoNotOptimize(stream->Data());
       }},
      {"marshal_decode",
       [] {
         auto stream = std::make_shared<ByteStream>(static_cast<unsigned int>(env->encoded.size()));
         stream->Write(env->encoded.data(), static_cast<unsigned int>(env->encoded.size()));
         benchmark::DoNotOptimize(
             tincta::SpotColorDataListMarshaller::Decode(stream, nullptr, nullptr));
       }},
  };
  const Clock::time_point start = Clock::now();
  if (name.rfind("concurrent/", 0) == 0) {
    // "concurrent/connections/<threads>" or "concurrent/one_connection/<threads>"
    const bool shared = name.rfind("concurrent/one_connection/", 0) == 0;
    // The thread count follows the last slash: "concurrent/connections/4" gives 4. atoi turns a
    // missing or malformed number into 0, which the range check rejects.
    const int threads = std::atoi(name.c_str() + name.rfind('/') + 1);
    if (threads < 1 || threads > kMaxThreads) Fail("1 to 8 threads");
    std::vector<std::thread> running;
    for (int t = 0; t < threads; ++t) {
      // Everything is captured by value, t above all, because the loop changes it while earlier
      // threads are already running. A count of 100000 on 8 threads means 12500 calls each.
      running.emplace_back([t, shared, count, threads] {
        tincta::ISpotcolor& spotcolor = *env->threads[shared ? 0 : t].spotcolor;
        for (long i = 0; i < count / threads; ++i) benchmark::DoNotOptimize(spotcolor.isChanged());
      });
    }
    for (std::thread& thread : running) thread.join();
  } else if (name == "callback_small" || name == "callback_small_nested") {
    Client& client = env->subscribed;
    if (name == "callback_small") {
      // The sequence of CallbackSmall, but with the whole count as a single batch.
      client.listener->Reset();
      client.Command("callbacks " + std::to_string(count));
      client.listener->WaitFor(count);
      client.Command("callbacks wait");
    } else {
      client.Command("callbacks nested " + std::to_string(count));
    }
  } else {
    // Looked up once, outside the loop, so the search is not repeated for each operation.
    auto found = cases.find(name);
    if (found == cases.end()) Fail("no loop for " + name);
    for (long i = 0; i < count; ++i) found->second();
  }
  // Wall time of everything since start, including the creation and joining of threads in the
  // concurrent cases. 100000 calls in 1.5 s print as 15.000 us_per_op.
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  std::printf("loop %s count %ld us_per_op %.3f service_pid %d\n", name.c_str(), count,
              seconds * 1e6 / count, static_cast<int>(env->service.Pid()));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // --loop=<case> [--loop_count=<n>]: only that case, n times (for perf, strace, callgrind).
  std::string loop;
  long loopCount = 100000;
  std::vector<char*> rest;
  for (int i = 1; i < argc; ++i) {
    // The lengths 7 and 13 are those of the prefixes. "--loop_count=" cannot match the first test,
    // since its seventh character is an underscore and not an equals sign.
    if (std::strncmp(argv[i], "--loop=", 7) == 0) {
      loop = argv[i] + 7;
    } else if (std::strncmp(argv[i], "--loop_count=", 13) == 0) {
      loopCount = std::atol(argv[i] + 13);
    } else {
      rest.push_back(argv[i]);
    }
  }
  // This path never initialises the benchmark library, so arguments collected in rest have no
  // effect here.
  if (!loop.empty()) {
    SetUp(argv[0]);
    const int status = Loop(loop, loopCount);
    TearDown();
    return status;
  }

  // Defaults first, so that the same flags given on the command line win.
  std::vector<char*> args{argv[0]};
  // Writable arrays, because the argument vector holds char pointers and not const ones.
  char repetitions[] = "--benchmark_repetitions=5";
  char aggregates[] = "--benchmark_report_aggregates_only=true";
  char minTime[] = "--benchmark_min_time=0.3";
  // Mixes the repetitions of different cases, so a slow drift of the machine falls on all of them
  // and not on one.
  char interleave[] = "--benchmark_enable_random_interleaving=true";
  args.insert(args.end(), {repetitions, aggregates, minTime, interleave});
  args.insert(args.end(), rest.begin(), rest.end());
  // Taken before the null pointer is appended: argv ends with a null that argc does not count.
  int count = static_cast<int>(args.size());
  args.push_back(nullptr);
  // Removes the flags it knows and lowers count, so whatever is left is unknown. The check below
  // then ends the program before a service has been started.
  benchmark::Initialize(&count, args.data());
  if (benchmark::ReportUnrecognizedArguments(count, args.data())) return 2;

  SetUp(argv[0]);
  // The memory figures come first, while both processes are fresh: memory freed by earlier work
  // can be reused without raising resident bytes, which would make the growth look too small.
  MeasureIdleConnections();
  MeasurePairs();
  MeasureAllocations();
  MeasureListAllocations();
  Register();
  Reporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  PrintSummary(reporter);
  TearDown();
  benchmark::Shutdown();
  return 0;
}
