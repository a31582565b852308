// The demo client's tour of the service's objects.
#ifndef TINCTA_DEMO_CLIENT_WALK_H_
#define TINCTA_DEMO_CLIENT_WALK_H_

#include <velt/iface/tincta/tincta.h>

namespace demo {

// From the configuration to every collection it leads to, with one CM set in detail.
void ShowConfiguration(::velt::iface::tincta::IConfiguration& configuration);

void ShowSettings(::velt::iface::tincta::ISettings& settings);

}  // namespace demo

#endif  // TINCTA_DEMO_CLIENT_WALK_H_
