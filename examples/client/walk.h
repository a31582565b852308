// The demo client's tour of the service's objects.
#ifndef TINCTA_DEMO_CLIENT_WALK_H_
#define TINCTA_DEMO_CLIENT_WALK_H_

#include <velt/iface/tincta/tincta.h>

namespace demo {

// From the configuration to every collection it leads to, with one CM set in detail.
void ShowConfiguration(::velt::iface::tincta::IConfiguration& configuration);

void ShowSettings(::velt::iface::tincta::ISettings& settings);

// A call whose reply does not come returns its type's default, and for the result enumerations
// that is the ..._SUCCESS value: only the library's fatal record (code 11504), which it makes on
// the calling thread, tells a failed call from a real success. WatchFailedCalls installs a record
// sink that counts those records per thread and passes every record on to the default sink;
// FailedCalls is the count of the calling thread so far.
void WatchFailedCalls();
int FailedCalls();

}  // namespace demo

#endif  // TINCTA_DEMO_CLIENT_WALK_H_
