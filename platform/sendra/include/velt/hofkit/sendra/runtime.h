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

// Where the runtime looks for the socket of componentId's service, and where a service of this
// process registering now would listen: <runtimeDir>/<componentId>.sock. The runtime dir is
// SENDRA_RUNTIME_DIR, else $XDG_RUNTIME_DIR/sendra, else /tmp/sendra-<euid>; a setting that is
// empty counts as unset. Read from the environment at each call, as connects and registrations do.
struct ServiceLocation {
  std::string socketPath;
  std::string runtimeDir;
  std::string chosenBy;  // "SENDRA_RUNTIME_DIR", "XDG_RUNTIME_DIR" or "fallback"
  // For people, as the runtime's records say it: "<socketPath> (runtime dir from ...)".
  std::string description;
};
ServiceLocation LocateService(const std::string& componentId);

// How the last connect of this thread to a service (Connector::ConnectImpl with
// Connector::RequestConnection, which IServer::Connect uses) ended. The message is the text of
// the record that reported the failure; it names the socket.
struct ConnectFailure {
  enum class Reason {
    None,           // connected (or no connect yet on this thread)
    NoRuntimeDir,   // the runtime dir does not exist: no service of this user made it there
    NoSocket,       // the runtime dir holds no socket of the component: no service registered there
    NobodyListens,  // a socket is there but nobody listens: a service that ended without removing
                    // it
    NotTrusted,     // the runtime dir, the socket or the server's user is not to be trusted
    NoAnswer,       // a service is there but did not take the connection, greet or answer the
                    // connection request in time (SENDRA_CONNECT_TIMEOUT_MS)
    Other,          // anything else (a socket path too long, no descriptors, a connection request
                    // that this end refused to send, an answer that could not be used, ...)
    Closed,         // the connection ended before the connect was done, as a rule closed by the
                    // service: it did not admit this user, or it ended
    BadGreeting,    // the service's first frame was not a whole, well-formed greeting
    DefinitionDiffers,  // the service greeted with another protocol checksum: it was built from
                        // another revision of the interface definition; nothing was sent to it
  };
  Reason reason = Reason::None;
  std::string message;
};
ConnectFailure LastConnectFailure();

// Threads of the runtime that are running, and a wait until at most count are; for tests that
// check that closing ends them.
std::size_t RuntimeThreadCount();
void WaitForRuntimeThreads(std::size_t atMost);

}  // namespace sendra
}  // namespace hofkit
}  // namespace velt

#endif
