/*
 * Starts child processes and watches them through pipes, and speaks raw frames over Unix sockets,
 * either to a service or in the place of one. A Child gets pipes for stdin and stdout and a log
 * file for stderr; it is driven line by line, and the end of its stdout tells Wait that it can be
 * reaped. RequestBody builds a body, FrameBytes puts a 12-byte header before it, and RawPeer sends
 * the result and cuts received bytes back into frames. RawService listens and hands accepted
 * sockets to a RawPeer. Destructors release the children, sockets, directories and created
 * accounts.
 */
#include "harness.h"

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <set>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace reliability {
namespace {

using Clock = std::chrono::steady_clock;

// Never negative, because poll takes a negative timeout as waiting forever. Less than a
// millisecond left counts as 0.
int MillisecondsLeft(Clock::time_point deadline) {
  auto left =
      std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left <= 0 ? 0 : static_cast<int>(left);
}

// Waits until fd is ready for events; false when the deadline passed.
bool Ready(int fd, short events, Clock::time_point deadline) {
  // An interrupted poll starts again with only the time that is left. A deadline already passed
  // still polls once with 0, so a descriptor that is ready by then counts. Hang-ups and errors
  // also return true, and the read or send that follows reports them.
  for (;;) {
    pollfd ready{fd, events, 0};
    int polled = ::poll(&ready, 1, MillisecondsLeft(deadline));
    if (polled > 0) return true;
    if (polled == 0) return false;
    if (errno != EINTR) return false;
  }
}

bool Readable(int fd, Clock::time_point deadline) { return Ready(fd, POLLIN, deadline); }

// Children go first, since rmdir takes only an empty directory. A symbolic link is not DT_DIR, so
// the link is unlinked and its target left alone. Failures are ignored.
void RemoveTree(const std::string& path) {
  if (DIR* dir = ::opendir(path.c_str())) {
    while (dirent* entry = ::readdir(dir)) {
      std::string name = entry->d_name;
      if (name == "." || name == "..") continue;
      std::string child = path + "/" + name;
      if (entry->d_type == DT_DIR) {
        RemoveTree(child);
      } else {
        ::unlink(child.c_str());
      }
    }
    ::closedir(dir);
  }
  ::rmdir(path.c_str());
}

// Gives 0 for a directory that cannot be opened, such as the /proc entry of a process that is
// gone.
long CountEntries(const std::string& path) {
  long count = 0;
  if (DIR* dir = ::opendir(path.c_str())) {
    while (dirent* entry = ::readdir(dir)) {
      if (entry->d_name[0] != '.') ++count;
    }
    ::closedir(dir);
  }
  return count;
}

// Lowest byte first, whatever the machine's own order: 258 becomes 02 01 00 00.
void PutU32(std::vector<unsigned char>& out, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<unsigned char>(value >> (8 * i)));
}

std::uint32_t GetU32(const unsigned char* in) {
  // Each byte is widened before its shift; as a promoted int, a top byte of 128 or more would
  // shift into the sign bit.
  return static_cast<std::uint32_t>(in[0]) | static_cast<std::uint32_t>(in[1]) << 8 |
         static_cast<std::uint32_t>(in[2]) << 16 | static_cast<std::uint32_t>(in[3]) << 24;
}

}  // namespace

namespace {

// Spawn uses execve, which does not search PATH, so the full path is needed. Empty when none of
// the directories has the tool.
std::string FindTool(const std::string& name) {
  for (const char* dir : {"/usr/sbin/", "/sbin/", "/usr/bin/", "/bin/"}) {
    std::string path = dir + name;
    if (::access(path.c_str(), X_OK) == 0) return path;
  }
  return std::string();
}

}  // namespace

