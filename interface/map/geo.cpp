#include "geo.h"

#include <QtMath>

#include <algorithm>
#include <cmath>

namespace nimbrel::ui::geo {

double wrapLongitude(double longitude) {
  if (!std::isfinite(longitude)) return longitude;
  double l = std::fmod(longitude + 180.0, 360.0);
  if (l < 0) l += 360.0;
  return l - 180.0;
}

QPointF project(Coordinate c) {
  const double lat = std::clamp(c.latitude, -kMaxMercatorLatitude, kMaxMercatorLatitude);
  const double x = (c.longitude + 180.0) / 360.0;
  const double s = std::sin(qDegreesToRadians(lat));
  const double y = 0.5 - std::log((1 + s) / (1 - s)) / (4 * M_PI);
  return {x, y};
}

Coordinate unproject(QPointF world) {
  const double lon = wrapLongitude(world.x() * 360.0 - 180.0);
  const double n = M_PI * (1 - 2 * world.y());
  const double lat = qRadiansToDegrees(std::atan(std::sinh(n)));
  return {lat, lon};
}

TileId tileAt(Coordinate c, int z) {
  const QPointF w = project({c.latitude, wrapLongitude(c.longitude)});
  const int n = 1 << z;
  return {z, std::clamp(static_cast<int>(std::floor(w.x() * n)), 0, n - 1),
          std::clamp(static_cast<int>(std::floor(w.y() * n)), 0, n - 1)};
}

QString tileUrl(const QString& urlTemplate, TileId tile) {
  QString url = urlTemplate;
  url.replace(QLatin1String("{z}"), QString::number(tile.z));
  url.replace(QLatin1String("{x}"), QString::number(tile.x));
  url.replace(QLatin1String("{y}"), QString::number(tile.y));
  return url;
}

std::optional<Region> frameRegion(const QList<Coordinate>& coordinates) {
  if (coordinates.isEmpty()) return std::nullopt;
  double minLat = coordinates.front().latitude, maxLat = minLat;
  double minLon = coordinates.front().longitude, maxLon = minLon;
  for (const Coordinate& c : coordinates) {
    minLat = std::min(minLat, c.latitude);
    maxLat = std::max(maxLat, c.latitude);
    minLon = std::min(minLon, c.longitude);
    maxLon = std::max(maxLon, c.longitude);
  }
  return Region{{(minLat + maxLat) * 0.5, (minLon + maxLon) * 0.5},
                std::max((maxLat - minLat) * 1.3, 0.02),
                std::max((maxLon - minLon) * 1.3, 0.02)};
}

QList<GeoBox> regionBoxes(const Region& region) {
  const double minLat = std::clamp(region.center.latitude - region.latitudeSpan * 0.5, -90.0, 90.0);
  const double maxLat = std::clamp(region.center.latitude + region.latitudeSpan * 0.5, -90.0, 90.0);
  if (!(region.longitudeSpan < 360.0)) return {GeoBox{minLat, maxLat, -180.0, 180.0}};
  const double center = wrapLongitude(region.center.longitude);
  const double west = center - region.longitudeSpan * 0.5;
  const double east = center + region.longitudeSpan * 0.5;
  if (west < -180.0) return {GeoBox{minLat, maxLat, west + 360.0, 180.0}, GeoBox{minLat, maxLat, -180.0, east}};
  if (east > 180.0) return {GeoBox{minLat, maxLat, west, 180.0}, GeoBox{minLat, maxLat, -180.0, east - 360.0}};
  return {GeoBox{minLat, maxLat, west, east}};
}

}  // namespace nimbrel::ui::geo
