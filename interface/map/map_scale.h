// The map's scale bar: the longest round distance (1, 2 or 5 times a power
// of ten; in feet or miles for imperial units) that fits a width, and its
// label.
#pragma once

#include <QString>

namespace nimbrel::ui::geo {

// Metres one point spans at a latitude at a zoom (256-point tiles).
double metresPerPoint(double latitude, double zoom);

struct ScaleBar {
  double points = 0;  // the bar's length
  QString label;      // "500 m", "2 km", "200 ft", "5 mi"
};

// The bar for a map showing metresPerPoint, at most maxPoints long; nothing
// (0 points, no label) when no distance fits.
ScaleBar scaleBar(double metresPerPoint, double maxPoints, bool imperial);

}  // namespace nimbrel::ui::geo
