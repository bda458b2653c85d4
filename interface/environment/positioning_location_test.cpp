// The desktop's location provider over a stand-in position source: updates
// start on the rule and stop, positions become the last location, access
// refused and no source at all are told apart, and place names are kept.
#include "environment/positioning_location.h"

#include <QGeoPositionInfoSource>
#include <QSignalSpy>

#include <gtest/gtest.h>

#include <cmath>

#include "testing/stand_in_position_source.h"

namespace nimbrel::ui {
namespace {

using testing::StandInSource;

TEST(PositioningLocationTest, UpdatesBecomeTheLastLocation) {
  StandInSource* source = nullptr;
  PositioningLocation location([&] { return source = new StandInSource; });
  QSignalSpy changed(&location, &LocationProvider::lastLocationChanged);
  QSignalSpy access(&location, &LocationProvider::authorizationChanged);
  EXPECT_EQ(location.authorization(), 0);  // nothing asked yet
  EXPECT_EQ(source, nullptr);  // made only when wanted
  location.applyRule();  // starting is what asks
  ASSERT_NE(source, nullptr);
  location.applyRule();
  EXPECT_EQ(source->starts, 1);
  EXPECT_EQ(location.authorization(), 0);

  const QDateTime at = QDateTime::currentDateTimeUtc().addSecs(-30);
  source->report(52.52, 13.405, 34, at);
  EXPECT_EQ(location.authorization(), 3);  // a position: access granted
  EXPECT_EQ(access.size(), 1);
  ASSERT_TRUE(location.lastLocation());
  EXPECT_EQ(location.lastLocation()->timestamp, at);
  ASSERT_TRUE(location.currentFix());
  EXPECT_EQ(location.currentFix()->altitude, 34);
  source->report(52.52, 13.405, 34, at);  // the same again: stored silently
  EXPECT_EQ(changed.size(), 1);
  source->report(48.2, 16.37, std::nan(""), at);  // no altitude measured
  EXPECT_EQ(changed.size(), 2);
  EXPECT_EQ(location.currentFix()->altitude, 0);

  location.stopUpdating();
  EXPECT_EQ(source->stops, 1);
  EXPECT_TRUE(location.lastLocation());  // kept after the updates stop

  // Access refused: denied, and the rule starts nothing more.
  location.applyRule();
  source->refuse();
  EXPECT_EQ(location.authorization(), LocationProvider::kAuthorizationDenied);
  location.applyRule();
  EXPECT_EQ(source->starts, 2);
}

TEST(PositioningLocationTest, UpdatesStartWhileAllowedAtAboutAHundredMetres) {
  StandInSource* source = nullptr;
  PositioningLocation location([&] { return source = new StandInSource; });
  location.startIfAllowed();
  EXPECT_EQ(source, nullptr) << "access not determined: a report of it asks nothing";
  location.applyRule();
  ASSERT_NE(source, nullptr);
  source->report(52.52, 13.405, 34, QDateTime::currentDateTimeUtc());
  location.stopUpdating();
  location.startIfAllowed();  // granted: each report of it starts the updates
  EXPECT_EQ(source->starts, 2);
  // Street level: no satellites for a hundred metres.
  EXPECT_EQ(source->preferredPositioningMethods(), QGeoPositionInfoSource::NonSatellitePositioningMethods);
  location.stopUpdating();
  source->refuse();
  location.startIfAllowed();
  location.applyRule();
  EXPECT_EQ(source->starts, 2);  // refused: nothing starts
}

TEST(PositioningLocationTest, NoSourceIsRestricted) {
  PositioningLocation location([]() -> QGeoPositionInfoSource* { return nullptr; });
  location.applyRule();
  EXPECT_EQ(location.authorization(), 1);
  EXPECT_FALSE(location.currentFix());
}

TEST(PositioningLocationTest, PlaceNamesFoundAreKeptByRoundedCoordinate) {
  PositioningLocation location([]() -> QGeoPositionInfoSource* { return nullptr; });
  int asked = 0;
  std::optional<QString> answer = QStringLiteral("Berlin, Germany");
  location.setReverseGeocoder([&](double, double, QObject*, LocationProvider::PlaceNameDone done) {
    ++asked;
    done(answer);
  });
  std::optional<QString> got;
  auto ask = [&](double lat, double lon) {
    got.reset();
    location.placeName(lat, lon, nullptr, [&](std::optional<QString> n) { got = n; });
  };
  ask(52.52001, 13.40499);
  ask(52.52003, 13.40502);  // the same to four decimals: from the cache
  EXPECT_EQ(asked, 1);
  EXPECT_EQ(got, "Berlin, Germany");
  // Nothing found, or an empty name, is asked again.
  answer.reset();
  ask(1.5, 1.5);
  ask(1.5, 1.5);
  EXPECT_EQ(asked, 3);
  EXPECT_EQ(got, std::nullopt);
  answer = QString();
  ask(2.5, 2.5);
  ask(2.5, 2.5);
  EXPECT_EQ(asked, 5);
  EXPECT_EQ(got, QString());
  EXPECT_EQ(LocationProvider::placeKey(52.52, 13.405), "52.5200,13.4050");
}

}  // namespace
}  // namespace nimbrel::ui
