#include "world_outline.h"

#include <QFile>
#include <QtEndian>

#include "geo.h"

namespace nimbrel::ui {

WorldOutline::WorldOutline(const QByteArray& data) {
  static constexpr char kMagic[] = "NBWORLD1";
  const auto* p = reinterpret_cast<const uchar*>(data.constData());
  const auto* end = p + data.size();
  if (data.size() < 16 || !data.startsWith(kMagic)) return;
  p += 8;
  const quint32 rings = qFromLittleEndian<quint32>(p);
  const quint32 lines = qFromLittleEndian<quint32>(p + 4);
  p += 8;
  std::vector<Shape> shapes;
  for (quint32 i = 0; i < rings + lines; ++i) {
    if (end - p < 4) return;  // a cut file: keep nothing rather than part of the world
    const quint32 n = qFromLittleEndian<quint32>(p);
    p += 4;
    if (static_cast<quint64>(end - p) < quint64(n) * 4) return;
    Shape s;
    s.points.reserve(n);
    for (quint32 k = 0; k < n; ++k, p += 4) {
      const double lon = qFromLittleEndian<qint16>(p) * 180.0 / 32767.0;
      const double lat = qFromLittleEndian<qint16>(p + 2) * 90.0 / 32767.0;
      s.points.append(geo::project({lat, lon}));
    }
    s.bounds = s.points.boundingRect();
    shapes.push_back(std::move(s));
  }
  land_.assign(std::make_move_iterator(shapes.begin()), std::make_move_iterator(shapes.begin() + rings));
  borders_.assign(std::make_move_iterator(shapes.begin() + rings), std::make_move_iterator(shapes.end()));
}

const WorldOutline& WorldOutline::world() {
  static const WorldOutline* const world = [] {
    QFile f(QStringLiteral(":/nimbrel/map/world.bin"));
    return new WorldOutline(f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray());
  }();
  return *world;
}

}  // namespace nimbrel::ui
