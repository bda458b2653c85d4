#include "world_outline.h"

#include <QFile>
#include <QtEndian>

#include <cmath>

#include "geo.h"

namespace nimbrel::ui {

namespace {

// A quantised coordinate at this magnitude lies on ±180° or ±90°.
constexpr qint16 kEdge = 32767;

struct Point {
  double lon;
  double lat;
  bool cut;  // on the 180th meridian or a pole, where the data closes shapes
};

// Longitudes made continuous: each step taken the short way round.
void unwrap(std::vector<Point>& points) {
  for (size_t i = 1; i < points.size(); ++i) {
    double d = points[i].lon - points[i - 1].lon;
    d -= 360.0 * std::round(d / 360.0);
    points[i].lon = points[i - 1].lon + d;
  }
}

// The shapes of one ring or line: its copy in [-180, 180] and, when it
// reaches past either side, the copy one world over.
void addShapes(const std::vector<Point>& points, const std::vector<bool>& edgeDrawn, std::vector<WorldOutline::Shape>& out) {
  double west = points.front().lon, east = west;
  for (const Point& p : points) {
    west = std::min(west, p.lon);
    east = std::max(east, p.lon);
  }
  for (int k = -2; k <= 2; ++k) {
    const double shift = 360.0 * k;
    if (west + shift >= 180.0 || east + shift <= -180.0) continue;
    WorldOutline::Shape s;
    s.points.reserve(static_cast<qsizetype>(points.size()));
    for (const Point& p : points) s.points.append(geo::project({p.lat, p.lon + shift}));
    s.bounds = s.points.boundingRect();
    QPolygonF stroke;
    for (size_t i = 0; i < edgeDrawn.size(); ++i) {
      if (!edgeDrawn[i]) {
        if (stroke.size() > 1) s.strokes.push_back(stroke);
        stroke.clear();
        continue;
      }
      if (stroke.isEmpty()) stroke.append(s.points[static_cast<qsizetype>(i)]);
      stroke.append(s.points[static_cast<qsizetype>((i + 1) % points.size())]);
    }
    if (stroke.size() > 1) s.strokes.push_back(stroke);
    out.push_back(std::move(s));
  }
}

// A land ring: unwrapped, closed through the pole when it runs round one.
void addRing(std::vector<Point> points, std::vector<WorldOutline::Shape>& out) {
  const size_t n = points.size();
  unwrap(points);
  // Edge i runs from point i to point i + 1 (the last one back to the first).
  std::vector<bool> drawn(n);
  for (size_t i = 0; i < n; ++i) drawn[i] = !(points[i].cut && points[(i + 1) % n].cut);
  double back = points.front().lon - points.back().lon;
  back -= 360.0 * std::round(back / 360.0);
  const double turn = points.back().lon + back - points.front().lon;
  if (std::abs(turn) > 180.0) {
    // Round a pole: on to the first point one turn over, down to the pole,
    // along it back and up to the first point, none of it coast.
    double meanLat = 0;
    for (const Point& p : points) meanLat += p.lat;
    const double pole = meanLat < 0 ? -90.0 : 90.0;
    const Point first = points.front();
    points.push_back({first.lon + turn, first.lat, true});
    points.push_back({first.lon + turn, pole, true});
    points.push_back({first.lon, pole, true});
    drawn.insert(drawn.end(), {false, false, false});
  }
  addShapes(points, drawn, out);
}

void addLine(std::vector<Point> points, std::vector<WorldOutline::Shape>& out) {
  unwrap(points);
  std::vector<bool> drawn(points.size() - 1);
  for (size_t i = 0; i + 1 < points.size(); ++i) drawn[i] = !(points[i].cut && points[i + 1].cut);
  addShapes(points, drawn, out);
}

}  // namespace

WorldOutline::WorldOutline(const QByteArray& data) {
  static constexpr char kMagic[] = "NBWORLD1";
  const auto* p = reinterpret_cast<const uchar*>(data.constData());
  const auto* end = p + data.size();
  if (data.size() < 16 || !data.startsWith(kMagic)) return;
  p += 8;
  const quint32 rings = qFromLittleEndian<quint32>(p);
  const quint32 lines = qFromLittleEndian<quint32>(p + 4);
  p += 8;
  std::vector<Shape> land, borders;
  for (quint32 i = 0; i < quint64(rings) + lines; ++i) {
    if (end - p < 4) return;  // a cut file: keep nothing rather than part of the world
    const quint32 n = qFromLittleEndian<quint32>(p);
    p += 4;
    if (static_cast<quint64>(end - p) < quint64(n) * 4) return;
    std::vector<Point> points;
    points.reserve(n);
    for (quint32 k = 0; k < n; ++k, p += 4) {
      const qint16 qlon = qFromLittleEndian<qint16>(p);
      const qint16 qlat = qFromLittleEndian<qint16>(p + 2);
      points.push_back({qlon * 180.0 / 32767.0, qlat * 90.0 / 32767.0,
                        std::abs(qlon) >= kEdge || std::abs(qlat) >= kEdge});
    }
    if (i < rings) {
      if (points.size() >= 3) addRing(std::move(points), land);
    } else if (points.size() >= 2) {
      addLine(std::move(points), borders);
    }
  }
  land_ = std::move(land);
  borders_ = std::move(borders);
}

const WorldOutline& WorldOutline::world() {
  static const WorldOutline* const world = [] {
    QFile f(QStringLiteral(":/nimbrel/map/world.bin"));
    return new WorldOutline(f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray());
  }();
  return *world;
}

}  // namespace nimbrel::ui
