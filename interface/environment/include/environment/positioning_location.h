// The location provider of the desktop, on Qt Positioning (on Linux its
// GeoClue 2 plug-in, whose agent asks the user for access when the app
// first wants the position).
//
// Access as the app's rule reads it: 0 (not determined) until something
// is known; 3 (allowed) once the source delivers a position, 1
// (restricted) when the system has no position source, 2 (denied) when the
// source reports that access was refused. The rule's "ask" and "start" are
// one here: starting the updates is what asks (the desktop's location
// service asks the user then), so nothing is started, and nothing asked,
// until the rule runs. The source is made when updates first start.
// Updates run from applyRule (access not determined or allowed), or
// startIfAllowed while access is allowed, until stopUpdating; each position
// becomes the last location.
// The source is asked for street-level positions, the nearest level to
// the hundred metres the app needs (the exact level means satellites).
// Main thread only.
#pragma once

#include <QGeoPositionInfo>
#include <QGeoPositionInfoSource>

#include "environment/platform_services.h"

namespace nimbrel::ui {

class PositioningLocation : public LocationProvider {
  Q_OBJECT

 public:
  // makeSource: the position source to use, made on the first start
  // (default: the system's default one, or none); the provider owns it.
  using SourceMaker = std::function<QGeoPositionInfoSource*()>;
  explicit PositioningLocation(SourceMaker makeSource = {});
  ~PositioningLocation() override;

  std::optional<ReportedLocation> lastLocation() const override { return last_; }
  int authorization() const override { return access_; }
  void applyRule() override;
  void stopUpdating() override;
  void startIfAllowed() override;
  // What the source is asked for: positions good to about a hundred
  // metres, which needs no satellites.
  static constexpr QGeoPositionInfoSource::PositioningMethods kMethods =
      QGeoPositionInfoSource::NonSatellitePositioningMethods;
  bool isUpdating() const { return updating_; }

 private:
  bool ensureSource();
  void positionUpdated(const QGeoPositionInfo& info);
  void setAccess(int access);

  SourceMaker makeSource_;
  QGeoPositionInfoSource* source_ = nullptr;
  std::optional<ReportedLocation> last_;
  int access_ = 0;
  bool updating_ = false;
};

}  // namespace nimbrel::ui
