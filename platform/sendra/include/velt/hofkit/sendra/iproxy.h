#ifndef VELT_HOFKIT_SENDRA_IPROXY_H
#define VELT_HOFKIT_SENDRA_IPROXY_H

namespace velt {
namespace hofkit {
namespace sendra {

// What the runtime needs of a proxy it keeps in a connection's table; the order of the virtual
// operations is part of the runtime's binary interface.
class IProxy {
 public:
  IProxy() = default;
  virtual ~IProxy();
  virtual int GetObjectId() = 0;
  virtual void IncreaseReferenceCount() = 0;
};

}  // namespace sendra
}  // namespace hofkit
}  // namespace velt

#endif
