#ifndef VELT_HOFKIT_SENDRA_CONNECTION_HANDLER_H
#define VELT_HOFKIT_SENDRA_CONNECTION_HANDLER_H

#include "tovi/require_cxx17.h"

#include <functional>
#include <memory>
#include <string>

#include "velt/hofkit/sendra/byte_stream.h"
#include "velt/hofkit/sendra/iproxy.h"
#include "velt/hofkit/sendra/istub.h"

namespace velt {
namespace hofkit {
namespace sendra {

class ConnectionHandler;

using ProxyFactory = std::function<std::shared_ptr<IProxy>(
    int objectId, std::shared_ptr<ConnectionHandler> connectionHandler)>;
using StubFactory = std::function<std::shared_ptr<IStub>(
    void* object, int objectId, std::shared_ptr<ConnectionHandler> connectionHandler)>;

// One end of a connection: messages, and the tables of the objects that cross it. Every operation
// is virtual so that tests can stand a fake connection in for the real one.
//
// Threads: every operation may be called from any thread at any time, also from inside a stub's
// Receive, a factory, or a proxy's or stub's destructor. Factories, stub and proxy operations are
// never called while the runtime holds a lock of its own that they could need.
class ConnectionHandler : public std::enable_shared_from_this<ConnectionHandler> {
 public:
  virtual ~ConnectionHandler();

  // True on the connections that a registered server accepted.
  virtual bool IsServer() const = 0;

  // A stream of exactly size bytes; for a negative size (or one beyond the message limit) a stream
  // that is already failed, which Send refuses.
  virtual std::shared_ptr<ByteStream> Allocate(int size) = 0;

  // Sends the request (its first 4 bytes name the object) and waits for the reply. Empty when the
  // peer answered with no reply, the request was refused, or the connection is lost.
  virtual std::shared_ptr<ByteStream> Send(std::shared_ptr<ByteStream> request,
                                           bool expectReply) = 0;

  // Gives a stream back; an empty pointer is accepted.
  virtual void Free(std::shared_ptr<ByteStream> stream) = 0;

  // The position of the name in the module list given at connect or register, 0 if it is not in it.
  virtual unsigned char GetModuleId(std::string moduleName) = 0;

  // The proxy kept for the id, its count raised; else a new one from the factory.
  virtual std::shared_ptr<IProxy> GetOrCreateProxy(int objectId, ProxyFactory factory) = 0;

  // The stub kept for the object under that interface name, its count raised; else a new one from
  // the factory, under a new object id.
  virtual std::shared_ptr<IStub> GetOrCreateStub(void* object, std::string interfaceName,
                                                 StubFactory factory) = 0;

  // The stub under the id, or empty. Id 0 is the registered server's stub on a server connection.
  virtual std::shared_ptr<IStub> GetStub(int objectId) = 0;

  // Forgets the proxy of the id once that proxy has begun to be destroyed; a live proxy under the
  // same id is kept.
  virtual void RemoveProxy(int objectId) = 0;

  // Lowers the stub's count by count; at zero or below the stub leaves the tables.
  virtual void DecreaseStubReferenceCount(std::shared_ptr<IStub> stub, int count,
                                          std::string interfaceName) = 0;

  // Client side: the checksum the service announced ("" if none). The library never asks for it,
  // so a fake connection need not answer it.
  virtual std::string GetProtocolChecksum() const { return std::string(); }
};

}  // namespace sendra
}  // namespace hofkit
}  // namespace velt

#endif
