// The service process of the end-to-end tests.
//
//   tincta-test-service [NAME | --idle]
//
// Registers a RecordingServer called NAME ("first" unless given; nothing with --idle), prints
// "ready" and then takes one command a line on stdin, answering each with "done <command>":
//   register NAME   registers a new RecordingServer called NAME
//   register-null   registers an empty implementation
//   unregister      withdraws the registration
//   notify          calls every subscriber of the current implementation ("notified <n>" first)
// On SIGTERM it withdraws the registration and ends; on end of input it just returns from main,
// so that the library's own teardown withdraws what is still registered.
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <memory>
#include <string>

#include "recording_server.h"

namespace {

// One write per line, so lines from the runtime's threads never mix; usable during teardown.
void Say(const std::string& text) {
  std::string line = text + "\n";
  const char* data = line.data();
  std::size_t left = line.size();
  while (left > 0) {
    ssize_t written = ::write(STDOUT_FILENO, data, left);
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return;
    data += written;
    left -= static_cast<std::size_t>(written);
  }
}

using e2e::RecordingServer;

std::shared_ptr<RecordingServer> current;

void Register(const std::string& name) {
  current = std::make_shared<RecordingServer>(name, Say);
  RecordingServer::RegisterServer(current);
}

void Handle(const std::string& command) {
  if (command.rfind("register ", 0) == 0) {
    Register(command.substr(9));
  } else if (command == "register-null") {
    current.reset();
    RecordingServer::RegisterServer(nullptr);
  } else if (command == "unregister") {
    RecordingServer::UnregisterServer();
    current.reset();
  } else if (command == "notify") {
    Say("notified " + std::to_string(current ? current->NotifySubscribers() : 0));
  } else {
    Say("unknown " + command);
    return;
  }
  Say("done " + command);
}

}  // namespace

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  // Blocked before the runtime starts a thread, so that only the signalfd sees it.
  sigset_t terminate;
  sigemptyset(&terminate);
  sigaddset(&terminate, SIGTERM);
  if (::sigprocmask(SIG_BLOCK, &terminate, nullptr) != 0) return 2;
  const int signals = ::signalfd(-1, &terminate, SFD_CLOEXEC);
  if (signals < 0) return 2;

  const std::string argument = argc > 1 ? argv[1] : "first";
  if (argument != "--idle") Register(argument);
  Say("ready");

  std::string pending;
  bool terminated = false;
  for (;;) {
    pollfd ready[2] = {{STDIN_FILENO, POLLIN, 0}, {signals, POLLIN, 0}};
    if (::poll(ready, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return 2;
    }
    if (ready[1].revents != 0) {
      terminated = true;
      break;
    }
    if (ready[0].revents == 0) continue;
    char chunk[512];
    ssize_t got = ::read(STDIN_FILENO, chunk, sizeof chunk);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    pending.append(chunk, static_cast<std::size_t>(got));
    for (std::size_t end; (end = pending.find('\n')) != std::string::npos;) {
      Handle(pending.substr(0, end));
      pending.erase(0, end + 1);
    }
  }
  if (terminated) RecordingServer::UnregisterServer();
  current.reset();
  ::close(signals);
  return 0;
}
