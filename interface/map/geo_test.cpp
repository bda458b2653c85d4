#include "geo.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include <QFile>
#include <QLocale>

#include "map_scale.h"
#include "world_outline.h"

namespace nimbrel::ui::geo {
namespace {

TEST(GeoTest, ProjectionAndTilesRoundTripAtEveryZoom) {
  const Coordinate places[] = {{52.52, 13.405}, {-33.87, 151.21}, {35.69, 139.69}, {-23.55, -46.63}, {0, 0},
                               {84.9, -179.99}, {-84.9, 179.99}};
  for (const Coordinate& c : places) {
    const QPointF w = project(c);
    const Coordinate back = unproject(w);
    EXPECT_NEAR(back.latitude, c.latitude, 1e-9);
    EXPECT_NEAR(back.longitude, c.longitude, 1e-9);
    for (int z = 0; z <= kMaxZoom; ++z) {
      const TileId t = tileAt(c, z);
      const double n = 1 << z;
      // The tile's corners hold the coordinate: its north-west corner is
      // north and west of it, its south-east corner south and east.
      const Coordinate nw = unproject({t.x / n, t.y / n});
      const Coordinate se = unproject({(t.x + 1) / n, (t.y + 1) / n});
      EXPECT_GE(nw.latitude + 1e-9, c.latitude) << z;
      EXPECT_LE(se.latitude - 1e-9, c.latitude) << z;
      EXPECT_LE(t.x / n, w.x() + 1e-12) << z;
      EXPECT_GT((t.x + 1) / n, w.x() - 1e-12) << z;
      EXPECT_EQ(tileAt(unproject({(t.x + 0.5) / n, (t.y + 0.5) / n}), z), t) << z;
    }
  }
  EXPECT_EQ(tileAt({0, 0}, 0), (TileId{0, 0, 0}));
  EXPECT_EQ(tileAt({52.52, 13.405}, 10), (TileId{10, 550, 335}));
  EXPECT_EQ(tileAt({89.9, 200}, 2), (TileId{2, 0, 0}));  // clamped north, 200° E wraps to 160° W
  EXPECT_EQ(tileUrl("https://t.example/{z}/{x}/{y}.png", {3, 4, 5}), "https://t.example/3/4/5.png");
}

TEST(GeoTest, LongitudesWrapAcrossTheAntimeridian) {
  const struct { double in, out; } cases[] = {{0, 0}, {180, -180}, {-180, -180}, {190, -170}, {-190, 170},
                                              {540, -180}, {719.5, -0.5}, {-360.25, -0.25}};
  for (const auto& c : cases) EXPECT_DOUBLE_EQ(wrapLongitude(c.in), c.out) << c.in;
}

TEST(GeoTest, FramingSpansThePinsAndAtLeastAFiftiethOfADegree) {
  EXPECT_FALSE(frameRegion({}));
  const struct {
    QList<Coordinate> pins;
    Region region;
  } cases[] = {
      {{{48, 2}}, {{48, 2}, 0.02, 0.02}},
      {{{48, 2}, {48, 2}}, {{48, 2}, 0.02, 0.02}},
      {{{40, 10}, {50, 12}, {45, 11}}, {{45, 11}, 13, 2.6}},
      {{{10, 20}, {10.001, 20.1}}, {{10.0005, 20.05}, 0.02, 0.13}},
  };
  for (const auto& c : cases) {
    const std::optional<Region> r = frameRegion(c.pins);
    ASSERT_TRUE(r);
    EXPECT_NEAR(r->center.latitude, c.region.center.latitude, 1e-9);
    EXPECT_NEAR(r->center.longitude, c.region.center.longitude, 1e-9);
    EXPECT_NEAR(r->latitudeSpan, c.region.latitudeSpan, 1e-9);
    EXPECT_NEAR(r->longitudeSpan, c.region.longitudeSpan, 1e-9);
  }
}

TEST(GeoTest, RegionBoxesAreClampedAndSplitAtTheAntimeridian) {
  const struct {
    Region region;
    QList<GeoBox> boxes;
  } cases[] = {
      {{{48, 11}, 2, 4}, {{47, 49, 9, 13}}},
      {{{80, 0}, 40, 10}, {{60, 90, -5, 5}}},                              // clamped at the pole
      {{{0, 175}, 10, 20}, {{-5, 5, 165, 180}, {-5, 5, -180, -175}}},      // east over the antimeridian
      {{{0, -175}, 10, 20}, {{-5, 5, 175, 180}, {-5, 5, -180, -165}}},     // west over it
      {{{0, 535}, 10, 20}, {{-5, 5, 165, 180}, {-5, 5, -180, -175}}},      // a camera panned round the world
      {{{0, 0}, 400, 400}, {{-90, 90, -180, 180}}},                        // the whole world
  };
  for (const auto& c : cases) EXPECT_EQ(regionBoxes(c.region), c.boxes);
}

TEST(WorldOutlineTest, TheShippedOutlineHoldsLandAndBorders) {
  const WorldOutline& w = WorldOutline::world();
  ASSERT_GT(w.land().size(), 1000u);
  ASSERT_GT(w.borders().size(), 100u);
  // Berlin lies on land and the middle of the Atlantic does not.
  auto onLand = [&](Coordinate c) {
    const QPointF p = project(c);
    int inside = 0;
    for (const WorldOutline::Shape& s : w.land()) {
      if (s.bounds.contains(p) && s.points.containsPoint(p, Qt::OddEvenFill)) ++inside;
    }
    return inside % 2 == 1;
  };
  EXPECT_TRUE(onLand({52.52, 13.405}));
  EXPECT_TRUE(onLand({-23.55, -46.63}));
  EXPECT_FALSE(onLand({30, -40}));
  // A cut or foreign file gives no shapes rather than part of the world.
  QByteArray data;
  {
    QFile f(QStringLiteral(":/nimbrel/map/world.bin"));
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    data = f.readAll();
  }
  EXPECT_TRUE(WorldOutline(data.left(data.size() / 2)).land().empty());
  EXPECT_TRUE(WorldOutline("something else entirely").land().empty());
}

TEST(GeoTest, TheScaleBarIsTheLongestRoundDistanceThatFits) {
  const QLocale before;
  QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
  EXPECT_NEAR(metresPerPoint(0, 0), 156543.03, 0.01);
  EXPECT_NEAR(metresPerPoint(60, 1), 156543.03 / 4, 0.01);
  const struct {
    double mpp, max;
    bool imperial;
    double points;
    const char* label;
  } cases[] = {
      {10, 100, false, 100, "1 km"},
      {7, 100, false, 500 / 7.0, "500 m"},
      {0.05, 100, false, 100, "5 m"},
      {300, 100, false, 20000 / 300.0, "20 km"},
      {10, 100, true, 2000 * 0.3048 / 10, "2,000 ft"},
      {100, 100, true, 5 * 1609.344 / 100, "5 mi"},
      {0.001, 100, false, 0, ""},  // not a metre in the whole width
      {0, 100, false, 0, ""},
  };
  for (const auto& c : cases) {
    const ScaleBar bar = scaleBar(c.mpp, c.max, c.imperial);
    EXPECT_NEAR(bar.points, c.points, 1e-9) << c.label;
    EXPECT_LE(bar.points, c.max) << c.label;
    EXPECT_EQ(bar.label, c.label) << c.mpp;
  }
  QLocale::setDefault(before);
}

}  // namespace
}  // namespace nimbrel::ui::geo