// Tries a real system account first, which takes the rights to run useradd, and otherwise settles
// for bare ids. Only a real account sets created_, so the destructor never runs userdel for bare
// ids.
ThrowawayUser::ThrowawayUser(const std::string& logPath, const std::string& tag)
    : name_("trel" + std::to_string(::getpid()) + tag), logPath_(logPath) {
  const std::string useradd = FindTool("useradd");
  if (!useradd.empty()) {
    auto add = Child::Spawn({useradd, "--system", "--no-create-home", "--user-group", "--shell",
                             "/usr/sbin/nologin", name_},
                            {}, logPath_);
    if (add && add->Wait() == 0) {
      if (passwd* entry = ::getpwnam(name_.c_str())) {
        uid_ = entry->pw_uid;
        gid_ = entry->pw_gid;
        created_ = true;
        return;
      }
    }
  }
  // Ids without an account that another throw-away user of this process does not hold.
  static std::set<uid_t> given;
  // The number must be free both as a user and as a group, as it serves for both. The insert comes
  // last, so only ids that passed the other tests are recorded; with none taken, the first two
  // users get 61000 and 61001.
  for (uid_t id = 61000; id < 62000; ++id) {
    if (::getpwuid(id) == nullptr && ::getgrgid(id) == nullptr && given.insert(id).second) {
      uid_ = id;
      gid_ = id;
      return;
    }
  }
}

ThrowawayUser::~ThrowawayUser() {
  if (!created_) return;
  const std::string userdel = FindTool("userdel");
  if (auto del = Child::Spawn({userdel, name_}, {}, logPath_)) del->Wait();
}

// Searches above the range of ThrowawayUser's bare ids, so the two cannot meet. Nothing is
// reserved: a second call may return the same id. 0 means none was free, and is also root's group,
// so callers must not use it as a result.
gid_t UnusedGroup() {
  for (gid_t id = 62000; id < 63000; ++id) {
    if (::getgrgid(id) == nullptr) return id;
  }
  return 0;
}

