// Fakes and helpers of the runtime's tests: a scripted stub, a proxy that releases like the
// library's, a small test protocol, log capture, events, child processes.
#ifndef TINCTA_TESTS_RUNTIME_SUPPORT_H
#define TINCTA_TESTS_RUNTIME_SUPPORT_H

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "tovi/tovi.h"
#include "velt/hofkit/sendra/sendra.h"

namespace rt {

using velt::hofkit::sendra::ByteStream;
using velt::hofkit::sendra::ConnectionHandler;
using velt::hofkit::sendra::IntMarshaller;
using velt::hofkit::sendra::IProxy;
using velt::hofkit::sendra::IStub;
using velt::hofkit::sendra::ProxyFactory;
using velt::hofkit::sendra::StringMarshaller;
using velt::hofkit::sendra::StubFactory;

using Handler = std::shared_ptr<ConnectionHandler>;
using Stream = std::shared_ptr<ByteStream>;

// The test protocol: after the object id, a module byte, a method id and the method's ints and
// text. Method 1 is the release of references, as in the library.
constexpr int kRelease = 1;

inline Stream Request(ConnectionHandler& handler, int objectId, int method,
                      std::vector<int> ints = {}, const std::string& text = std::string()) {
  Stream request =
      handler.Allocate(9 + 4 * static_cast<int>(ints.size()) + StringMarshaller::SizeOf(text));
  IntMarshaller::Encode(*request, objectId);
  unsigned char module = 0;
  request->Write(&module, 1);
  IntMarshaller::Encode(*request, method);
  for (int value : ints) IntMarshaller::Encode(*request, value);
  StringMarshaller::Encode(*request, text);
  return request;
}

inline Stream TextReply(ConnectionHandler& handler, const std::string& text) {
  Stream reply = handler.Allocate(StringMarshaller::SizeOf(text));
  StringMarshaller::Encode(*reply, text);
  return reply;
}

inline std::string Text(const Stream& reply) {
  return reply ? StringMarshaller::Decode(*reply) : "<none>";
}

// What a call gives back: its text, or "<none>" when there was no reply.
inline std::string Call(const Handler& handler, int objectId, int method,
                        std::vector<int> ints = {}, const std::string& text = std::string()) {
  Stream reply = handler->Send(Request(*handler, objectId, method, std::move(ints), text), true);
  return Text(reply);
}

class Event {
 public:
  void Set() {
    std::lock_guard<std::mutex> lock(mutex_);
    set_ = true;
    cv_.notify_all();
  }
  void Wait() {
    std::unique_lock<std::mutex> lock(mutex_);
    cv_.wait(lock, [this] { return set_; });
  }
  bool IsSet() {
    std::lock_guard<std::mutex> lock(mutex_);
    return set_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool set_ = false;
};

// A count that can be waited for.
class Counter {
 public:
  void Add(int delta = 1) {
    std::lock_guard<std::mutex> lock(mutex_);
    value_ += delta;
    cv_.notify_all();
  }
  int Get() {
    std::lock_guard<std::mutex> lock(mutex_);
    return value_;
  }
  void WaitFor(int value) {
    std::unique_lock<std::mutex> lock(mutex_);
    cv_.wait(lock, [&] { return value_ == value; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  int value_ = 0;
};

// An implementation object whose end is counted.
inline std::shared_ptr<int> Tracked(Counter& alive) {
  alive.Add(1);
  return std::shared_ptr<int>(new int(0), [&alive](int* p) {
    delete p;
    alive.Add(-1);
  });
}

// A stub as the library's: count from 1, the release method hands the count to the runtime; other
// methods run the body.
class TestStub : public IStub, public std::enable_shared_from_this<TestStub> {
 public:
  using Body = std::function<Stream(int method, ByteStream& request, const Handler& handler,
                                    TestStub& self)>;

  TestStub(void* object, int objectId, std::shared_ptr<void> implementation, Body body,
           std::string name)
      : object_(object),
        objectId_(objectId),
        implementation_(std::move(implementation)),
        body_(std::move(body)),
        name_(std::move(name)) {}

  int GetObjectId() override { return objectId_; }
  void* GetObjectPointer() override { return object_; }
  Stream Receive(Stream request, Handler handler) override {
    request->Read(1);
    int method = IntMarshaller::Decode(*request);
    if (method == kRelease) {
      int count = IntMarshaller::Decode(*request);
      handler->DecreaseStubReferenceCount(shared_from_this(), count, name_);
      return handler->Allocate(0);
    }
    return body_ ? body_(method, *request, handler, *this) : nullptr;
  }
  void IncreaseReferenceCount() override { ++count; }
  int DecreaseReferenceCount(int by) override { return count -= by; }
  bool IsValid() override { return true; }

  std::atomic<int> count{1};

 private:
  void* object_;
  int objectId_;
  std::shared_ptr<void> implementation_;
  Body body_;
  std::string name_;
};

inline StubFactory MakeStubFactory(std::shared_ptr<void> implementation, TestStub::Body body,
                                   std::string name = "Test", Counter* calls = nullptr) {
  return [implementation, body, name, calls](void* object, int objectId,
                                             Handler handler) -> std::shared_ptr<IStub> {
    (void)handler;
    if (calls != nullptr) calls->Add();
    return std::make_shared<TestStub>(object, objectId, implementation, body, name);
  };
}

// A proxy as the library's: count from 1; its end sends the release with the count and removes it.
class TestProxy : public IProxy {
 public:
  TestProxy(int objectId, Handler handler) : objectId_(objectId), handler_(std::move(handler)) {}
  ~TestProxy() override {
    if (beforeRelease) beforeRelease(*this);
    try {
      Stream request = handler_->Allocate(13);
      IntMarshaller::Encode(*request, objectId_);
      unsigned char module = 0;
      request->Write(&module, 1);
      IntMarshaller::Encode(*request, kRelease);
      IntMarshaller::Encode(*request, count.load());
      Stream reply = handler_->Send(request, true);
      if (reply) handler_->Free(reply);
      handler_->RemoveProxy(objectId_);
    } catch (...) {
    }
  }
  int GetObjectId() override { return objectId_; }
  void IncreaseReferenceCount() override { ++count; }

  std::string Call(int method, std::vector<int> ints = {},
                   const std::string& text = std::string()) {
    return rt::Call(handler_, objectId_, method, std::move(ints), text);
  }
  const Handler& handler() const { return handler_; }

  std::atomic<int> count{1};
  std::function<void(TestProxy&)> beforeRelease;

 private:
  int objectId_;
  Handler handler_;
};

inline ProxyFactory MakeProxyFactory(Counter* calls = nullptr) {
  return [calls](int objectId, Handler handler) -> std::shared_ptr<IProxy> {
    if (calls != nullptr) calls->Add();
    return std::make_shared<TestProxy>(objectId, std::move(handler));
  };
}

inline std::shared_ptr<TestProxy> ProxyFor(const Handler& handler, int objectId) {
  return std::static_pointer_cast<TestProxy>(
      handler->GetOrCreateProxy(objectId, MakeProxyFactory()));
}

// Records of the runtime (component "SENDRA") while it lives.
class LogCapture {
 public:
  LogCapture() {
    previous_ = tovi::SetRecordSink([this](const tovi::Record& record) {
      if (record.component != "SENDRA") return;
      std::lock_guard<std::mutex> lock(mutex_);
      messages_.push_back(record.message);
      cv_.notify_all();
    });
  }
  ~LogCapture() { tovi::SetRecordSink(previous_); }
  bool Has(const std::string& text) {
    std::lock_guard<std::mutex> lock(mutex_);
    return HasLocked(text);
  }
  void WaitFor(const std::string& text) {
    std::unique_lock<std::mutex> lock(mutex_);
    cv_.wait(lock, [&] { return HasLocked(text); });
  }
  void Clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    messages_.clear();
  }

 private:
  bool HasLocked(const std::string& text) {
    for (const auto& message : messages_) {
      if (message.find(text) != std::string::npos) return true;
    }
    return false;
  }
  tovi::RecordSink previous_;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<std::string> messages_;
};

class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    if (const char* old = std::getenv(name)) {
      had_ = true;
      old_ = old;
    }
    ::setenv(name, value.c_str(), 1);
  }
  ~ScopedEnv() {
    if (had_) {
      ::setenv(name_, old_.c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  const char* name_;
  bool had_ = false;
  std::string old_;
};

// A fresh runtime dir (SENDRA_RUNTIME_DIR) for one test.
class TempRuntimeDir {
 public:
  TempRuntimeDir() : path_(Make()), env_("SENDRA_RUNTIME_DIR", path_) {}
  ~TempRuntimeDir() {
    std::string command = "rm -rf '" + path_ + "'";
    if (std::system(command.c_str()) != 0) {
    }
  }
  const std::string& path() const { return path_; }

 private:
  static std::string Make() {
    char name[] = "/tmp/sendra-test-XXXXXX";
    const char* made = ::mkdtemp(name);
    return made != nullptr ? made : "/tmp/sendra-test-failed";
  }
  std::string path_;
  ScopedEnv env_;
};

// A child process; it talks with the parent through two pipes.
class Child {
 public:
  // body runs in the child, whose exit status is its result.
  explicit Child(const std::function<int(Child&)>& body) {
    if (::pipe(up_) != 0 || ::pipe(down_) != 0) std::abort();
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(up_[0]);
      ::close(down_[1]);
      int status = body(*this);
      ::_exit(status);
    }
    ::close(up_[1]);
    ::close(down_[0]);
  }
  ~Child() {
    ::close(down_[1]);
    if (pid_ > 0 && !reaped_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    ::close(up_[0]);
  }
  // Either side: one int to the other.
  void Tell(int value) {
    int fd = pid_ == 0 ? up_[1] : down_[1];
    if (::write(fd, &value, sizeof value) != sizeof value) {
    }
  }
  // Either side: the next int from the other, or -1 when it has gone.
  int Hear() {
    int fd = pid_ == 0 ? down_[0] : up_[0];
    int value = -1;
    return ::read(fd, &value, sizeof value) == sizeof value ? value : -1;
  }
  // Parent: waits for the child's end; its exit status, or 128 + signal.
  int Wait() {
    int status = 0;
    ::waitpid(pid_, &status, 0);
    reaped_ = true;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  int up_[2] = {-1, -1};
  int down_[2] = {-1, -1};
  bool reaped_ = false;
};

}  // namespace rt

#endif
