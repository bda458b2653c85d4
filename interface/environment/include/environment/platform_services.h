// Seams for the platform services that AppEnvironment drives and that come
// with later parts of the interface: the location provider and the search
// index of tasks. Until one is set, AppEnvironment drives nothing there.
#pragma once

#include <QDateTime>

#include <optional>

namespace nimbrel::ui {

// A position of the user's.
struct LocationFix {
  double latitude = 0;
  double longitude = 0;
  double altitude = 0;
};

// A location the platform reported: the position and when it was taken.
struct ReportedLocation {
  LocationFix fix;
  QDateTime timestamp;
};

// The user's location, for new tasks when "attachLocation" is on.
class LocationProvider {
 public:
  // A location gives a fix while it is younger than this (an hour: one
  // exactly an hour old is too old).
  static constexpr qint64 kFixAgeLimitMs = 3600 * 1000;

  virtual ~LocationProvider() = default;
  // The position of the last location while it is less than an hour old,
  // its age taken now; none otherwise, also before the first location.
  std::optional<LocationFix> currentFix() const {
    const std::optional<ReportedLocation> last = lastLocation();
    if (!last || last->timestamp.msecsTo(now()) >= kFixAgeLimitMs) return std::nullopt;
    return last->fix;
  }
  // The newest location the platform reported; none before the first.
  virtual std::optional<ReportedLocation> lastLocation() const { return std::nullopt; }
  // Whether the app may have the location, as the platform numbers it: 0 not
  // decided yet, 1 restricted, 2 denied, 3 allowed always, 4 allowed while in use.
  virtual int authorization() const { return 0; }
  static constexpr int kAuthorizationDenied = 2;
  // Asks for access when it was never asked, starts updates when granted.
  virtual void applyRule() = 0;
  virtual void stopUpdating() = 0;

 protected:
  virtual QDateTime now() const { return QDateTime::currentDateTimeUtc(); }
};

// The desktop search index of tasks.
class SearchIndex {
 public:
  virtual ~SearchIndex() = default;
  // Restarts the catch-up's wait (it indexes what changed since its cursor).
  virtual void restartIndexing() = 0;
  // Forgets the cursor, so the next catch-up indexes every task again.
  virtual void resetCursor() = 0;
  // Removes every task of the app from the index.
  virtual void deleteAll() = 0;
};

}  // namespace nimbrel::ui
