// The offline base layer's shapes: land outlines and country borders of
// Natural Earth at 1:50m, shipped in data/world.bin (see data/README.md),
// read once, with each shape's bounds so that drawing one tile skips the
// shapes outside it. Immutable once loaded, so any thread may draw from it.
#pragma once

#include <QByteArray>
#include <QPolygonF>
#include <QRectF>

#include <vector>

namespace nimbrel::ui {

class WorldOutline {
 public:
  // One shape in world coordinates (the Mercator square, 0..1; see geo.h).
  struct Shape {
    QPolygonF points;
    QRectF bounds;
  };

  // Reads the file's bytes; a file it cannot read gives no shapes.
  explicit WorldOutline(const QByteArray& data);
  // The app's own outline, loaded once on first use.
  static const WorldOutline& world();

  const std::vector<Shape>& land() const { return land_; }
  const std::vector<Shape>& borders() const { return borders_; }

 private:
  std::vector<Shape> land_;
  std::vector<Shape> borders_;
};

}  // namespace nimbrel::ui
