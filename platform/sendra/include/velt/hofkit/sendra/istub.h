#ifndef VELT_HOFKIT_SENDRA_ISTUB_H
#define VELT_HOFKIT_SENDRA_ISTUB_H

#include "tovi/require_cxx17.h"

#include <memory>

#include "velt/hofkit/sendra/byte_stream.h"

namespace velt {
namespace hofkit {
namespace sendra {

class ConnectionHandler;

// What the runtime needs of a stub it keeps in a connection's table; the order of the virtual
// operations is part of the runtime's binary interface.
class IStub {
 public:
  IStub() = default;
  virtual ~IStub();
  virtual int GetObjectId() = 0;
  virtual void* GetObjectPointer() = 0;
  // Gets the request past its object id; an empty result means no reply.
  virtual std::shared_ptr<ByteStream> Receive(
      std::shared_ptr<ByteStream> request,
      std::shared_ptr<ConnectionHandler> connectionHandler) = 0;
  virtual void IncreaseReferenceCount() = 0;
  virtual int DecreaseReferenceCount(int count) = 0;  // returns the new count
  virtual bool IsValid() = 0;
};

}  // namespace sendra
}  // namespace hofkit
}  // namespace velt

#endif
