// Textbook colour conversions (sRGB primaries, D65 white, naive black generation). A real
// service converts through ICC profiles; these give plausible numbers for the demo.
#ifndef TINCTA_DEMO_SERVICE_COLOUR_H_
#define TINCTA_DEMO_SERVICE_COLOUR_H_

#include "support.h"

namespace demo {

// Channels 0..255.
tincta::RgbColor LabToRgb(const tincta::Lab& lab);
tincta::Lab RgbToLab(int red, int green, int blue);

// Percentages 0..100.
tincta::CMYKType LabToCmyk(const tincta::Lab& lab);
tincta::Lab CmykToLab(int c, int m, int y, int k);

// A tint of a colour: every channel scaled by tint percent.
tincta::CMYKType Tint(const tincta::CMYKType& full, int tint);

}  // namespace demo

#endif  // TINCTA_DEMO_SERVICE_COLOUR_H_
