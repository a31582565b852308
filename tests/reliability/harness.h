// What the reliability driver needs around the library: child processes with their stdout as
// lines, the service's resources from /proc, and a raw peer that speaks frames on the socket.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace reliability {

using Seconds = std::chrono::seconds;

// Every wait of the driver gives up after this; a fault then fails the test instead of hanging it.
constexpr Seconds kLimit{90};

// A directory that is removed with its contents when the object goes.
class TempDir {
 public:
  explicit TempDir(const std::string& prefix);
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Who a child runs as; empty fields keep the driver's.
struct Credentials {
  uid_t uid = 0;
  gid_t gid = 0;
  std::vector<gid_t> groups;
};

// A user that exists for one test: made with useradd where the machine has it, else an id that
// no account uses (the kernel needs no account to run a process under an id). Needs root; uid()
// is 0 when no user could be had. tag tells apart the users of one test.
class ThrowawayUser {
 public:
  explicit ThrowawayUser(const std::string& logPath, const std::string& tag = "");
  ~ThrowawayUser();
  ThrowawayUser(const ThrowawayUser&) = delete;
  ThrowawayUser& operator=(const ThrowawayUser&) = delete;
  uid_t uid() const { return uid_; }
  gid_t gid() const { return gid_; }
  bool created() const { return created_; }

 private:
  std::string name_;
  std::string logPath_;
  uid_t uid_ = 0;
  gid_t gid_ = 0;
  bool created_ = false;
};

// A group id that no group has, 0 when none is free.
gid_t UnusedGroup();

// A program run by the driver: stdin and stdout are pipes, stderr goes to a log file.
class Child {
 public:
  // env entries "NAME=value" replace or add to the driver's environment.
  static std::unique_ptr<Child> Spawn(const std::vector<std::string>& argv,
                                      const std::vector<std::string>& env,
                                      const std::string& logPath,
                                      const Credentials* credentials = nullptr);
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  pid_t pid() const { return pid_; }
  const std::string& log() const { return logPath_; }

  // The next line of its stdout; false when it ended or the limit passed.
  bool ReadLine(std::string& line, Seconds limit = kLimit);
  // Reads lines until one starts with prefix; that line, or "" when none came.
  std::string WaitFor(const std::string& prefix, Seconds limit = kLimit);
  // A line to its stdin; false when it cannot take it.
  bool WriteLine(const std::string& line);
  void CloseStdin();
  // Whether its stdout ended (it exited, or closed it).
  bool Ended() const { return out_ < 0; }
  void Kill(int signal);
  // Its exit status (128 + signal when killed); kills it when the limit passes first (-1).
  int Wait(Seconds limit = kLimit);

 private:
  Child() = default;
  pid_t pid_ = -1;
  int in_ = -1;
  int out_ = -1;
  std::string buffer_;
  std::string logPath_;
  bool reaped_ = false;
  int status_ = -1;
};

// What the kernel says a process holds.
struct Resources {
  long rssKb = 0;
  long hwmKb = 0;  // the most it ever held (VmHWM)
  long fds = 0;
  long threads = 0;
};
Resources ResourcesOf(pid_t pid);

// The runtime's frames, as a hostile or careless peer writes them.
enum FrameKind : std::uint8_t { kRequest = 1, kReply = 2, kNoReply = 3, kHello = 4 };

std::vector<unsigned char> FrameBytes(std::uint8_t kind, std::uint32_t callId,
                                      const std::vector<unsigned char>& body,
                                      std::uint32_t declaredSize = UINT32_MAX);

// The body of a request: object id, module byte, method id, then what Put* adds; made without
// them, the body of a reply.
class RequestBody {
 public:
  RequestBody() = default;
  RequestBody(int objectId, int methodId);
  RequestBody& PutInt(std::int32_t value);
  RequestBody& PutBool(bool value);
  RequestBody& PutString(const std::string& value);
  RequestBody& PutBytes(const std::vector<unsigned char>& bytes);
  const std::vector<unsigned char>& bytes() const { return bytes_; }

 private:
  std::vector<unsigned char> bytes_;
};

struct Frame {
  std::uint8_t kind = 0;
  std::uint32_t callId = 0;
  std::vector<unsigned char> body;
  std::int32_t IntAt(std::size_t offset) const;
};

class RawPeer {
 public:
  // Connects to the socket; false when nothing listens there.
  bool Connect(const std::string& socketPath);
  // Takes a connected socket (one that a RawService accepted).
  void Adopt(int fd);
  ~RawPeer();
  // Reads at about this many bytes a second from now on, a slow but steady reader; 0: at once.
  void SetPace(long bytesPerSecond);
  bool ReadHello();
  // False when the connection ended or the bytes could not all be written within the limit (the
  // service stopped reading).
  bool Write(const std::vector<unsigned char>& bytes, Seconds limit = kLimit);
  // A request with a fresh call id; the id.
  std::uint32_t Request(const RequestBody& body);
  // The next frame; false when the connection ended or the limit passed.
  bool Read(Frame& frame, Seconds limit = kLimit);
  // The answer to a request: a reply's body (true) or a no-reply (false, frame.kind tells).
  bool Call(const RequestBody& body, Frame& answer);
  // True when the service closed the connection (within the limit).
  bool ClosedByPeer(Seconds limit = kLimit);
  // The same without reading what the service sent, for a peer that must go on not reading.
  bool HungUpByPeer(Seconds limit = kLimit);
  // Whether a read found the connection ended (not merely nothing within its limit).
  bool Ended() const { return ended_; }
  void ShutdownWrite();
  void Close();
  bool Open() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
  bool ended_ = false;
  std::uint32_t nextCallId_ = 1;
  std::vector<unsigned char> pending_;
  long pace_ = 0;
  long pacedBytes_ = 0;
  std::chrono::steady_clock::time_point pacedSince_;
};

// A listener on a service's socket path, for the client's side of the attacks: what it accepts
// is a raw peer that greets and answers as the test wants.
class RawService {
 public:
  // Makes the runtime dir (mode 0700) if missing and listens at socketPath in it.
  bool Listen(const std::string& socketPath);
  ~RawService();
  // The next client; false when none came within the limit.
  bool Accept(RawPeer& peer, Seconds limit = kLimit);
  void Close();

 private:
  int fd_ = -1;
  std::string path_;
};

}  // namespace reliability
