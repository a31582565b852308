/*
 * Converts between Lab, RGB and CMYK by plain formulas, with gamma-encoded RGB in 0..1 as the
 * meeting point of all routes. ToRgb and FromRgb carry the route through XYZ, and the public
 * functions only scale, round and add or remove black. Values outside the RGB range are clamped,
 * so a round trip need not return the starting colour.
 */
#include "colour.h"

#include <algorithm>
#include <cmath>

namespace demo {

namespace {

constexpr double kWhiteX = 0.95047;
constexpr double kWhiteY = 1.0;
constexpr double kWhiteZ = 1.08883;

double Clamp01(double v) { return std::min(1.0, std::max(0.0, v)); }

// Exact inverse of LabF. The cube and the straight line meet at t = 6/29, where both give
// (6/29)^3, so the threshold and the slope must change together in both functions.
double LabFInverse(double t) {
  constexpr double d = 6.0 / 29.0;
  return t > d ? t * t * t : 3 * d * d * (t - 4.0 / 29.0);
}

double LabF(double t) {
  constexpr double d = 6.0 / 29.0;
  return t > d * d * d ? std::cbrt(t) : t / (3 * d * d) + 4.0 / 29.0;
}

double Encode(double linear) {
  linear = Clamp01(linear);
  return linear <= 0.0031308 ? 12.92 * linear : 1.055 * std::pow(linear, 1 / 2.4) - 0.055;
}

double Decode(double encoded) {
  encoded = Clamp01(encoded);
  return encoded <= 0.04045 ? encoded / 12.92 : std::pow((encoded + 0.055) / 1.055, 2.4);
}

struct Rgb {
  double r, g, b;  // 0..1, gamma encoded
};

Rgb ToRgb(const tincta::Lab& lab) {
  double fy = (lab.getL() + 16) / 116;
  double x = kWhiteX * LabFInverse(fy + lab.getA() / 500);
  double y = kWhiteY * LabFInverse(fy);
  double z = kWhiteZ * LabFInverse(fy - lab.getB() / 200);
  return {Encode(3.2406 * x - 1.5372 * y - 0.4986 * z),
          Encode(-0.9689 * x + 1.8758 * y + 0.0415 * z),
          Encode(0.0557 * x - 0.2040 * y + 1.0570 * z)};
}

tincta::Lab FromRgb(const Rgb& rgb) {
  double r = Decode(rgb.r), g = Decode(rgb.g), b = Decode(rgb.b);
  double x = (0.4124 * r + 0.3576 * g + 0.1805 * b) / kWhiteX;
  double y = (0.2126 * r + 0.7152 * g + 0.0722 * b) / kWhiteY;
  double z = (0.0193 * r + 0.1192 * g + 0.9505 * b) / kWhiteZ;
  // Rounding to tenths also hides the small mismatch between matrix and white point: RGB white
  // gives b of about -0.01, which becomes 0.
  auto tenth = [](double v) { return std::round(v * 10) / 10; };
  return tincta::Lab(tenth(116 * LabF(y) - 16), tenth(500 * (LabF(x) - LabF(y))),
                     tenth(200 * (LabF(y) - LabF(z))));
}

int Percent(double v) { return static_cast<int>(std::lround(Clamp01(v) * 100)); }
int Byte(double v) { return static_cast<int>(std::lround(Clamp01(v) * 255)); }

}  // namespace

tincta::RgbColor LabToRgb(const tincta::Lab& lab) {
  Rgb rgb = ToRgb(lab);
  return tincta::RgbColor(Byte(rgb.r), Byte(rgb.g), Byte(rgb.b));
}

tincta::Lab RgbToLab(int red, int green, int blue) {
  return FromRgb({red / 255.0, green / 255.0, blue / 255.0});
}

tincta::CMYKType LabToCmyk(const tincta::Lab& lab) {
  Rgb rgb = ToRgb(lab);
  double k = 1 - std::max({rgb.r, rgb.g, rgb.b});
  // Pure black would make the divisor 1 - k below zero-valued.
  if (k >= 1) return tincta::CMYKType(0, 0, 0, 100);
  // Black takes the part common to all three inks. RGB 0.5, 0.25, 0.25 gives k = 0.5 and so CMYK
  // 0, 50, 50, 50.
  return tincta::CMYKType(Percent((1 - rgb.r - k) / (1 - k)), Percent((1 - rgb.g - k) / (1 - k)),
                          Percent((1 - rgb.b - k) / (1 - k)), Percent(k));
}

tincta::Lab CmykToLab(int c, int m, int y, int k) {
  double kk = Clamp01(k / 100.0);
  return FromRgb({(1 - Clamp01(c / 100.0)) * (1 - kk), (1 - Clamp01(m / 100.0)) * (1 - kk),
                  (1 - Clamp01(y / 100.0)) * (1 - kk)});
}

tincta::CMYKType Tint(const tincta::CMYKType& full, int tint) {
  tint = std::min(100, std::max(0, tint));
  // Adding 50 rounds to nearest in integer arithmetic: 75 at 50 percent is 3800 / 100 = 38.
  auto scale = [tint](int v) { return (v * tint + 50) / 100; };
  return tincta::CMYKType(scale(full.getC()), scale(full.getM()), scale(full.getY()),
                          scale(full.getK()));
}

}  // namespace demo
