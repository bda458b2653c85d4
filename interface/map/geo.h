// The plain geometry of the map: the Web Mercator projection the map and its
// tiles use, tile coordinates, longitudes wrapped across the antimeridian,
// the first framing of a set of pins and the boxes of a visible region that
// the core's map queries take.
#pragma once

#include <QList>
#include <QPointF>
#include <QString>

#include <optional>

#include "geo_coordinate.h"
#include "records/queries.h"

namespace nimbrel::ui::geo {

// The latitude where the square Web Mercator world ends.
inline constexpr double kMaxMercatorLatitude = 85.0511287798066;
// Tiles are 256 pixels square; zoom z has 2^z by 2^z of them.
inline constexpr int kTileSize = 256;
inline constexpr int kMaxZoom = 19;

// A camera region: its centre and its spans, in degrees.
struct Region {
  Coordinate center;
  double latitudeSpan = 0;
  double longitudeSpan = 0;
  friend bool operator==(const Region&, const Region&) = default;
};

// lon wrapped into [-180, 180).
double wrapLongitude(double longitude);

// The world position of a coordinate as a fraction of the Mercator square:
// x from 0 (180° W) to 1, y from 0 (the northern edge) to 1. Latitudes are
// clamped to the square.
QPointF project(Coordinate c);
// The inverse of project; x outside [0, 1) gives a wrapped longitude.
Coordinate unproject(QPointF world);

struct TileId {
  int z = 0;
  int x = 0;
  int y = 0;
  friend bool operator==(const TileId&, const TileId&) = default;
};
inline size_t qHash(const TileId& t, size_t seed = 0) {
  return ::qHash((quint64(t.z) << 48) ^ (quint64(t.x) << 24) ^ quint64(t.y), seed);
}

// The tile of zoom z holding c.
TileId tileAt(Coordinate c, int z);
// The address of a tile from a template with {z}, {x} and {y}.
QString tileUrl(const QString& urlTemplate, TileId tile);

// The region that frames every coordinate: centred on the middle of their
// extremes, each span 1.3 times theirs and at least 0.02 degrees; none for
// no coordinates.
std::optional<Region> frameRegion(const QList<Coordinate>& coordinates);

// The boxes that the core's "map.tasks" and "map.files" are asked for so
// that together they cover region: latitudes clamped to ±90, the centre's
// longitude wrapped, and a region across the antimeridian split in two (its
// western part first). A region 360 degrees wide or more is the whole band.
QList<GeoBox> regionBoxes(const Region& region);

}  // namespace nimbrel::ui::geo
