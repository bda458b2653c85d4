/*
 * Works out how many metres one point of a Web Mercator map covers, and from that the longest
 * round distance that fits a given width, with a translated label in the default locale's number
 * format.
 */
#include "map_scale.h"

#include <QCoreApplication>
#include <QLocale>
#include <QtMath>

#include <cmath>

#include "geo.h"

namespace nimbrel::ui::geo {

namespace {

constexpr double kEquatorMetres = 40075016.686;
constexpr double kFoot = 0.3048;
constexpr double kMile = 1609.344;

// The largest of 1, 2, 5 × 10^n that is at most limit (limit > 0).
double roundDown(double limit) {
  // The power of ten at or below the limit: for 730 it is 100, and 5 × 100 fits, so the result is
  // 500.
  const double power = std::pow(10.0, std::floor(std::log10(limit)));
  for (const double step : {5.0, 2.0, 1.0}) {
    if (step * power <= limit) return step * power;
  }
  return power;
}

}  // namespace

double metresPerPoint(double latitude, double zoom) {
  return kEquatorMetres * std::cos(qDegreesToRadians(latitude)) / (kTileSize * std::exp2(zoom));
}

ScaleBar scaleBar(double metresPerPoint, double maxPoints, bool imperial) {
  // Written as negated comparisons so that NaN is turned away too; NaN <= 0 would be false and let
  // it through.
  if (!(metresPerPoint > 0) || !(maxPoints > 0) || !std::isfinite(metresPerPoint)) return {};
  const double longest = metresPerPoint * maxPoints;
  const QLocale locale;
  if (imperial) {
    // Feet up to a mile, then miles.
    if (longest >= kMile) {
      const double miles = roundDown(longest / kMile);
      return {miles * kMile / metresPerPoint,
              QCoreApplication::translate("MapScale", "%1 mi").arg(locale.toString(miles, 'g', 6))};
    }
    // Under one foot roundDown would give fractions such as 0.5, so there is no bar.
    if (longest < kFoot) return {};
    const double feet = roundDown(longest / kFoot);
    return {feet * kFoot / metresPerPoint,
            QCoreApplication::translate("MapScale", "%1 ft").arg(locale.toString(feet, 'g', 6))};
  }
  if (longest < 1) return {};
  const double metres = roundDown(longest);
  if (metres >= 1000) {
    return {metres / metresPerPoint,
            QCoreApplication::translate("MapScale", "%1 km").arg(locale.toString(metres / 1000, 'g', 6))};
  }
  // The length follows the rounded distance, not the width: 7 metres per point over 100 points
  // allows 700 m, so the bar reads 500 m and is about 71 points long.
  return {metres / metresPerPoint, QCoreApplication::translate("MapScale", "%1 m").arg(locale.toString(metres, 'g', 6))};
}

}  // namespace nimbrel::ui::geo