TempDir::TempDir(const std::string& prefix) {
  // mkdtemp writes the final name over the X's, so it needs a buffer it may change.
  std::string pattern = "/tmp/" + prefix + "XXXXXX";
  if (::mkdtemp(&pattern[0]) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

TempDir::~TempDir() { RemoveTree(path_); }

// Returns null when a pipe, the log or the fork fails. A failure after the fork shows only in the
// exit status from Wait: 126 when the credentials could not be taken, 127 when execve failed. argv
// must not be empty, and its first entry is a path.
std::unique_ptr<Child> Child::Spawn(const std::vector<std::string>& argv,
                                    const std::vector<std::string>& env, const std::string& logPath,
                                    const Credentials* credentials) {
  // Everything the child needs is made before the fork: after it, only system calls.
  std::map<std::string, std::string> merged;
  // Keyed by the name before '=', so an entry of env replaces the inherited one: A=1 here and A=2
  // in env leave only A=2.
  for (char** entry = environ; *entry != nullptr; ++entry) {
    std::string text = *entry;
    merged[text.substr(0, text.find('='))] = text;
  }
  for (const std::string& text : env) merged[text.substr(0, text.find('='))] = text;
  std::vector<std::string> envText;
  for (auto& entry : merged) envText.push_back(entry.second);
  // The pointers lead into the strings of envText, so that vector must be complete first; growing
  // it later could move them.
  std::vector<char*> envp;
  for (auto& text : envText) envp.push_back(&text[0]);
  envp.push_back(nullptr);
  std::vector<std::string> argText(argv);
  std::vector<char*> args;
  for (auto& text : argText) args.push_back(&text[0]);
  args.push_back(nullptr);

  int in[2];
  int out[2];
  // Close-on-exec keeps these ends out of other children. One that inherited out[1] would hold the
  // pipe open, and the end of this child's stdout would not be seen. The copies dup2 makes on 0, 1
  // and 2 do not carry the flag.
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return nullptr;
  int log = ::open(logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (log < 0) return nullptr;
  pid_t pid = ::fork();
  if (pid < 0) return nullptr;
  if (pid == 0) {
    ::dup2(in[0], 0);
    ::dup2(out[1], 1);
    ::dup2(log, 2);
    // Groups first and the user last: once setuid has given up root, the process may no longer
    // change its groups.
    if (credentials != nullptr) {
      if (::setgroups(credentials->groups.size(), credentials->groups.data()) != 0 ||
          ::setgid(credentials->gid) != 0 || ::setuid(credentials->uid) != 0)
        ::_exit(126);
    }
    ::execve(args[0], args.data(), envp.data());
    ::_exit(127);
  }
  ::close(in[0]);
  ::close(out[1]);
  ::close(log);
  // Only in[1] and out[0] are left open here. Had the parent kept out[1], its own copy would keep
  // ReadLine from ever seeing the end.
  std::unique_ptr<Child> child(new Child);
  child->pid_ = pid;
  child->in_ = in[1];
  child->out_ = out[0];
  child->logPath_ = logPath;
  return child;
}

Child::~Child() {
  // Wait after the kill collects the status, so no zombie is left behind.
  if (!reaped_) {
    Kill(SIGKILL);
    Wait();
  }
  if (in_ >= 0) ::close(in_);
  if (out_ >= 0) ::close(out_);
}

// Serves lines already buffered first, even after the limit or the end of the pipe. False means
// either the limit or the end; only the end sets out_ to -1, which Wait relies on. A last piece
// without a newline stays in buffer_ and is not returned.
bool Child::ReadLine(std::string& line, Seconds limit) {
  const Clock::time_point deadline = Clock::now() + limit;
  for (;;) {
    std::size_t end = buffer_.find('\n');
    if (end != std::string::npos) {
      line = buffer_.substr(0, end);
      buffer_.erase(0, end + 1);
      return true;
    }
    if (out_ < 0 || !Readable(out_, deadline)) return false;
    char chunk[4096];
    ssize_t got = ::read(out_, chunk, sizeof chunk);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) {
      ::close(out_);
      out_ = -1;
      return false;
    }
    buffer_.append(chunk, static_cast<std::size_t>(got));
  }
}

// Lines that do not match are consumed and lost, so waits must follow the order in which the child
// prints. Empty when the output ended or time ran out.
std::string Child::WaitFor(const std::string& prefix, Seconds limit) {
  const Clock::time_point deadline = Clock::now() + limit;
  std::string line;
  while (
      ReadLine(line, std::chrono::duration_cast<Seconds>(deadline - Clock::now()) + Seconds(1))) {
    if (line.compare(0, prefix.size(), prefix) == 0) return line;
  }
  return std::string();
}

// The pipe is blocking, so a full one makes this wait for the child to read. After the child has
// ended, write raises SIGPIPE unless the process ignores it; if ignored, the result is false.
bool Child::WriteLine(const std::string& line) {
  if (in_ < 0) return false;
  const std::string text = line + "\n";
  std::size_t done = 0;
  while (done < text.size()) {
    ssize_t written = ::write(in_, text.data() + done, text.size() - done);
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return false;
    done += static_cast<std::size_t>(written);
  }
  return true;
}

void Child::CloseStdin() {
  if (in_ >= 0) ::close(in_);
  in_ = -1;
}

void Child::Kill(int signal) {
  // After reaping, the pid may belong to another process, so no signal is sent.
  if (!reaped_) ::kill(pid_, signal);
}

// Gives the exit code, or 128 plus the signal, so 137 after SIGKILL, or -1 when the limit passed
// and the child was killed here. Later calls return the same value.
int Child::Wait(Seconds limit) {
  if (reaped_) return status_;
  const Clock::time_point deadline = Clock::now() + limit;
  // The end of its stdout is the event that it ended.
  std::string line;
  // Reading on and dropping the lines also keeps a child with much output from blocking on a full
  // pipe.
  while (out_ >= 0 && Clock::now() < deadline) {
    ReadLine(line, std::chrono::duration_cast<Seconds>(deadline - Clock::now()) + Seconds(1));
  }
  int status = 0;
  reaped_ = true;
  // Still open means the limit passed before stdout ended.
  if (out_ >= 0) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, &status, 0);
    status_ = -1;
    return status_;
  }
  ::waitpid(pid_, &status, 0);
  status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return status_;
}

Resources ResourcesOf(pid_t pid) {
  Resources resources;
  const std::string proc = "/proc/" + std::to_string(pid);
  std::ifstream status(proc + "/status");
  std::string key;
  // The kernel lists VmHWM before VmRSS, so both are known at the break. For other keys, getline
  // uses key as a scratch buffer to skip the rest of the line.
  while (status >> key) {
    if (key == "VmHWM:") status >> resources.hwmKb;
    if (key == "VmRSS:") {
      status >> resources.rssKb;
      break;
    }
    std::getline(status, key);
  }
  resources.fds = CountEntries(proc + "/fd");
  resources.threads = CountEntries(proc + "/task");
  return resources;
}

