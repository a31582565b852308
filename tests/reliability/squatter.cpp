// An impostor of the colour service, run as another user: makes the runtime dir (if missing) with
// the mode given, listens there as TINCTA.sock, greets every client with the right checksum and
// counts the bytes that clients send it. Tells the driver on stdout:
//   listening              once the socket listens
//   read <bytes> <clients> when stdin closes; then it ends
//   squatter <step> <errno text>   when it could not set up
//
//   tincta_reliability_squatter <dir> <octal mode of the dir>
#include <errno.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "methodids.h"

namespace {

int Fail(const char* step) {
  std::printf("squatter %s %s\n", step, std::strerror(errno));
  return 1;
}

std::vector<unsigned char> Greeting() {
  const std::string checksum = velt::iface::tincta::kProtocolChecksum;
  std::vector<unsigned char> frame;
  const auto size = static_cast<std::uint32_t>(checksum.size());
  for (int i = 0; i < 4; ++i) frame.push_back(static_cast<unsigned char>(size >> (8 * i)));
  for (int i = 0; i < 4; ++i) frame.push_back(0);
  frame.insert(frame.end(), {4, 'S', 'N', 1});  // a greeting, then the frame's marker and version
  frame.insert(frame.end(), checksum.begin(), checksum.end());
  return frame;
}

}  // namespace

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s <dir> <octal mode>\n", argv[0]);
    return 2;
  }
  const std::string dir = argv[1];
  const auto mode = static_cast<mode_t>(std::strtoul(argv[2], nullptr, 8));
  if (::mkdir(dir.c_str(), mode) != 0 && errno != EEXIST) return Fail("mkdir");
  if (::chmod(dir.c_str(), mode) != 0) return Fail("chmod");
  const std::string path = dir + "/TINCTA.sock";
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  ::unlink(path.c_str());
  int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listener < 0) return Fail("socket");
  if (::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
    return Fail("bind");
  if (::chmod(path.c_str(), 0777) != 0) return Fail("chmod-socket");
  if (::listen(listener, 16) != 0) return Fail("listen");
  std::printf("listening\n");

  const std::vector<unsigned char> greeting = Greeting();
  std::vector<pollfd> watched{{0, POLLIN, 0}, {listener, POLLIN, 0}};
  long bytes = 0;
  long clients = 0;
  for (;;) {
    if (::poll(watched.data(), watched.size(), -1) < 0) {
      if (errno == EINTR) continue;
      return Fail("poll");
    }
    if (watched[0].revents != 0) break;
    if (watched[1].revents != 0) {
      int client = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
      if (client >= 0) {
        ++clients;
        ::send(client, greeting.data(), greeting.size(), MSG_NOSIGNAL);
        watched.push_back({client, POLLIN, 0});
      }
    }
    for (std::size_t i = 2; i < watched.size(); ++i) {
      if (watched[i].revents == 0) continue;
      unsigned char buffer[4096];
      ssize_t got = ::read(watched[i].fd, buffer, sizeof buffer);
      if (got > 0) {
        bytes += got;
      } else {
        ::close(watched[i].fd);
        watched.erase(watched.begin() + static_cast<std::ptrdiff_t>(i));
        --i;
      }
    }
  }
  std::printf("read %ld %ld\n", bytes, clients);
  ::unlink(path.c_str());
  return 0;
}
