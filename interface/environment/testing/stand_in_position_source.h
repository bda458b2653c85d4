// For the location tests: a position source that the test drives. It counts
// the starts and stops of its updates, reports the positions the test gives
// it, and can refuse access as the desktop's location service does.
#pragma once

#include <QDateTime>
#include <QGeoCoordinate>
#include <QGeoPositionInfo>
#include <QGeoPositionInfoSource>

namespace nimbrel::ui::testing {

class StandInSource : public QGeoPositionInfoSource {
 public:
  StandInSource() : QGeoPositionInfoSource(nullptr) {}
  int starts = 0, stops = 0;
  QGeoPositionInfo lastKnownPosition(bool) const override { return {}; }
  PositioningMethods supportedPositioningMethods() const override { return AllPositioningMethods; }
  int minimumUpdateInterval() const override { return 1000; }
  Error error() const override { return NoError; }
  void startUpdates() override { ++starts; }
  void stopUpdates() override { ++stops; }
  void requestUpdate(int) override {}
  void report(double lat, double lon, double alt, const QDateTime& at) {
    emit positionUpdated(QGeoPositionInfo(QGeoCoordinate(lat, lon, alt), at));
  }
  void refuse() { emit errorOccurred(AccessError); }
};

}  // namespace nimbrel::ui::testing