// The header is the size, the call id, the kind and three fixed bytes, 12 in all. UINT32_MAX as
// declaredSize stands for the body's true size; another value is written as it is, so a header can
// disagree with its body.
std::vector<unsigned char> FrameBytes(std::uint8_t kind, std::uint32_t callId,
                                      const std::vector<unsigned char>& body,
                                      std::uint32_t declaredSize) {
  std::vector<unsigned char> out;
  PutU32(out, declaredSize == UINT32_MAX ? static_cast<std::uint32_t>(body.size()) : declaredSize);
  PutU32(out, callId);
  out.push_back(kind);
  out.push_back('S');
  out.push_back('N');
  out.push_back(1);
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

// Four bytes of object id, a zero byte and four of method id: arguments start at offset 9.
RequestBody::RequestBody(int objectId, int methodId) {
  PutInt(objectId);
  bytes_.push_back(0);
  PutInt(methodId);
}

RequestBody& RequestBody::PutInt(std::int32_t value) {
  PutU32(bytes_, static_cast<std::uint32_t>(value));
  return *this;
}

RequestBody& RequestBody::PutBool(bool value) {
  bytes_.push_back(value ? 1 : 0);
  return *this;
}

// Length first and no terminator: "ab" becomes 02 00 00 00 61 62.
RequestBody& RequestBody::PutString(const std::string& value) {
  PutU32(bytes_, static_cast<std::uint32_t>(value.size()));
  bytes_.insert(bytes_.end(), value.begin(), value.end());
  return *this;
}

RequestBody& RequestBody::PutBytes(const std::vector<unsigned char>& bytes) {
  bytes_.insert(bytes_.end(), bytes.begin(), bytes.end());
  return *this;
}

std::int32_t Frame::IntAt(std::size_t offset) const {
  // -1 also stands for a body too short for four bytes at offset, so a stored -1 looks the same.
  if (offset + 4 > body.size()) return -1;
  return static_cast<std::int32_t>(GetU32(body.data() + offset));
}

bool RawPeer::Connect(const std::string& socketPath) {
  fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, socketPath.c_str(), sizeof address.sun_path - 1);
  return fd_ >= 0 &&
         ::connect(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
}

// Takes ownership of fd. Bytes pending from the earlier connection are dropped, or they would be
// read as the start of the new one's first frame. The pace and the next call id carry over.
void RawPeer::Adopt(int fd) {
  Close();
  fd_ = fd;
  ended_ = false;
  pending_.clear();
}

// The rate is counted from this call on; 0 turns pacing off.
void RawPeer::SetPace(long bytesPerSecond) {
  pace_ = bytesPerSecond;
  pacedBytes_ = 0;
  pacedSince_ = Clock::now();
}

RawPeer::~RawPeer() { Close(); }

void RawPeer::Close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

void RawPeer::ShutdownWrite() {
  if (fd_ >= 0) ::shutdown(fd_, SHUT_WR);
}

bool RawPeer::ReadHello() {
  Frame frame;
  return Read(frame) && frame.kind == kHello;
}

// MSG_DONTWAIT turns a full socket buffer into a poll that respects the deadline, and MSG_NOSIGNAL
// turns a closed peer into false rather than SIGPIPE. After false, part of the bytes may have been
// sent.
bool RawPeer::Write(const std::vector<unsigned char>& bytes, Seconds limit) {
  const Clock::time_point deadline = Clock::now() + limit;
  std::size_t done = 0;
  while (done < bytes.size()) {
    if (fd_ < 0) return false;
    ssize_t written =
        ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (written < 0 && errno == EINTR) continue;
    if (written < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (!Ready(fd_, POLLOUT, deadline)) return false;
      continue;
    }
    if (written <= 0) return false;
    done += static_cast<std::size_t>(written);
  }
  return true;
}

// The result of Write is not passed on; a failed one shows as an answer that never comes.
std::uint32_t RawPeer::Request(const RequestBody& body) {
  const std::uint32_t callId = nextCallId_++;
  Write(FrameBytes(kRequest, callId, body.bytes()));
  return callId;
}

// Complete frames already pending are returned before the socket is touched. On a timeout, a
// partial frame stays in pending_ for the next call; only the end of the stream or a read error
// sets ended_.
bool RawPeer::Read(Frame& frame, Seconds limit) {
  const Clock::time_point deadline = Clock::now() + limit;
  for (;;) {
    if (pending_.size() >= 12) {
      const std::uint32_t size = GetU32(pending_.data());
      // With a size of 5 a frame takes 17 bytes; of 20 pending, 3 stay as the start of the next
      // frame.
      if (pending_.size() >= 12 + static_cast<std::size_t>(size)) {
        frame.callId = GetU32(pending_.data() + 4);
        frame.kind = pending_[8];
        frame.body.assign(pending_.begin() + 12, pending_.begin() + 12 + size);
        pending_.erase(pending_.begin(), pending_.begin() + 12 + size);
        return true;
      }
    }
    if (fd_ < 0 || !Readable(fd_, deadline)) return false;
    unsigned char chunk[65536];
    // A paced reader takes small reads and waits until its rate allows the next one.
    const std::size_t most = pace_ > 0 ? 16384 : sizeof chunk;
    ssize_t got = ::read(fd_, chunk, most);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) {
      ended_ = true;
      return false;
    }
    pending_.insert(pending_.end(), chunk, chunk + got);
    if (pace_ > 0) {
      pacedBytes_ += got;
      // The wake time is counted from pacedSince_, so delays do not add up: at 65536 bytes a
      // second, the first 16384 bytes are due after 250 ms. This sleep is not cut short by the
      // deadline.
      std::this_thread::sleep_until(pacedSince_ +
                                    std::chrono::microseconds(pacedBytes_ * 1000000 / pace_));
    }
  }
}

