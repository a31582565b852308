#ifndef VELT_HOFKIT_SENDRA_RUNTIME_H
#define VELT_HOFKIT_SENDRA_RUNTIME_H

#include "tovi/require_cxx17.h"

#include <sys/types.h>

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "velt/hofkit/sendra/connection_handler.h"

namespace velt {
namespace hofkit {
namespace sendra {

// Both ends of one connection over a socketpair, in this process, on the same code path as a
// connection to a service. Object id 0 on the server end is the stub that serverStubFactory makes
// for serverObject.
struct InProcessPair {
  std::shared_ptr<ConnectionHandler> client;
  std::shared_ptr<ConnectionHandler> server;
};
InProcessPair MakeInProcessPair(std::vector<std::string> modules,
                                StubFactory serverStubFactory = {}, void* serverObject = nullptr,
                                std::string protocolChecksum = {});

// Ends a connection of this runtime as if the peer had gone: waiting calls return empty and its
// stubs are dropped. Does nothing for other handlers.
void Disconnect(const std::shared_ptr<ConnectionHandler>& handler);

// False once a connection of this runtime has ended; true for other handlers.
bool IsConnected(const std::shared_ptr<ConnectionHandler>& handler);

// Whether a peer with these credentials may use a server of this process: the same user, or, when
// allowGroup names a group (by name or number), a member of it.
bool IsPeerAdmitted(uid_t peerUid, gid_t peerGid, const std::string& allowGroup);

// Whether a server registered in this process listens under componentId: false when nothing was
// registered or it was withdrawn, and when the registration failed (a runtime dir that is not
// this user's own or is open to others, a live service already there, a path too long, ...; the
// reason is logged). A program that registers asks this before it tells anyone that it serves.
bool IsListening(const std::string& componentId);

// Threads of the runtime that are running, and a wait until at most count are; for tests that
// check that closing ends them.
std::size_t RuntimeThreadCount();
void WaitForRuntimeThreads(std::size_t atMost);

}  // namespace sendra
}  // namespace hofkit
}  // namespace velt

#endif
