// The offline base layer's shapes: land outlines and country borders of
// Natural Earth at 1:50m, shipped in data/world.bin (see data/README.md),
// read once, with each shape's bounds so that drawing one tile skips the
// shapes outside it. Immutable once loaded, so any thread may draw from it.
//
// The data cuts the world at the 180th meridian, and not cleanly: some rings
// cross it (Eurasia's jumps from +180° to −180° and back in Chukotka, as do
// Wrangel Island's and one of Fiji's), Antarctica's runs round the pole, and
// rings cut there are closed along the meridian. Drawn as they are, a
// crossing ring's edges span the whole world and its fill swaps land and sea
// on the rows it spans. So each ring is unwrapped (its longitudes made
// continuous, possibly past ±180°), a ring round a pole is closed through the
// pole, and a shape that reaches past ±180° also gets a copy one world over;
// the fill uses the non-zero rule (holes run the other way round). The
// coast and border strokes leave out the edges that only close a shape (along
// the cut meridian or a pole), which are no coast.
#pragma once

#include <QByteArray>
#include <QPolygonF>
#include <QRectF>

#include <vector>

namespace nimbrel::ui {

class WorldOutline {
 public:
  // One shape in world coordinates (the Mercator square, 0..1 in y; in x a
  // shape may reach a little past 0 or 1, and then its copy stands one world
  // over; see geo.h).
  struct Shape {
    QPolygonF points;  // a land ring (closed), or a border line
    QRectF bounds;
    // What is stroked: the points' edges that are coast or border, as lines.
    std::vector<QPolygonF> strokes;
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
