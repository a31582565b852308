#ifndef VELT_HOFKIT_SENDRA_IPROXY_H
#define VELT_HOFKIT_SENDRA_IPROXY_H

#include "tovi/require_cxx17.h"

#include <memory>

namespace velt {
namespace hofkit {
namespace sendra {

class ConnectionHandler;

// What the runtime needs of a proxy it keeps in a connection's table; the order of the virtual
// operations is part of the runtime's binary interface.
class IProxy {
 public:
  IProxy() = default;
  virtual ~IProxy();
  virtual int GetObjectId() = 0;
  virtual void IncreaseReferenceCount() = 0;
  // The connection its calls go through, so that whoever keeps a reference (a service keeping a
  // listener) can ask IsConnected whether the peer is still there; empty where there is none.
  virtual std::shared_ptr<ConnectionHandler> GetConnectionHandler() { return nullptr; }
};

}  // namespace sendra
}  // namespace hofkit
}  // namespace velt

#endif
