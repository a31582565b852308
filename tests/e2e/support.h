// What the end-to-end tests share: a runtime dir of their own, the captured records, and the
// service process with its line protocol.
#ifndef TINCTA_TESTS_E2E_SUPPORT_H
#define TINCTA_TESTS_E2E_SUPPORT_H

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <tovi/tovi.h>

extern char** environ;

namespace e2e {

// Every wait is for an event; the bound only keeps a broken build from hanging.
constexpr std::chrono::seconds kBound{60};

constexpr const char* kConnectorSource = "src/tinctaconnector.cpp";
constexpr const char* kConnectFunction = "velt::iface::tincta::IServerConnector::Connect";
constexpr const char* kUnreachable = "The colour service could not be reached";

// A fresh SENDRA_RUNTIME_DIR, set for this process and the processes it starts.
class RuntimeDir {
 public:
  RuntimeDir() {
    char pattern[] = "/tmp/tincta-e2e-XXXXXX";
    if (::mkdtemp(pattern) != nullptr) path_ = pattern;
    ::setenv("SENDRA_RUNTIME_DIR", path_.c_str(), 1);
  }
  ~RuntimeDir() {
    ::unsetenv("SENDRA_RUNTIME_DIR");
    std::error_code ignored;
    if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
  }
  RuntimeDir(const RuntimeDir&) = delete;
  RuntimeDir& operator=(const RuntimeDir&) = delete;

  const std::string& Path() const { return path_; }
  std::string Socket() const { return path_ + "/TINCTA.sock"; }
  bool Listening() const { return std::filesystem::exists(Socket()); }

 private:
  std::string path_;
};

// The records of this process while it lives.
class Records {
 public:
  Records() {
    previous_ = tovi::SetRecordSink([this](const tovi::Record& record) {
      std::lock_guard<std::mutex> lock(mutex_);
      records_.push_back(record);
    });
  }
  ~Records() { tovi::SetRecordSink(std::move(previous_)); }
  Records(const Records&) = delete;
  Records& operator=(const Records&) = delete;

  // This library's records of the kind ("fatal" or "trace"), in order.
  std::vector<tovi::Record> Own(const std::string& kind = "fatal") const {
    std::vector<tovi::Record> own;
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& record : records_) {
      if (record.component == "TINCTA" && record.kind == kind) own.push_back(record);
    }
    return own;
  }
  std::vector<std::string> OwnMessages(const std::string& kind = "fatal") const {
    std::vector<std::string> messages;
    for (const auto& record : Own(kind)) messages.push_back(record.message);
    return messages;
  }
  void Clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    records_.clear();
  }

 private:
  mutable std::mutex mutex_;
  std::vector<tovi::Record> records_;
  tovi::RecordSink previous_;
};

// Set once, waited for with the bound.
class Event {
 public:
  void Set() {
    std::lock_guard<std::mutex> lock(mutex_);
    ++count_;
    cv_.notify_all();
  }
  bool WaitFor(int count = 1) {
    std::unique_lock<std::mutex> lock(mutex_);
    return cv_.wait_for(lock, kBound, [&] { return count_ >= count; });
  }
  int Count() {
    std::lock_guard<std::mutex> lock(mutex_);
    return count_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  int count_ = 0;
};

// The test service program, talked to over its stdin and stdout.
class ServiceProcess {
 public:
  ServiceProcess() = default;
  ~ServiceProcess() { Kill(); }
  ServiceProcess(const ServiceProcess&) = delete;
  ServiceProcess& operator=(const ServiceProcess&) = delete;

  // Starts it with the argument (if any) and waits for "ready".
  bool Start(const std::string& argument = {}) {
    ::signal(SIGPIPE, SIG_IGN);  // a service that died must fail the test, not end it
    Kill();
    eof_ = false;
    pending_.clear();
    lines_.clear();
    int in[2];
    int out[2];
    if (::pipe2(in, O_CLOEXEC) != 0) return false;
    if (::pipe2(out, O_CLOEXEC) != 0) {
      ::close(in[0]);
      ::close(in[1]);
      return false;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    std::string program = TINCTA_TEST_SERVICE;
    std::vector<char*> argv{program.data()};
    std::string copy = argument;
    if (!copy.empty()) argv.push_back(copy.data());
    argv.push_back(nullptr);
    const int spawned =
        ::posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    input_ = in[1];
    output_ = out[0];
    if (spawned != 0) {
      pid_ = -1;
      return false;
    }
    return WaitForLine("ready");
  }

  bool Running() const { return pid_ > 0; }

  // Sends the command and waits for its answer.
  bool Command(const std::string& command) {
    const std::string line = command + "\n";
    if (::write(input_, line.data(), line.size()) != static_cast<ssize_t>(line.size()))
      return false;
    return WaitForLine("done " + command);
  }

  // Waits for a line that has not been waited for before; lines may arrive in any order.
  bool WaitForLine(const std::string& text) {
    const auto deadline = std::chrono::steady_clock::now() + kBound;
    for (;;) {
      for (auto it = lines_.begin(); it != lines_.end(); ++it) {
        if (*it == text) {
          lines_.erase(it);
          return true;
        }
      }
      if (!ReadSome(deadline)) return false;
    }
  }

  // Ends it by end of input or by SIGTERM and reaps it: its exit status, or -1.
  int Stop(bool bySignal = false) {
    if (!Running()) return -1;
    if (bySignal) ::kill(pid_, SIGTERM);
    CloseInput();
    const auto deadline = std::chrono::steady_clock::now() + kBound;
    while (ReadSome(deadline)) {
    }
    const bool ended = eof_;
    if (!ended) ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    CloseOutput();
    if (!ended) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

  // Ends it at once, as a crash would, leaving its socket behind.
  void Kill() {
    if (Running()) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
      pid_ = -1;
    }
    CloseInput();
    CloseOutput();
  }

 private:
  // Reads what is there into lines; false at end of output or at the deadline.
  bool ReadSome(std::chrono::steady_clock::time_point deadline) {
    if (output_ < 0 || eof_) return false;
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd ready{output_, POLLIN, 0};
      const int polled = ::poll(&ready, 1, static_cast<int>(left.count()));
      if (polled < 0 && errno == EINTR) continue;
      if (polled <= 0) return false;
      char chunk[512];
      const ssize_t got = ::read(output_, chunk, sizeof chunk);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) {
        eof_ = true;
        return false;
      }
      pending_.append(chunk, static_cast<std::size_t>(got));
      for (std::size_t end; (end = pending_.find('\n')) != std::string::npos;) {
        lines_.push_back(pending_.substr(0, end));
        pending_.erase(0, end + 1);
      }
      return true;
    }
  }
  void CloseInput() {
    if (input_ >= 0) ::close(input_);
    input_ = -1;
  }
  void CloseOutput() {
    if (output_ >= 0) ::close(output_);
    output_ = -1;
  }

  pid_t pid_ = -1;
  int input_ = -1;
  int output_ = -1;
  bool eof_ = false;
  std::string pending_;
  std::vector<std::string> lines_;
};

}  // namespace e2e

#endif
