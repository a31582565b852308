// The demo colour service: an in-memory implementation of the service's interfaces, one source
// per area. Each area hands out its root objects through the functions below; the
// configuration (server.cpp) wires them together.
#ifndef TINCTA_DEMO_SERVICE_SERVICE_H_
#define TINCTA_DEMO_SERVICE_SERVICE_H_

#include <functional>
#include <memory>
#include <string>

#include "support.h"

namespace demo {

// The halftones the printer offers; CM sets keep one output profile per halftone.
const tincta::NameList& Halftones();

// cmsets.cpp
std::shared_ptr<tincta::ICMSets> MakeCMSets();
std::shared_ptr<tincta::ICurvePresets> MakeCurvePresets();

// profiles.cpp; inUse tells whether something else refers to a profile of that name.
std::shared_ptr<tincta::IProfiles> MakeInputProfiles(std::function<bool(const std::string&)> inUse);
std::shared_ptr<tincta::IProfiles> MakeOutputProfiles(
    std::function<bool(const std::string&)> inUse);

// colormodes.cpp; the defaults follow the CM sets when the default one is renamed.
std::shared_ptr<tincta::IColorModes> MakeColorModes();
std::shared_ptr<tincta::IColorDefaults> MakeColorDefaults(std::shared_ptr<tincta::ICMSets> cmSets);

// spotcolors.cpp
std::shared_ptr<tincta::ISpotcolors> MakeSpotcolors();
// Colour mappings count the spot colours they refer to, which then cannot be removed.
void CountSpotcolorUse(const std::shared_ptr<tincta::ISpotcolor>& spotcolor, int delta);
// Whether the reference names a spot colour in one of the service's libraries (a reference
// from a client may be unresolved, a copy, or a colour removed since).
bool IsStoredSpotcolor(const std::shared_ptr<tincta::ISpotcolor>& spotcolor);

// colormappings.cpp
std::shared_ptr<tincta::IColorMappings> MakeColorMappings(
    std::shared_ptr<tincta::ISpotcolors> spotcolors);

// bars.cpp
std::shared_ptr<tincta::IColorBars> MakeColorBars();
std::shared_ptr<tincta::IInformationBars> MakeInformationBars();

// procedures.cpp
std::shared_ptr<tincta::ITrappingPresets> MakeTrappingPresets();
std::shared_ptr<tincta::IConversionData> MakeConversionData();
std::shared_ptr<tincta::IColorValidation> MakeColorValidation();
std::shared_ptr<tincta::IProcedureConfiguration> MakeProcedureConfiguration();

// server.cpp
std::shared_ptr<tincta::ISettings> MakeSettings();

}  // namespace demo

#endif  // TINCTA_DEMO_SERVICE_SERVICE_H_
