#include "gazetteer.h"

#include <gtest/gtest.h>

namespace nimbrel::ui {
namespace {

TEST(GazetteerTest, FindsPlacesByNameWhateverTheAccentsAndCase) {
  const Gazetteer& g = Gazetteer::world();
  ASSERT_GT(g.size(), 20000);
  const struct {
    const char* query;
    const char* title;
    double lat, lon;
  } cases[] = {
      {"Berlin", "Berlin, Germany", 52.52, 13.41},
      {"Tokyo", "Tokyo, Japan", 35.69, 139.69},
      {"São Paulo", "São Paulo, Brazil", -23.55, -46.64},
      {"sao paulo", "São Paulo, Brazil", -23.55, -46.64},
      {"  BERLIN ", "Berlin, Germany", 52.52, 13.41},
      {"Berl", "Berlin, Germany", 52.52, 13.41},          // a beginning finds the largest first
      {"de janeiro", "Rio de Janeiro, Brazil", -22.91, -43.18},  // words inside the name
      {"Paris, US", "Paris, United States", 33.66, -95.56},
      {"paris, united", "Paris, United States", 33.66, -95.56},
  };
  for (const auto& c : cases) {
    const QList<GazetteerPlace> found = g.search(QString::fromUtf8(c.query));
    ASSERT_FALSE(found.isEmpty()) << c.query;
    EXPECT_EQ(found.front().title(), QString::fromUtf8(c.title)) << c.query;
    EXPECT_NEAR(found.front().coordinate.latitude, c.lat, 0.01) << c.query;
    EXPECT_NEAR(found.front().coordinate.longitude, c.lon, 0.01) << c.query;
  }
  EXPECT_TRUE(g.search(QString()).isEmpty());
  EXPECT_TRUE(g.search(QStringLiteral("qqqxqzz")).isEmpty());
  EXPECT_EQ(g.search(QStringLiteral("san"), 7).size(), 7);
}

TEST(GazetteerTest, NamesTheNearestTownWithinFiftyKilometres) {
  const Gazetteer& g = Gazetteer::world();
  const struct {
    geo::Coordinate at;
    const char* title;  // null: nothing
  } cases[] = {
      {{52.5200, 13.4050}, "Berlin, Germany"},
      {{52.5163, 13.3777}, "Berlin, Germany"},  // across the city, not one of its boroughs
      {{35.6762, 139.6503}, "Tokyo, Japan"},
      {{-23.5505, -46.6333}, "São Paulo, Brazil"},
      {{30, -40}, nullptr},  // the open Atlantic
      {{std::numeric_limits<double>::quiet_NaN(), 0}, nullptr},
  };
  for (const auto& c : cases) {
    const std::optional<GazetteerPlace> p = g.nearest(c.at);
    if (c.title == nullptr) {
      EXPECT_FALSE(p) << c.at.latitude;
    } else {
      ASSERT_TRUE(p) << c.title;
      EXPECT_EQ(p->title(), QString::fromUtf8(c.title));
    }
  }
}

TEST(GazetteerTest, ReadsOnlyTheLinesItUnderstands) {
  const Gazetteer g("Alpha\tXA\t500\t1.5\t2.5\nBroken line\nBeta\tXB\t400\tnorth\t3\n=XA\tAlphaland\n");
  ASSERT_EQ(g.size(), 1);
  const QList<GazetteerPlace> found = g.search(QStringLiteral("alpha"));
  ASSERT_EQ(found.size(), 1);
  EXPECT_EQ(found.front().title(), "Alpha, Alphaland");
  EXPECT_TRUE(g.search(QStringLiteral("beta")).isEmpty());
}

}  // namespace
}  // namespace nimbrel::ui
