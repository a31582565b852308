#ifndef VELT_HOFKIT_SENDRA_CONNECTOR_H
#define VELT_HOFKIT_SENDRA_CONNECTOR_H

#include "tovi/require_cxx17.h"

#include <memory>
#include <string>
#include <vector>

#include "velt/hofkit/sendra/byte_stream.h"
#include "velt/hofkit/sendra/connection_handler.h"

namespace velt {
namespace hofkit {
namespace sendra {

namespace Ipc {

// An accepted connection as the server listener sees it.
class DataConnection {
 public:
  explicit DataConnection(std::shared_ptr<ConnectionHandler> handler);
  std::shared_ptr<ConnectionHandler> GetConnectionHandler() const;

 private:
  std::shared_ptr<ConnectionHandler> handler_;
};

class IServerListener {
 public:
  virtual ~IServerListener();
  virtual void ClientConnected(std::shared_ptr<DataConnection> connection) = 0;
  virtual void Disconnected() = 0;
};

}  // namespace Ipc

class IReceiver {
 public:
  virtual ~IReceiver();
  virtual bool LogCall(unsigned int moduleId, unsigned int methodId,
                       std::shared_ptr<ConnectionHandler> connectionHandler) = 0;
  virtual std::shared_ptr<ByteStream> Receive(
      std::shared_ptr<ByteStream> request,
      std::shared_ptr<ConnectionHandler> connectionHandler) = 0;
  virtual void Disconnected(std::shared_ptr<ConnectionHandler> connectionHandler) = 0;
};

namespace detail {
class ConnectorState;
}

// Publishes a server at <runtime dir>/<componentId>.sock and opens client connections to one.
// Runtime dir: SENDRA_RUNTIME_DIR, else $XDG_RUNTIME_DIR/sendra, else /tmp/sendra-<uid>. Both ends
// trust only a runtime dir of their own user closed to others (or, with SENDRA_ALLOW_GROUP, one
// set up for that group), and each checks the other's credentials on the socket.
// Derived classes override only the destructor; a derived destructor must not expect the
// connector's connections to be gone before ~Connector runs.
class Connector : public std::enable_shared_from_this<Connector>,
                  public IReceiver,
                  public Ipc::IServerListener {
 public:
  // The runtime does not call these; they answer as a connector without a log or a receiver of
  // its own would.
  bool LogCall(unsigned int moduleId, unsigned int methodId,
               std::shared_ptr<ConnectionHandler> connectionHandler) override;
  std::shared_ptr<ByteStream> Receive(
      std::shared_ptr<ByteStream> request,
      std::shared_ptr<ConnectionHandler> connectionHandler) override;
  void Disconnected(std::shared_ptr<ConnectionHandler> connectionHandler) override;
  void ClientConnected(std::shared_ptr<Ipc::DataConnection> connection) override;
  void Disconnected() override;

  Connector(const Connector&) = delete;
  Connector& operator=(const Connector&) = delete;

 protected:
  Connector();
  virtual ~Connector();

  // A new connection to the component's service, or empty (logged) when none answers, the one
  // there is not to be trusted, its greeting is not one, or, where this connector has a protocol
  // checksum (SetProtocolChecksum), the service greets with another (then nothing is sent to it);
  // LastConnectFailure in runtime.h tells why. text is not used. The connect and the wait for the
  // service's greeting each take at most SENDRA_CONNECT_TIMEOUT_MS (default 10000).
  std::shared_ptr<ConnectionHandler> ConnectImpl(std::string componentId, std::string text,
                                                 std::vector<std::string> modules);

  // Sends the first request on a connection that ConnectImpl just made on this thread (the
  // connection request) and returns its answer, which must come within the connect timeout that
  // the greeting began. Empty when none came: the request did not fit SENDRA_MAX_MESSAGE and was
  // not sent, the service refused it or closed the connection, or the time ran out; the failure
  // is then reported and told by LastConnectFailure as ConnectImpl's are, and the connection
  // ends.
  std::shared_ptr<ByteStream> RequestConnection(
      const std::shared_ptr<ConnectionHandler>& connection, std::shared_ptr<ByteStream> request);
  // A connect that fails after all, as the answer to its connection request cannot be used:
  // reports what was wrong as ConnectImpl's failures are (LastConnectFailure: Other, with the
  // socket) and ends the connection. With no connection, a connect refused before it began
  // (what then names the socket).
  void RefuseConnection(const std::shared_ptr<ConnectionHandler>& connection,
                        const std::string& what);

  // Listens for clients; object id 0 on each accepted connection is the stub that
  // serverStubFactory makes for it (on the first request to it). Registering again while
  // listening under the same id replaces object and factory for what is made from then on.
  // Registrants of one component take turns through <runtime dir>/<componentId>.lock, waited for
  // up to SENDRA_CONNECT_TIMEOUT_MS (0: for ever). Failures are logged (IsListening in runtime.h
  // tells whether it listens); where it listens is traced at level 1. flag and interfaceName
  // change nothing.
  void RegisterServerImpl(std::string componentId, bool flag, std::string interfaceName,
                          void* object, StubFactory serverStubFactory,
                          std::vector<std::string> modules);

  // Stops listening, ends the accepted connections (their stubs are dropped) and removes the
  // socket. Harmless when nothing is registered.
  void UnregisterServerImpl();

  // Sent to every client as the first frame of a connection accepted from then on; and what a
  // service must greet with for ConnectImpl to take its connection (an empty one: any greeting).
  void SetProtocolChecksum(const std::string& checksum);

 private:
  std::shared_ptr<detail::ConnectorState> state_;
};

}  // namespace sendra
}  // namespace hofkit
}  // namespace velt

#endif