// Frames that are not the answer, such as requests from the other side, are dropped unanswered.
// Each Read has a limit of its own, so such frames prolong the wait. On false, kind tells kNoReply
// from 0, which means no answer came.
bool RawPeer::Call(const RequestBody& body, Frame& answer) {
  const std::uint32_t callId = Request(body);
  while (Read(answer)) {
    if (answer.callId == callId && (answer.kind == kReply || answer.kind == kNoReply))
      return answer.kind == kReply;
  }
  answer.kind = 0;
  return false;
}

// Discards what still arrives before the end, so no frames can be read afterwards. A reset counts
// as closed.
bool RawPeer::ClosedByPeer(Seconds limit) {
  const Clock::time_point deadline = Clock::now() + limit;
  for (;;) {
    if (fd_ < 0 || !Readable(fd_, deadline)) return false;
    unsigned char chunk[65536];
    ssize_t got = ::read(fd_, chunk, sizeof chunk);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return errno == ECONNRESET;
    if (got == 0) return true;
  }
}

// Unlike ClosedByPeer it reads nothing, so it notices the hang-up while unread data stays in the
// socket. poll reports POLLHUP and POLLERR without being asked.
bool RawPeer::HungUpByPeer(Seconds limit) {
  if (fd_ < 0) return false;
  const Clock::time_point deadline = Clock::now() + limit;
  pollfd ready{fd_, POLLRDHUP, 0};
  int polled;
  do {
    polled = ::poll(&ready, 1, MillisecondsLeft(deadline));
  } while (polled < 0 && errno == EINTR);
  return polled > 0 && (ready.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
}

bool RawService::Listen(const std::string& socketPath) {
  const std::string dir = socketPath.substr(0, socketPath.rfind('/'));
  // Makes only the last directory of the path; one that exists already is fine.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return false;
  ::unlink(socketPath.c_str());
  fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, socketPath.c_str(), sizeof address.sun_path - 1);
  // The mode is set before listen, and until listen connections are refused, so no client gets in
  // under the wider mode.
  if (fd_ < 0 || ::bind(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      ::chmod(socketPath.c_str(), 0600) != 0 || ::listen(fd_, 16) != 0) {
    Close();
    return false;
  }
  path_ = socketPath;
  return true;
}

RawService::~RawService() { Close(); }

// The connection peer held before is closed by Adopt.
bool RawService::Accept(RawPeer& peer, Seconds limit) {
  if (fd_ < 0 || !Readable(fd_, Clock::now() + limit)) return false;
  const int client = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
  if (client < 0) return false;
  peer.Adopt(client);
  return true;
}

void RawService::Close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  // path_ is set only once Listen has succeeded, and cleared here, so a second Close removes
  // nothing.
  if (!path_.empty()) ::unlink(path_.c_str());
  path_.clear();
}

}  // namespace reliability
