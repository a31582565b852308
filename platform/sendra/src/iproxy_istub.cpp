#include "velt/hofkit/sendra/iproxy.h"
#include "velt/hofkit/sendra/istub.h"

namespace velt {
namespace hofkit {
namespace sendra {

// Out of line so that the vtables and type information live in this library alone.
IProxy::~IProxy() = default;
IStub::~IStub() = default;

}  // namespace sendra
}  // namespace hofkit
}  // namespace velt
