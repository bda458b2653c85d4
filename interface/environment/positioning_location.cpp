/*
 * Turns a Qt position source into the provider's last location and access state. The source is
 * made at the first start that needs it; from then on a valid position grants access and an access
 * error denies it. The updating_ flag keeps repeated starts and stops from reaching the source.
 */
#include "environment/positioning_location.h"

#include <QGeoPositionInfoSource>

#include <cmath>

namespace nimbrel::ui {

namespace {
constexpr int kNotDetermined = 0;
constexpr int kRestricted = 1;
constexpr int kAllowed = 3;
}  // namespace

PositioningLocation::PositioningLocation(SourceMaker makeSource) : makeSource_(std::move(makeSource)) {}

PositioningLocation::~PositioningLocation() = default;

bool PositioningLocation::ensureSource() {
  if (source_) return true;
  source_ = makeSource_ ? makeSource_() : QGeoPositionInfoSource::createDefaultSource(nullptr);
  if (!source_) {
    // Restricted also makes applyRule() return early from now on, so the maker is not asked again.
    setAccess(kRestricted);
    return false;
  }
  source_->setParent(this);
  source_->setPreferredPositioningMethods(kMethods);
  connect(source_, &QGeoPositionInfoSource::positionUpdated, this, &PositioningLocation::positionUpdated);
  connect(source_, &QGeoPositionInfoSource::errorOccurred, this, [this](QGeoPositionInfoSource::Error e) {
    // Other errors leave the last location to grow old.
    if (e == QGeoPositionInfoSource::AccessError) {
      // Cleared here, so a later stopUpdating() does not call the source.
      updating_ = false;
      setAccess(kAuthorizationDenied);
    }
  });
  return true;
}

void PositioningLocation::applyRule() {
  // Not determined: starting is what asks. Any other answer than allowed
  // leaves it there.
  if ((access_ != kNotDetermined && access_ != kAllowed) || updating_ || !ensureSource()) return;
  // Set before the start: an access error raised inside startUpdates() clears it, and setting it
  // afterwards would undo that.
  updating_ = true;
  source_->startUpdates();
}

void PositioningLocation::startIfAllowed() {
  if (access_ == kAllowed) applyRule();
}

void PositioningLocation::stopUpdating() {
  if (!source_ || !updating_) return;
  updating_ = false;
  source_->stopUpdates();
}

void PositioningLocation::setAccess(int access) {
  if (access_ == access) return;
  access_ = access;
  emit authorizationChanged();
}

void PositioningLocation::positionUpdated(const QGeoPositionInfo& info) {
  if (!info.isValid()) return;
  const QGeoCoordinate c = info.coordinate();
  // NaN is unequal even to itself, so an altitude kept as NaN would make each repeated position
  // count as a change below.
  ReportedLocation l{{c.latitude(), c.longitude(), std::isnan(c.altitude()) ? 0.0 : c.altitude()},
                     info.timestamp().isValid() ? info.timestamp().toUTC() : now()};
  const bool same = last_ && last_->fix.latitude == l.fix.latitude && last_->fix.longitude == l.fix.longitude &&
                    last_->fix.altitude == l.fix.altitude && last_->timestamp == l.timestamp;
  // Stored before the signals, so a slot that reads the last location gets this one.
  last_ = l;
  if (!same) emit lastLocationChanged();
  // A position is the answer to the ask: access was granted.
  setAccess(kAllowed);
}

}  // namespace nimbrel::ui
