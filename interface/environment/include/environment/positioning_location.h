// The location provider of the desktop, on Qt Positioning (on Linux its
// GeoClue 2 plug-in, whose agent asks the user for access when the app
// first wants the position).
//
// Access as the app's rule reads it: 3 (allowed) until the system shows it
// has no position source (1, restricted) or the source reports that access
// was refused (2, denied). The rule's "ask" and "start" are one here:
// starting the updates is what asks. The source is made when updates first
// start, so a run that never wants the position never touches it. Updates
// run from applyRule until stopUpdating; each position becomes the last
// location. Main thread only.
#pragma once

#include <QGeoPositionInfo>

#include "environment/platform_services.h"

class QGeoPositionInfoSource;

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
  bool isUpdating() const { return updating_; }

 private:
  bool ensureSource();
  void positionUpdated(const QGeoPositionInfo& info);
  void setAccess(int access);

  SourceMaker makeSource_;
  QGeoPositionInfoSource* source_ = nullptr;
  std::optional<ReportedLocation> last_;
  int access_ = 3;
  bool updating_ = false;
};

}  // namespace nimbrel::ui
