// The demo colour service: publishes an in-memory colour configuration, prints "ready" once it
// is registered, and serves until SIGTERM or SIGINT.
#include <signal.h>

#include <cstdlib>
#include <iostream>
#include <memory>

#include "server.h"

int main() {
  // Blocked before the runtime starts its threads, so that they inherit the mask and the
  // signals reach sigwait below instead of ending the process midway.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGTERM);
  sigaddset(&stopSignals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

  auto server = std::make_shared<demo::DemoServer>();
  demo::DemoServer::Publish(server);

  const char* dir = std::getenv("SENDRA_RUNTIME_DIR");
  demo::Log(std::string("colour service registered") +
            (dir ? std::string(" in ") + dir : std::string()));
  std::cout << "ready" << std::endl;

  int received = 0;
  sigwait(&stopSignals, &received);
  demo::Log(std::string("stopping on ") + (received == SIGINT ? "SIGINT" : "SIGTERM"));
  demo::DemoServer::Withdraw();
  return 0;
}
