// The demo colour service: publishes an in-memory colour configuration, prints "ready" once it
// listens, and serves until SIGTERM or SIGINT. When it cannot listen it says why on stderr and
// exits with status 1.
#include <malloc.h>
#include <signal.h>

#include <iostream>
#include <memory>

#include <velt/hofkit/sendra/runtime.h>

#include "server.h"

namespace {

// The colour service's component: its socket is TINCTA.sock in the runtime dir.
constexpr const char* kComponent = "TINCTA";

}  // namespace

int main() {
  // Texts of 1 MiB and more (the values that settings hold, the replies made of them) become
  // mappings of their own, which go back to the system as soon as they are freed. Without this the
  // C library raises the size from which it maps each time such a block is freed, and from then on
  // keeps multi-MiB blocks in the heaps of its arenas, one for each thread that handled one: after
  // large traffic the service would stay more than a GiB large. See the README.
  mallopt(M_MMAP_THRESHOLD, 1024 * 1024);
  // Blocked before the runtime starts its threads, so that they inherit the mask and the
  // signals reach sigwait below instead of ending the process midway.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGTERM);
  sigaddset(&stopSignals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

  auto server = std::make_shared<demo::DemoServer>();
  demo::DemoServer::Publish(server);
  if (!velt::hofkit::sendra::IsListening(kComponent)) {
    // The runtime's report of the reason is on stderr just above.
    demo::Log("the colour service is not listening; not ready");
    demo::DemoServer::Withdraw();
    return 1;
  }

  // Where clients find it, and which setting chose the folder, as the runtime tells it.
  demo::Log("colour service listening at " +
            velt::hofkit::sendra::LocateService(kComponent).description);
  std::cout << "ready" << std::endl;

  int received = 0;
  sigwait(&stopSignals, &received);
  demo::Log(std::string("stopping on ") + (received == SIGINT ? "SIGINT" : "SIGTERM"));
  demo::DemoServer::Withdraw();
  return 0;
}
